// The listener (`vesk poll NAME listen`) and the command that stops it (`vesk stop NAME`).

#include "base/path.hpp"
#include "vesk/commands.hpp"
#include "vesk/fault.hpp"
#include "vesk/live_agents.hpp"
#include "vesk/os.hpp"
#include "vesk/spool.hpp"
#include "vesk/state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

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
        return "its state folder (or part of it) was removed or replaced";
    case Outcome::running:
        break;
    }
    return "it ended";
}

// A stop request (stops/STOP.request) is held locked by its `vesk stop` while that waits. One that nobody
// holds any more was left by a stop that is gone; one still held was written after this run took its
// lifetime lock, and is honoured. Taken requests and drafts that nobody holds are leftovers as well. A
// request appears under its name only once locked, and its stop never lets go before it has withdrawn it
// or seen the listener end, so an unheld one stays unheld.
void clear_stale_stop_requests(const fs::path &folder) {
    const fs::path stops = folder / stops_folder;
    for (const std::string &name : os::list_folder(stops)) {
        if (name.ends_with(request_suffix) || name.ends_with(taken_suffix) || os::is_temporary_name(name))
            os::remove_unless_held(stops / base::path_from_utf8(name));
    }
    // An earlier vesk's single request, and where its listener moved it.
    os::remove_unless_held(folder / legacy_stop_request_file);
    os::remove_file_if_possible(folder / legacy_stop_taken_file);
}

// True when part of what a listener runs on is gone: its state folder (removed, moved away, or replaced by
// a link, a file or another folder: `identity` is the one it started in), its info.json or a folder of
// its spool. Removing the state (`rm -rf`) takes its entries away one by one, in an order of the file
// system's choosing; whichever went first, the failure it causes is an end, never an error. A part that
// can no longer be looked at (on Windows, one whose deletion is pending) is gone as well.
bool state_removed(const fs::path &folder, const os::FolderId &identity, const Spool &spool) {
    try {
        if (os::folder_id(folder) != identity || os::entry_kind(folder / info_file) == os::EntryKind::missing)
            return true;
        // Opened, not only looked up: a folder whose deletion is pending is still listed on Windows.
        for (const fs::path &part : {spool.new_folder(), spool.claimed_folder(), spool.owners_folder(),
                                     spool.tmp_folder(), folder / stops_folder}) {
            if (!os::folder_id(part))
                return true;
        }
    } catch (const std::system_error &) {
        return true;
    }
    return false;
}

