// The listener (`vesk poll NAME listen`) and the command that stops it (`vesk stop NAME`).

#include "base/path.hpp"
#include "vesk/commands.hpp"
#include "vesk/fault.hpp"
#include "vesk/live_agents.hpp"
#include "vesk/os.hpp"
#include "vesk/spool.hpp"
#include "vesk/state.hpp"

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
        if (registered_)
            unregister_live_agent(session_id_);
    }

  private:
    std::string session_id_;
    bool registered_ = false;
};

enum class Outcome { running, stop_requested, terminated, output_closed, output_failed, state_gone };

const char *describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::stop_requested:
        return "a stop was requested";
    case Outcome::terminated:
        return "it was asked to terminate";
    case Outcome::output_closed:
        return "its standard output was closed";
    case Outcome::output_failed:
        return "a line could not be written whole to its standard output";
    case Outcome::state_gone:
        return "its state folder (or part of it) was removed";
    case Outcome::running:
        break;
    }
    return "it ended";
}

// A stop request is a file that `vesk stop` holds locked while it waits. One that nobody holds any more
// was left by a stop whose listener died first; one still held was written after this run took its
// lifetime lock, and is honoured. It is moved aside before it is judged, so a request that a stop writes in
// the meantime is never mistaken for the old one and removed.
void clear_stale_stop_request(const fs::path &folder) {
    const fs::path request = folder / stop_request_file;
    const fs::path aside = os::temporary_sibling(request);
    if (os::move_no_replace(request, aside) != os::MoveOutcome::moved)
        return;
    if (os::FileLock::is_held(aside) && os::move_no_replace(aside, request) == os::MoveOutcome::moved)
        return;
    os::remove_file_if_possible(aside);
}

// True when part of what a listener runs on is gone: its state folder, its info.json or a folder of its
// spool. Removing the state (`rm -rf`) takes its entries away one by one, in an order of the file system's
// choosing; whichever went first, the failure it causes is an end, never an error.
bool state_removed(const fs::path &folder, const Spool &spool) {
    for (const fs::path &part : {folder / info_file, spool.new_folder(), spool.claimed_folder(),
                                 spool.owners_folder(), spool.tmp_folder()}) {
        if (os::entry_kind(part) == os::EntryKind::missing)
            return true;
    }
    return false;
}

class Listener {
  public:
    Listener(const fs::path &folder, const Spool &spool, const ListenOptions &options,
             os::Termination &termination)
        : folder_(folder), name_(options.name), spool_(spool), consumer_(spool),
          pulse_interval_(options.pulse_interval), termination_(termination) {}

    Outcome run(os::ChangeWaiter &waiter) {
        consumer_.recover_abandoned();
        Clock::time_point next_pulse = Clock::now();
        Clock::time_point next_rescan = Clock::now() + rescan_interval;
        for (;;) {
            if (const Outcome outcome = deliver_pending(); outcome != Outcome::running)
                return outcome;
            const Clock::time_point now = Clock::now();
            if (now >= next_pulse) {
                write_pulse();
                next_pulse = now + pulse_interval_;
            }
            if (now >= next_rescan) {
                if (os::stdout_broken())
                    return Outcome::output_closed;
                consumer_.recover_abandoned();
                next_rescan = now + rescan_interval;
            }
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(next_pulse, next_rescan) - Clock::now() + std::chrono::milliseconds(1));
            if (waiter.wait(timeout) == os::ChangeWaiter::Wake::terminate)
                return Outcome::terminated;
        }
    }

    std::size_t delivered() const { return delivered_; }
    const Consumer &consumer() const { return consumer_; }

  private:
    Outcome status() {
        if (termination_.requested())
            return Outcome::terminated;
        if (os::entry_kind(folder_ / stop_request_file) != os::EntryKind::missing && take_stop_request())
            return Outcome::stop_requested;
        if (state_removed(folder_, spool_))
            return Outcome::state_gone;
        return Outcome::running;
    }

    // Takes the stop request by moving it to stop_taken_file, the one move that a stop giving up races
    // with when it withdraws the request (by a move too): exactly one of the two wins. False when the
    // request was withdrawn first.
    bool take_stop_request() {
        const fs::path taken = folder_ / stop_taken_file;
        for (;;) {
            const os::MoveOutcome moved = os::move_no_replace(folder_ / stop_request_file, taken);
            if (moved == os::MoveOutcome::source_missing)
                return false;
            if (moved == os::MoveOutcome::moved) {
                fault::point("stop-taken");
                return true;
            }
            os::remove_file(taken); // planted after this run cleared the leftover of an earlier one
        }
    }

    Outcome deliver_pending() {
        if (const Outcome outcome = status(); outcome != Outcome::running)
            return outcome;
        for (const std::string &id : consumer_.pending()) {
            const Consumer::Delivery delivery = consumer_.deliver(id, os::write_stdout);
            if (delivery == Consumer::Delivery::output_failed)
                return Outcome::output_failed;
            if (delivery == Consumer::Delivery::delivered)
                ++delivered_;
            // A long backlog must not delay a stop request.
            if (const Outcome outcome = status(); outcome != Outcome::running)
                return outcome;
        }
        return Outcome::running;
    }

    // The heartbeat is for onlookers; delivering needs no disk space, so a heartbeat that cannot be written
    // (a full disk) is reported once, and once more when it can be written again, and the listener goes on.
    void write_pulse() {
        nlohmann::ordered_json pulse;
        pulse["pid"] = os::current_pid();
        pulse["at"] = utc_timestamp();
        try {
            os::write_file_atomically(folder_ / pulse_file, pulse.dump() + "\n", false);
            if (pulse_failing_)
                std::cerr << "vesk: listener " << name_ << ": the heartbeat is written again\n";
            pulse_failing_ = false;
        } catch (const std::exception &error) {
            // A state folder that went away ends the run at the next status check; that is no disk problem.
            if (state_removed(folder_, spool_))
                return;
            if (!pulse_failing_) {
                std::cerr << "vesk: listener " << name_ << ": cannot write the heartbeat (" << error.what()
                          << "); delivering goes on\n";
            }
            pulse_failing_ = true;
            fault::point("pulse-failed");
        }
    }

    fs::path folder_;
    std::string name_;
    Spool spool_;
    Consumer consumer_;
    std::chrono::milliseconds pulse_interval_;
    os::Termination &termination_;
    std::size_t delivered_ = 0;
    bool pulse_failing_ = false;
};

} // namespace

