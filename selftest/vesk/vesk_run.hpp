#pragma once
// vesk as its users run it, for the tests and the benchmark: each command a child process through the
// platform layer's Child, with an environment of our choosing.

#include "platform/process.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesk_run {

using Env = std::vector<std::pair<std::string, std::string>>;

// `program` with `arguments`, the current environment without the variables in `unset` and with `env` set
// over it; standard streams as the caller sets them.
inline platform::Command command_for(const std::string &program, const std::vector<std::string> &arguments,
                                     const Env &env, const std::vector<std::string> &unset) {
    platform::Command command;
    command.program = program;
    command.arguments = arguments;
    command.env = env;
    command.unset = unset;
    return command;
}

// Runs `program` with `arguments`, the current environment without the variables in `unset` and with `env`
// set over it, and `input` on standard input, written while both outputs are read (a refused body may be
// larger than a pipe holds). Returns once the child has exited and both outputs have ended.
inline platform::Output run(const std::string &program, const std::vector<std::string> &arguments,
                            const Env &env, const std::string &input = {},
                            const std::vector<std::string> &unset = {}) {
    platform::Command command = command_for(program, arguments, env, unset);
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::start(command);
    std::thread writer([in = child.take_stdin(), &input]() mutable {
        try {
            in.write_all(input);
        } catch (const std::system_error &) {
            // The child stopped reading early; its exit status and output tell the test what it made of it.
        }
    });
    platform::Output output;
    try {
        output = child.wait_with_output();
    } catch (...) {
        child.kill();
        writer.join();
        throw;
    }
    writer.join();
    return output;
}

// Starts a long-running child (a listener) with the environment of run(): standard output a pipe that the
// caller reads, or deliberately does not; standard input the null device; standard error appended to
// `stderr_path`. It leads a process group of its own, so that terminate() can reach it on Windows too.
inline platform::Child start(const std::string &program, const std::vector<std::string> &arguments,
                             const Env &env, const std::string &stderr_path,
                             const std::vector<std::string> &unset = {}) {
    platform::Command command = command_for(program, arguments, env, unset);
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::file;
    command.stderr_file = stderr_path;
    command.own_process_group = true;
    return platform::Child::start(command);
}

// A child that is killed and reaped if it still runs when the test lets go of it, so a failed test leaves
// no listener behind (under Wine one would keep the test's output open).
class Reaped {
  public:
    explicit Reaped(platform::Child child) noexcept : child_(std::move(child)) {}
    Reaped(Reaped &&) noexcept = default;
    Reaped &operator=(Reaped &&) = delete;
    ~Reaped() {
        try {
            if (!child_.try_wait()) {
                child_.kill();
                child_.wait();
            }
        } catch (...) {
            // A moved-from record holds no process; for any other failure nothing more can be done here.
        }
    }
    platform::Child *operator->() noexcept { return &child_; }

  private:
    platform::Child child_;
};

// Everything left in `pipe` up to the end of the stream.
inline std::string read_to_end(platform::Pipe &pipe) {
    std::string text;
    char buffer[65536];
    for (std::size_t got; (got = pipe.read(buffer, sizeof buffer)) > 0;)
        text.append(buffer, got);
    return text;
}

// Threads of a test that start commands. An exception on one of them (a command that cannot be started)
// ends that thread's part and is kept, instead of ending the process: the test still stops what it
// started, and reports the reasons that join() returns.
class Workers {
  public:
    Workers() = default;
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
    ~Workers() { join(); }

    template <class Body> void start(Body body) {
        threads_.emplace_back([this, body = std::move(body)]() mutable {
            try {
                body();
            } catch (const std::exception &error) {
                const std::lock_guard lock(errors_lock_);
                errors_.emplace_back(error.what());
            }
        });
    }

    // Waits for every thread started so far; the messages of the exceptions that ended any of them.
    std::vector<std::string> join() {
        for (std::thread &thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
        threads_.clear();
        const std::lock_guard lock(errors_lock_);
        return errors_;
    }

  private:
    std::mutex errors_lock_;
    std::vector<std::string> errors_;
    std::vector<std::thread> threads_;
};

} // namespace vesk_run