class Listener {
  public:
    Listener(const fs::path &folder, const os::FolderId &identity, const Spool &spool,
             const ListenOptions &options, std::string session, os::Termination &termination)
        : folder_(folder), identity_(identity), name_(options.name), session_(std::move(session)),
          spool_(spool), consumer_(spool), pulse_interval_(options.pulse_interval),
          termination_(termination) {}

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
        if (take_stop_request())
            return Outcome::stop_requested;
        if (state_removed(folder_, identity_, spool_))
            return Outcome::state_gone;
        return Outcome::running;
    }

    // Takes one stop request by moving it to STOP.SESSION.taken, the one move that its stop, giving up,
    // races with when it withdraws the request (by a move too): exactly one of the two wins. False when
    // there is none, or each was withdrawn first.
    bool take_stop_request() {
        const fs::path stops = folder_ / stops_folder;
        for (const std::string &name : os::list_folder(stops)) {
            if (name.starts_with('.') || !name.ends_with(request_suffix))
                continue;
            const std::string stop = name.substr(0, name.size() - request_suffix.size());
            const fs::path taken =
                stops / base::path_from_utf8(stop + "." + session_ + std::string(taken_suffix));
            if (os::move_no_replace(stops / base::path_from_utf8(name), taken) == os::MoveOutcome::moved) {
                fault::point("stop-taken");
                return true;
            }
        }
        return false;
    }

    Outcome deliver_pending() {
        if (const Outcome outcome = status(); outcome != Outcome::running)
            return outcome;
        bool first = true;
        for (const std::string &id : consumer_.pending()) {
            // A long backlog must not delay a stop request. After the last delivery of a scan the check
            // waits for the next scan, which a request wakes at once: it would only double the listener's
            // work for each message.
            if (!std::exchange(first, false)) {
                if (const Outcome outcome = status(); outcome != Outcome::running)
                    return outcome;
            }
            const Consumer::Delivery delivery = consumer_.deliver(id, os::write_stdout);
            if (delivery == Consumer::Delivery::output_failed)
                return Outcome::output_failed;
            if (delivery == Consumer::Delivery::delivered)
                ++delivered_;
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
            if (state_removed(folder_, identity_, spool_))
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
    os::FolderId identity_;
    std::string name_;
    std::string session_;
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
    const std::optional<os::FolderId> identity = os::folder_id(folder);
    if (!identity)
        throw Failure("the state folder " + base::utf8_of(folder) + " went away as listener " + options.name +
                      " started");
    const Spool spool(folder);
    spool.check_paths_fit();
    spool.create_layout();
    try {
        os::ensure_folder(folder / stops_folder, true);
    } catch (const os::NotARealEntry &error) {
        throw Failure(error.what());
    }

    std::optional<os::FileLock> lifetime = os::FileLock::try_acquire(folder / lifetime_lock_file);
    if (!lifetime)
        throw Failure("listener " + options.name + " is already running");
    fault::point("listener-locked");
    clear_stale_stop_requests(folder);

    // Watching starts before anything announces this run, so no message or stop request is missed.
    os::ChangeWaiter waiter({spool.new_folder(), folder / stops_folder, folder});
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
        listener.emplace(folder, *identity, spool, options, info.session_id, termination);
        outcome = listener->run(waiter);
    } catch (const std::exception &) {
        // A state folder removed under the listener makes the spool operations fail: that is an end too.
        if (!state_removed(folder, *identity, spool))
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
    // The request taken stays for its stop, which sees by it that this run took it, and removes it.
    return outcome == Outcome::output_failed ? exit_failure : exit_ok;
}

namespace {

// This stop's own request to a listener: stops/STOP.request, locked from before it appears under that name
// until this object goes (see clear_stale_stop_requests). Each stop asks for itself, so what it reports is
// about its own request, whatever other stops do.
class StopRequest {
  public:
    StopRequest(const fs::path &folder, const std::string &name)
        : stops_(folder / stops_folder),
          stop_("p" + std::to_string(os::current_pid()) + "-" + os::unique_hex(8)),
          request_(stops_ / base::path_from_utf8(stop_ + std::string(request_suffix))) {
        const fs::path draft = os::temporary_sibling(request_);
        try {
            if (os::entry_kind(stops_) != os::EntryKind::folder) {
                throw std::runtime_error(
                    base::utf8_of(stops_) +
                    " is missing (a listener of an earlier vesk takes no request there)");
            }
            std::optional<os::FileLock> lock = os::FileLock::try_acquire(draft);
            if (!lock || os::move_no_replace(draft, request_) != os::MoveOutcome::moved)
                throw std::runtime_error("the request " + base::utf8_of(request_) +
                                         " could not be put in place");
            lock_ = std::move(*lock);
        } catch (const std::exception &error) {
            os::remove_file_if_possible(draft);
            throw Failure("cannot ask listener " + name + " to stop, though it is running: " + error.what());
        }
    }
    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;
    // A request still standing goes. One that the listener took stays while it may still be stopping: other
    // stops read by it that it is (see forget_taken).
    ~StopRequest() {
        try {
            withdraw();
        } catch (const std::exception &) {
            // The state folder went; nothing of this request is left to clear.
        }
    }

    // Removes what the listener left of this request once it took it; for after the listener has ended.
    void forget_taken() const {
        try {
            for (const std::string &name : os::list_folder(stops_)) {
                if (name.starts_with(stop_ + ".") && name.ends_with(taken_suffix))
                    os::remove_file_if_possible(stops_ / base::path_from_utf8(name));
            }
        } catch (const std::exception &) {
            // The state folder went with it.
        }
    }

    // Takes the request back by a move, which races with the listener's taking it (by a move too): true
    // when it was withdrawn (or was withdrawn before), false when the listener took it.
    bool withdraw() {
        if (withdrawn_)
            return true;
        const fs::path aside = os::temporary_sibling(request_);
        if (os::move_no_replace(request_, aside) != os::MoveOutcome::moved)
            return false;
        os::remove_file_if_possible(aside);
        withdrawn_ = true;
        return true;
    }

    // True when run `session` (any run, when empty) has taken another stop's request.
    bool other_taken(const std::string &session) const {
        const std::string by =
            session.empty() ? std::string(taken_suffix) : "." + session + std::string(taken_suffix);
        const std::vector<std::string> names = os::list_folder(stops_);
        return std::any_of(names.begin(), names.end(), [&](const std::string &name) {
            return !name.starts_with(stop_ + ".") && name.ends_with(by);
        });
    }

    // True when another stop's request waits to be taken.
    bool other_waiting() const {
        const std::vector<std::string> names = os::list_folder(stops_);
        return std::any_of(names.begin(), names.end(), [&](const std::string &name) {
            return !name.starts_with('.') && name.ends_with(request_suffix) &&
                   name != stop_ + std::string(request_suffix);
        });
    }

  private:
    fs::path stops_;
    std::string stop_;
    fs::path request_;
    os::FileLock lock_;
    bool withdrawn_ = false;
};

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

    std::optional<StopRequest> mine;
    mine.emplace(folder, name);
    const std::string session = info ? info->session_id : std::string();
    const Clock::time_point deadline = Clock::now() + wait;
    while (os::FileLock::is_held(lock)) {
        if (Clock::now() >= deadline) {
            fault::point("stop-gives-up");
            const std::string late = "listener " + name + " did not stop within " + wait_text(wait);
            const bool withdrawn = mine->withdraw();
            if (!os::FileLock::is_held(lock))
                break; // it has just stopped
            if (!withdrawn)
                throw Failure(late + ", but it has taken the stop request and is stopping");
            if (mine->other_taken(session)) {
                throw Failure(late +
                              "; this stop's request is withdrawn, but the listener has taken the request "
                              "of another `vesk stop` and is stopping");
            }
            if (mine->other_waiting()) {
                throw Failure(late + "; this stop's request is withdrawn, and the listener goes on running "
                                     "unless the request of another `vesk stop`, which still waits, ends it");
            }
            throw Failure(late + "; the stop request is withdrawn and the listener goes on running");
        }
        std::this_thread::sleep_for(stop_poll_interval);
    }
    // A request that the listener did not take (it ended for another reason, or took another stop's) must
    // not stop the next run: it goes, and with it what the listener left of a request it took.
    mine->forget_taken();
    mine.reset();
    // The lock is freed while the process is still winding down; wait for the exit itself too. The pid could
    // have been reused by now, so this wait is bounded by the same deadline and not an error when it runs
    // out.
    while (info && os::process_running(info->pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(stop_poll_interval);
    }
    return exit_ok;
}

} // namespace vesk