int run_listener(const ListenOptions &options) {
    check_name("listener NAME", options.name);
    os::ignore_broken_pipe();
    // From here on a termination request ends the listener between two deliveries, never inside one.
    os::Termination &termination = os::Termination::take_over();
    const std::optional<fs::path> checked = checked_listener_folder(options.name, options.setup);
    if (!checked || (!options.setup && os::entry_kind(*checked / info_file) == os::EntryKind::missing)) {
        throw Failure("listener " + options.name + " has no state in " +
                      base::utf8_of(listener_folder(options.name)) + "; start it with --setup once");
    }
    const fs::path folder = *checked;
    const Spool spool(folder);
    spool.check_paths_fit();
    spool.create_layout();

    std::optional<os::FileLock> lifetime = os::FileLock::try_acquire(folder / lifetime_lock_file);
    if (!lifetime)
        throw Failure("listener " + options.name + " is already running");
    fault::point("listener-locked");
    clear_stale_stop_request(folder);
    // Left by a run that died while stopping; only a running listener moves a request there.
    os::remove_file_if_possible(folder / stop_taken_file);

    // Watching starts before anything announces this run, so no message or stop request is missed.
    os::ChangeWaiter waiter({spool.new_folder(), folder});
    if (!waiter.unavailable().empty()) {
        std::cerr << "vesk: listener " << options.name << ": no change notification (" << waiter.unavailable()
                  << "); new messages are found by a rescan every " << rescan_interval.count() << " ms\n";
    }

    // The lifetime lock was free, so the run recorded in info.json has ended; if it died, its session may
    // still be listed as live. That id, and no other, goes.
    try {
        if (const std::optional<ListenerInfo> previous = read_info(folder);
            previous && !previous->session_id.empty()) {
            prune_live_agent(previous->session_id);
        }
    } catch (const std::exception &error) {
        std::cerr << "vesk: listener " << options.name << ": the last run's record is unusable ("
                  << error.what() << "); it is replaced\n";
    }

    ListenerInfo info;
    info.name = options.name;
    info.session_id = os::random_hex(16);
    info.pid = os::current_pid();
    info.started_at = utc_timestamp();
    os::write_file_atomically(folder / info_file, info_json(info), true);

    std::optional<Registration> registration;
    if (options.setup)
        registration.emplace(info.session_id);

    std::optional<Listener> listener;
    Outcome outcome = Outcome::state_gone;
    try {
        // Every way the loop ends is a clean end: nothing is left claimed, and the registration goes.
        listener.emplace(folder, spool, options, termination);
        outcome = listener->run(waiter);
    } catch (const std::exception &) {
        // A state folder removed under the listener makes the spool operations fail: that is an end too.
        if (!state_removed(folder, spool))
            throw;
    }
    if (outcome == Outcome::output_failed) {
        std::cerr << "vesk: listener " << options.name << ": "
                  << describe_output_failure(listener->consumer().output_failure()) << "\n";
    }
    std::cerr << "vesk: listener " << options.name << " stops, as " << describe(outcome) << "; "
              << (listener ? listener->delivered() : 0) << " message(s) delivered, "
              << (listener ? listener->consumer().contested_claims() : 0)
              << " claimed first by another consumer, "
              << (listener ? listener->consumer().failed_claims() : 0) << " could not be claimed\n";
    os::remove_file_if_possible(folder / stop_request_file);
    os::remove_file_if_possible(folder / stop_taken_file);
    return outcome == Outcome::output_failed ? exit_failure : exit_ok;
}

