// The listener (`vesk poll NAME listen`) and the command that stops it (`vesk stop NAME`).

#include "vesk/commands.hpp"
#include "vesk/live_agents.hpp"
#include "vesk/os.hpp"
#include "vesk/spool.hpp"
#include "vesk/state.hpp"
#include "base/path.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <thread>

namespace vesk {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Notifications are only a hint: the spool is scanned again this often in any case, and abandoned claims
// of dead consumers are looked for at the same pace.
constexpr std::chrono::milliseconds rescan_interval{200};

constexpr std::chrono::milliseconds stop_wait_limit{5000};
constexpr std::chrono::milliseconds stop_poll_interval{1};

// Keeps the session in the host's live-agent list while the listener runs.
class Registration {
  public:
    explicit Registration(std::string session_id) : session_id_(std::move(session_id)) {
        registered_ = register_live_agent(session_id_);
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    ~Registration() {
        if (registered_) unregister_live_agent(session_id_);
    }

  private:
    std::string session_id_;
    bool registered_ = false;
};

enum class Outcome { running, stop_requested, terminated, output_closed, state_gone };

class Listener {
  public:
    Listener(const fs::path &folder, Spool spool, const ListenOptions &options)
        : folder_(folder), consumer_(std::move(spool)), pulse_interval_(options.pulse_interval) {}

    Outcome run(os::ChangeWaiter &waiter) {
        consumer_.recover_abandoned();
        Clock::time_point next_pulse = Clock::now();
        Clock::time_point next_rescan = Clock::now() + rescan_interval;
        for (;;) {
            if (const Outcome outcome = deliver_pending(); outcome != Outcome::running) return outcome;
            const Clock::time_point now = Clock::now();
            if (now >= next_pulse) {
                write_pulse();
                next_pulse = now + pulse_interval_;
            }
            if (now >= next_rescan) {
                if (os::stdout_broken()) return Outcome::output_closed;
                consumer_.recover_abandoned();
                next_rescan = now + rescan_interval;
            }
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(next_pulse, next_rescan) - Clock::now() + std::chrono::milliseconds(1));
            if (waiter.wait(timeout) == os::ChangeWaiter::Wake::terminate) return Outcome::terminated;
        }
    }

  private:
    Outcome status() const {
        if (fs::exists(folder_ / stop_request_file)) return Outcome::stop_requested;
        if (!fs::exists(folder_ / info_file)) return Outcome::state_gone;
        return Outcome::running;
    }

    Outcome deliver_pending() {
        if (const Outcome outcome = status(); outcome != Outcome::running) return outcome;
        for (const std::string &id : consumer_.pending()) {
            std::optional<Claim> claim = consumer_.claim(id);
            if (!claim) continue;
            if (!os::write_stdout(delivery_line(claim->message))) {
                consumer_.release(*claim);
                return Outcome::output_closed;
            }
            consumer_.complete(*claim);
            // A long backlog must not delay a stop request.
            if (const Outcome outcome = status(); outcome != Outcome::running) return outcome;
        }
        return Outcome::running;
    }

    void write_pulse() {
        nlohmann::ordered_json pulse;
        pulse["pid"] = os::current_pid();
        pulse["at"] = utc_timestamp();
        os::write_file_atomically(folder_ / pulse_file, pulse.dump() + "\n", false);
    }

    fs::path folder_;
    Consumer consumer_;
    std::chrono::milliseconds pulse_interval_;
};

} // namespace

int run_listener(const ListenOptions &options) {
    check_name("listener NAME", options.name);
    os::ignore_broken_pipe();
    const fs::path folder = listener_folder(options.name);
    if (!options.setup && !fs::exists(folder / info_file)) {
        throw Failure("listener " + options.name + " has no state in " + base::utf8_of(folder) +
                      "; start it with --setup once");
    }
    const Spool spool(folder);
    fs::create_directories(folder);
    spool.create_layout();

    std::optional<os::FileLock> lifetime = os::FileLock::try_acquire(folder / lifetime_lock_file);
    if (!lifetime) throw Failure("listener " + options.name + " is already running");
    fs::remove(folder / stop_request_file);

    // Watching starts before anything announces this run, so no message or stop request is missed.
    os::ChangeWaiter waiter({spool.new_folder(), folder});

    ListenerInfo info;
    info.name = options.name;
    info.session_id = os::random_hex(16);
    info.pid = os::current_pid();
    info.started_at = utc_timestamp();
    os::write_file_atomically(folder / info_file, info_json(info), true);

    std::optional<Registration> registration;
    if (options.setup) registration.emplace(info.session_id);

    try {
        // Every way the loop ends is a clean end: nothing is left claimed, and the registration goes.
        Listener(folder, spool, options).run(waiter);
    } catch (const std::exception &) {
        // A state folder removed under the listener makes the spool operations fail: that is an end too.
        if (fs::exists(folder / info_file)) throw;
    }
    std::error_code ignored;
    fs::remove(folder / stop_request_file, ignored);
    return exit_ok;
}

int run_stop(const std::string &name) {
    check_name("listener NAME", name);
    const fs::path folder = listener_folder(name);
    std::optional<ListenerInfo> info;
    try {
        info = read_info(folder);
    } catch (const std::exception &error) {
        throw Failure(std::string("cannot read the state of listener ") + name + ": " + error.what());
    }
    if (!info) throw Failure("no listener named " + name + " has run here (" + base::utf8_of(folder) + ")");
    const fs::path lock = folder / lifetime_lock_file;
    if (!os::FileLock::is_held(lock)) throw Failure("listener " + name + " is not running");

    os::write_file_atomically(folder / stop_request_file, std::to_string(os::current_pid()) + "\n", false);

    const Clock::time_point deadline = Clock::now() + stop_wait_limit;
    while (os::FileLock::is_held(lock)) {
        if (Clock::now() >= deadline) {
            throw Failure("listener " + name + " did not stop within " +
                          std::to_string(stop_wait_limit.count() / 1000) + " s");
        }
        std::this_thread::sleep_for(stop_poll_interval);
    }
    // The lock is freed while the process is still winding down; wait for the exit itself too. The pid could
    // have been reused by now, so this wait is bounded by the same deadline and not an error when it runs out.
    while (os::process_running(info->pid) && Clock::now() < deadline) std::this_thread::sleep_for(stop_poll_interval);
    return exit_ok;
}

} // namespace vesk
