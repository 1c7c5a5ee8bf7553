#pragma once
// vesk's commands, each with its arguments already parsed. Each returns the process's exit status and
// throws BadInput or Failure (state.hpp) for problems that its caller reports.

#include <chrono>
#include <string>

namespace vesk {

struct ListenOptions {
    std::string name;
    bool setup = false;
    std::chrono::milliseconds pulse_interval{10'000};
};

// Runs listener `name` until it is stopped, signalled, its output closes or its state folder goes away,
// printing each message it claims as one line on standard output.
int run_listener(const ListenOptions &options);

// Asks listener `name` to stop and returns once it has exited, waiting at most `wait`. When it gives up, it
// withdraws its request unless the listener has taken it already, and says which of the two happened.
int run_stop(const std::string &name, std::chrono::milliseconds wait);

// Queues the body read from standard input for listener `name`, from `sender`.
int run_send(const std::string &name, const std::string &sender);

// Prints every message pending for the session named by VESK_SESSION_ID or the hook input, and claims it.
// Always returns exit_ok: problems are reported on standard error only.
int run_hook_check() noexcept;

} // namespace vesk