namespace {

// Puts a stop request for the listener in `folder` in place, already locked (see clear_stale_stop_request).
// The lock that it returns is held while the request stands; nullopt when another stop asks already, in
// which case this one waits with it.
std::optional<os::FileLock> ask_to_stop(const fs::path &folder, const std::string &name) {
    const fs::path request = folder / stop_request_file;
    const fs::path draft = os::temporary_sibling(request);
    std::optional<os::FileLock> asking;
    try {
        asking = os::FileLock::try_acquire(draft);
        while (asking && os::move_no_replace(draft, request) == os::MoveOutcome::target_exists) {
            if (os::FileLock::is_held(request)) {
                asking.reset(); // another stop is asking already; wait with it
            } else {
                os::remove_file_if_possible(request); // left by a stop that is gone
            }
        }
    } catch (const std::exception &error) {
        os::remove_file_if_possible(draft);
        throw Failure("cannot ask listener " + name + " to stop, though it is running: " + error.what());
    }
    os::remove_file_if_possible(draft);
    return asking;
}

// Takes back this stop's own request by a move, which races with the listener's taking it (by a move too):
// true when the request was withdrawn, false when the listener had taken it.
bool withdraw_stop_request(const fs::path &folder) {
    const fs::path request = folder / stop_request_file;
    const fs::path aside = os::temporary_sibling(request);
    if (os::move_no_replace(request, aside) != os::MoveOutcome::moved)
        return false;
    os::remove_file_if_possible(aside);
    return true;
}

std::string wait_text(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                    : std::to_string(wait.count()) + " ms";
}

} // namespace

int run_stop(const std::string &name, std::chrono::milliseconds wait) {
    check_name("listener NAME", name);
    const std::optional<fs::path> checked = checked_listener_folder(name, false);
    const fs::path folder = checked.value_or(listener_folder(name));
    const fs::path lock = folder / lifetime_lock_file;
    if (!checked || (os::entry_kind(folder / info_file) == os::EntryKind::missing &&
                     os::entry_kind(lock) == os::EntryKind::missing)) {
        throw Failure("no listener named " + name + " has run here (" + base::utf8_of(folder) + ")");
    }
    // A damaged info.json costs only the wait for the process's exit; the lock says whether it runs.
    std::optional<ListenerInfo> info;
    try {
        info = read_info(folder);
    } catch (const std::exception &error) {
        std::cerr << "vesk: stop: " << error.what() << "; stopping listener " << name << " all the same\n";
    }
    if (!os::FileLock::is_held(lock))
        throw Failure("listener " + name + " is not running");

    std::optional<os::FileLock> asking = ask_to_stop(folder, name);
    const auto gone = [&](const char *file) {
        return os::entry_kind(folder / file) == os::EntryKind::missing;
    };
    const Clock::time_point deadline = Clock::now() + wait;
    while (os::FileLock::is_held(lock)) {
        if (Clock::now() >= deadline) {
            fault::point("stop-gives-up");
            const std::string late = "listener " + name + " did not stop within " + wait_text(wait);
            if (asking ? withdraw_stop_request(folder) : gone(stop_taken_file) && gone(stop_request_file))
                throw Failure(late + "; the stop request is withdrawn and the listener goes on running");
            if (!asking && !gone(stop_request_file)) {
                throw Failure(late + "; the stop request of another `vesk stop`, which still waits for it, "
                                     "stands");
            }
            if (os::FileLock::is_held(lock))
                throw Failure(late + ", but it has taken the stop request and is stopping");
            break; // it has just stopped
        }
        // The other stop whose request this one shared withdrew it: ask anew.
        if (!asking && gone(stop_request_file) && gone(stop_taken_file))
            asking = ask_to_stop(folder, name);
        std::this_thread::sleep_for(stop_poll_interval);
    }
    // A request that the listener did not take (it ended for another reason) must not stop the next run.
    if (asking)
        withdraw_stop_request(folder);
    // Let go of the request at once, so that a listener started from now on is not stopped by it.
    asking.reset();
    // The lock is freed while the process is still winding down; wait for the exit itself too. The pid could
    // have been reused by now, so this wait is bounded by the same deadline and not an error when it runs
    // out.
    while (info && os::process_running(info->pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(stop_poll_interval);
    }
    return exit_ok;
}

} // namespace vesk
