// POSIX backend of process.hpp: posix_spawn, pipes and waitpid.

#include "base/error.hpp"
#include "base/posix.hpp"
#include "platform/process.hpp"
#include "platform/process_backend.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace platform {

namespace {

// posix_spawn's dup2 actions go wrong on older glibc when a source already sits on 0, 1 or 2, and a pipe
// end there would be overwritten by the child's own streams: keep every end above 2, still close-on-exec.
void lift_above_stdio(Pipe &end) {
    if (end.native() > STDERR_FILENO)
        return;
    const int lifted = ::fcntl(end.native(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted == -1)
        base::throw_last_errno("cannot move a pipe end above descriptor 2");
    end = Pipe(lifted);
}

// Blocks SIGPIPE for the calling thread while it writes to a pipe. A write to a pipe without readers then
// fails with EPIPE and leaves a SIGPIPE pending for this thread, which consume() takes back before the old
// mask returns, so the signal never ends the process whatever its disposition. (send() with MSG_NOSIGNAL
// would do this for sockets only.)
class SigpipeBlock {
  public:
    SigpipeBlock() noexcept {
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_mask_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;
    ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

    // Takes back the SIGPIPE that our own failed write raised; one pending before we started is not ours.
    void consume() noexcept {
        if (was_pending_)
            return;
        const int saved = errno;
        const timespec no_wait{};
        while (sigtimedwait(&sigpipe_, nullptr, &no_wait) == -1 && errno == EINTR) {
        }
        errno = saved;
    }

  private:
    sigset_t sigpipe_{};
    sigset_t old_mask_{};
    bool was_pending_ = false;
};

Ending ending_from(int status) noexcept {
    if (WIFSIGNALED(status))
        return Ending{Ending::Kind::signal, WTERMSIG(status)};
    return Ending{Ending::Kind::exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The process group that contain() made, and the pipe that keeps its watchdog waiting; guarded by the
// children's registry's lock.
struct Containment {
    pid_t group = 0; // the watchdog's process group, once contain() ran
    // The write end of the watchdog's pipe, held for this process's life: never closed by us, so that it
    // closes only when the process is gone, after the static destructors and what runs after them (a leak
    // checker's helper process, which the watchdog would otherwise take for a leftover and kill).
    int lifeline = -1;
    // The cgroups of children started with Command::hold_as_a_whole whose record went while processes still
    // ran in them: removed once those have been ended.
    std::vector<std::string> leftover_cgroups;
};

Containment &containment() {
    static Containment instance;
    return instance;
}

// Reaps `pid` if it has ended (or waits for it when `block`); the registry's lock must be held.
std::optional<Ending> reap_locked(pid_t pid, detail::Tracked &tracked, bool block) {
    if (tracked.ending)
        return tracked.ending;
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (reaped == -1 && errno == EINTR);
    if (reaped == -1)
        base::throw_last_errno("cannot ask whether child " + std::to_string(pid) + " has exited");
    if (reaped == 0)
        return std::nullopt;
    tracked.ending = ending_from(status);
    return tracked.ending;
}

// Sends signal `number` to `pid` unless it has been reaped; the registry's lock must be held. Until we reap
// it the pid stays ours, even as a zombie, and signalling a zombie is harmless. True when it was sent.
bool send_signal_locked(pid_t pid, const detail::Tracked &tracked, int number, const char *what) {
    if (tracked.ending)
        return false;
    if (::kill(pid, number) == -1 && errno != ESRCH)
        base::throw_last_errno(std::string("cannot ") + what + " child " + std::to_string(pid));
    return true;
}

// Reaps `pid` if it has ended, under the registry's lock.
std::optional<Ending> reap_now(pid_t pid) {
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    return reap_locked(pid, detail::tracked_locked(children, static_cast<std::uint32_t>(pid)), false);
}

// ---- The processes below one, as Linux's /proc shows them ----

// One process as /proc/PID/stat shows it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';          // 'R', 'S', 'T' (stopped), 'Z' (a zombie), ...
    std::uint64_t started = 0; // in clock ticks since boot: with the pid, tells a process from a later one
};

std::optional<ProcessEntry> read_entry(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses, so read from the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessEntry entry;
    entry.pid = pid;
    std::string skipped;
    fields >> entry.state >> entry.parent;
    // Fields 5 to 21, then the start time, field 22.
    for (int field = 5; field <= 21; ++field)
        fields >> skipped;
    fields >> entry.started;
    if (!fields)
        return std::nullopt;
    return entry;
}

// Whether two entries are of one process: a pid may be given again to a later one.
bool same_process(const ProcessEntry &one, const ProcessEntry &other) {
    return one.pid == other.pid && one.started == other.started;
}

// `entry`'s process as it is now, while it is still that process.
std::optional<ProcessEntry> same_process_now(const ProcessEntry &entry) {
    std::optional<ProcessEntry> now = read_entry(entry.pid);
    if (now && !same_process(*now, entry))
        now.reset();
    return now;
}

// The names in a folder of /proc, none when it cannot be read (its process has gone, say).
std::vector<std::string> folder_names(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    return names;
}

// The pids that `pid`'s threads have started and not yet lost, from /proc/PID/task/TID/children.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &task : folder_names(tasks)) {
        std::ifstream file(tasks + "/" + task + "/children");
        pid_t child = 0;
        while (file >> child)
            children.push_back(child);
    }
    return children;
}

// Every process below `root`, parents before their children, leaving out `except` and what is below it.
std::vector<ProcessEntry> descendants_of(pid_t root, pid_t except) {
    std::vector<ProcessEntry> found;
    std::vector<pid_t> parents{root};
    std::set<pid_t> seen{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const pid_t child : children_of(parent)) {
            if (child == except || !seen.insert(child).second)
                continue;
            if (std::optional<ProcessEntry> entry = read_entry(child)) {
                found.push_back(*entry);
                parents.push_back(child);
            }
        }
    }
    return found;
}

// "pid 4711 (vesk poll a listen)", from the process's command line; its name alone when it has none left.
std::string describe_process(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    Command command;
    std::string word;
    while (std::getline(file, word, '\0')) {
        if (command.program.empty())
            command.program = word;
        else
            command.arguments.push_back(word);
    }
    if (command.program.empty()) {
        std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
        std::getline(name, command.program);
    }
    return detail::describe_child(static_cast<std::uint32_t>(pid), command);
}

void sleep_briefly() noexcept {
    const timespec pause{0, 1'000'000}; // 1 ms
    ::nanosleep(&pause, nullptr);
}

} // namespace

// ---- A child with everything below it (Command::hold_as_a_whole) ----

// Linux: the cgroup v2 that the child and everything below it run in, or, where none could be made, the
// processes below it that the latest hold stopped. Made and used under the registry's lock.
struct detail::ProcessSet {
    std::string cgroup;  // its folder; empty when none could be made
    bool frozen = false; // the latest hold froze the cgroup
    std::vector<ProcessEntry> stopped;

    ProcessSet() = default;
    ProcessSet(const ProcessSet &) = delete;
    ProcessSet &operator=(const ProcessSet &) = delete;
    // Removes the cgroup, or, while processes still run in it, leaves it to
    // end_untracked_descendants_locked().
    ~ProcessSet() {
        if (!cgroup.empty() && ::rmdir(cgroup.c_str()) == -1 && errno == EBUSY) {
            try {
                containment().leftover_cgroups.push_back(cgroup);
            } catch (...) {
                // Out of memory: the empty cgroup stays, as it would after a crash.
            }
        }
    }
};

namespace {

// Writes `text` to the control file `path` of a cgroup. Throws std::system_error naming it.
void write_control(const std::string &path, std::string_view text) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file == -1)
        base::throw_last_errno("cannot open " + path);
    const ssize_t written = ::write(file, text.data(), text.size());
    const int error = errno;
    ::close(file);
    if (written != static_cast<ssize_t>(text.size()))
        base::throw_errno(written == -1 ? error : EIO, "cannot write " + std::string(text) + " to " + path);
}

// The folder of this process's cgroup in the cgroup v2 hierarchy: the hierarchy's mount point, from
// /proc/self/mountinfo (/sys/fs/cgroup on a pure v2 system, /sys/fs/cgroup/unified on a hybrid one), joined
// with the path of the "0::" line of /proc/self/cgroup. Empty when there is no such hierarchy.
std::string own_cgroup_folder() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string mount_point;
    for (std::string line; mount_point.empty() && std::getline(mounts, line);) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [TAGS] - TYPE SOURCE SUPER_OPTIONS"
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 "))
            continue;
        std::istringstream fields(line.substr(0, dash));
        std::string field;
        for (int number = 1; number <= 5 && fields >> field; ++number) {
        }
        mount_point = field;
    }
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; !mount_point.empty() && std::getline(groups, line);) {
        if (line.starts_with("0::"))
            return mount_point + (line == "0::/" ? std::string() : line.substr(3));
    }
    return {};
}

// This process's cgroup folder, found once.
const std::string &own_cgroup() {
    static const std::string folder = own_cgroup_folder();
    return folder;
}

// The prefix of the names of the cgroups that process `pid` makes for its children.
std::string cgroup_prefix(pid_t pid) {
    return "relay_duel-" + std::to_string(pid) + "-";
}

// Moves this process into a new cgroup in its own, so that a child started now is born in it, before it can
// start anything: returns the new cgroup's folder, or empty (still in its own cgroup) when the system does
// not let this process make one or move. Call return_from_cgroup() right after the start.
std::string enter_new_cgroup() {
    static std::uint64_t made = 0;
    if (own_cgroup().empty())
        return {};
    const std::string folder = own_cgroup() + "/" + cgroup_prefix(::getpid()) + std::to_string(++made);
    if (::mkdir(folder.c_str(), 0755) == -1)
        return {};
    try {
        write_control(folder + "/cgroup.procs", std::to_string(::getpid()));
        return folder;
    } catch (const std::system_error &) {
        ::rmdir(folder.c_str());
        return {};
    }
}

// Moves this process back to its own cgroup from `folder` (from enter_new_cgroup()). False when it could not:
// the new cgroup must then never be frozen, since it holds this process.
bool return_from_cgroup(const std::string &folder) noexcept {
    try {
        write_control(own_cgroup() + "/cgroup.procs", std::to_string(::getpid()));
        return true;
    } catch (...) {
        try {
            containment().leftover_cgroups.push_back(folder);
        } catch (...) {
        }
        return false;
    }
}

// Removes the cgroups that process `pid` made for its children, once the processes in them have ended.
void remove_cgroups_of(pid_t pid) noexcept {
    try {
        if (own_cgroup().empty())
            return;
        // What still runs in them is ended first, frozen or not (cgroup.kill, Linux 5.14 and later; before
        // that, a thaw lets what the survey above killed end): a process started after the last survey, or
        // one held still, would otherwise keep its cgroup for good.
        for (const std::string &name : folder_names(own_cgroup())) {
            if (!name.starts_with(cgroup_prefix(pid)))
                continue;
            const std::string folder = own_cgroup() + "/" + name;
            for (const auto &[control, value] :
                 {std::pair{"/cgroup.kill", "1"}, std::pair{"/cgroup.freeze", "0"}}) {
                try {
                    write_control(folder + control, value);
                } catch (const std::system_error &) {
                    // An older kernel, or a cgroup already gone: the removal below says what is left.
                }
            }
        }
        // Killed processes leave their cgroup as they end: on a loaded machine that can take a while.
        for (int round = 0; round < 2000; ++round) {
            bool left = false;
            for (const std::string &name : folder_names(own_cgroup())) {
                if (name.starts_with(cgroup_prefix(pid)) &&
                    ::rmdir((own_cgroup() + "/" + name).c_str()) == -1 && errno == EBUSY)
                    left = true;
            }
            if (!left)
                return;
            sleep_briefly();
        }
    } catch (...) {
        // Out of memory: the empty cgroups stay, as after a crash of the watchdog.
    }
}

// The processes in the cgroup `folder`.
std::vector<pid_t> cgroup_processes(const std::string &folder) {
    std::vector<pid_t> processes;
    std::ifstream file(folder + "/cgroup.procs");
    pid_t pid = 0;
    while (file >> pid)
        processes.push_back(pid);
    return processes;
}

// Freezes the cgroup `folder` and waits, at most a second, until the system reports every process in it
// frozen: one in a system call that cannot be interrupted freezes when the call returns.
void freeze(const std::string &folder) {
    write_control(folder + "/cgroup.freeze", "1");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        std::ifstream events(folder + "/cgroup.events");
        for (std::string line; std::getline(events, line);) {
            if (line == "frozen 1")
                return;
        }
        if (std::chrono::steady_clock::now() >= give_up)
            return;
        const timespec pause{0, 50'000}; // 50 us
        ::nanosleep(&pause, nullptr);
    }
}

// Stops every process below `pid` that has not been stopped yet, adding each to `stopped`, again until a
// look finds no new one: a process that forked just before its stop shows its child on the next look.
void stop_below(pid_t pid, std::vector<ProcessEntry> &stopped) {
    for (int round = 0; round < 100; ++round) {
        bool found = false;
        for (const ProcessEntry &entry : descendants_of(pid, 0)) {
            const bool known = std::ranges::any_of(
                stopped, [&](const ProcessEntry &other) { return same_process(other, entry); });
            if (known || entry.state == 'Z' || ::kill(entry.pid, SIGSTOP) == -1)
                continue;
            stopped.push_back(entry);
            found = true;
        }
        if (!found)
            return;
        sleep_briefly();
    }
}

// Lets go what stop_below() stopped: each that is still the same process.
void continue_stopped(std::vector<ProcessEntry> &stopped) noexcept {
    for (const ProcessEntry &entry : stopped) {
        if (same_process_now(entry))
            ::kill(entry.pid, SIGCONT);
    }
    stopped.clear();
}

// Kills every process of `known` that is still the same process, and everything below them: each is stopped
// first, so that none can start another while the rest are found, then all are killed (SIGKILL ends a stopped
// process too).
void kill_processes_and_below(const std::vector<ProcessEntry> &known) noexcept {
    try {
        std::vector<ProcessEntry> stopped;
        std::vector<ProcessEntry> pending;
        for (const ProcessEntry &entry : known) {
            if (const std::optional<ProcessEntry> now = same_process_now(entry))
                pending.push_back(*now);
        }
        std::set<pid_t> seen;
        // A stop takes effect on the process's way back from the kernel: look twice for what it started.
        for (int round = 0; round < 2; ++round) {
            while (!pending.empty()) {
                const ProcessEntry entry = pending.back();
                pending.pop_back();
                if (!seen.insert(entry.pid).second)
                    continue;
                ::kill(entry.pid, SIGSTOP);
                stopped.push_back(entry);
                for (const ProcessEntry &below : descendants_of(entry.pid, 0))
                    pending.push_back(below);
            }
            sleep_briefly();
            for (const ProcessEntry &entry : stopped) {
                for (const ProcessEntry &below : descendants_of(entry.pid, 0))
                    pending.push_back(below);
            }
        }
        for (const ProcessEntry &entry : stopped)
            ::kill(entry.pid, SIGKILL);
    } catch (...) {
        // Out of memory: the process group is still killed.
    }
}

// The watchdog: the leader of the process group the children join. It waits for the end of a pipe whose
// only write end this process holds; the end comes when this process is gone, however it ended. Meanwhile it
// keeps a list of the processes below this one, taken again every `survey` (this process is a subreaper, so
// none escapes from below it while it lives), and at the end it kills those, what they started since, and
// its group, itself included. Runs in a fork of a process with one thread.
[[noreturn]] void watch_lifeline(int lifeline, int write_end, pid_t watched) noexcept {
    ::close(write_end);
    ::setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        ::sigaction(number, &ignore, nullptr);
    sigset_t nothing;
    sigemptyset(&nothing);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
    // Off the caller's standard streams, so that a reader of this program's output sees its end when this
    // program ends, not when the watchdog does.
    const int null = ::open("/dev/null", O_RDWR);
    for (int target = 0; target < 3 && null >= 0; ++target)
        ::dup2(null, target);
    constexpr int survey_ms = 50;
    std::vector<ProcessEntry> below;
    for (;;) {
        pollfd polled{lifeline, POLLIN, 0};
        const int ready = ::poll(&polled, 1, survey_ms);
        if (ready > 0 || (ready == -1 && errno != EINTR))
            break;
        try {
            std::vector<ProcessEntry> found = descendants_of(watched, ::getpid());
            // A survey that meets the watched process as it ends finds little or nothing below it, its
            // children having just gone to another parent: what the last list holds that still runs stays.
            for (const ProcessEntry &entry : below) {
                if (std::ranges::any_of(
                        found, [&](const ProcessEntry &other) { return same_process(other, entry); }))
                    continue;
                if (const std::optional<ProcessEntry> now = same_process_now(entry))
                    found.push_back(*now);
            }
            below = std::move(found);
        } catch (...) {
            // Out of memory: the last list stands.
        }
    }
    kill_processes_and_below(below);
    remove_cgroups_of(watched);
    ::kill(0, SIGKILL);
    ::_exit(0);
}

class SpawnFileActions {
  public:
    SpawnFileActions() {
        if (const int error = posix_spawn_file_actions_init(&actions_); error != 0) {
            base::throw_errno(error, "cannot prepare the child's streams");
        }
    }
    SpawnFileActions(const SpawnFileActions &) = delete;
    SpawnFileActions &operator=(const SpawnFileActions &) = delete;
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }

    void dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }
    const posix_spawn_file_actions_t *get() const noexcept { return &actions_; }
    // Closes every descriptor above the standard streams in the child before its exec. Close-on-exec alone
    // leaves them open a little past the moment posix_spawn returns: Linux lets the parent go on (the end
    // of vfork) before the exec closes them, and a child that is slow to be scheduled then still holds, say,
    // the reading end of a pipe that this process has closed, so a write to that pipe succeeds with nobody
    // to read it.
    void close_above_standard_streams() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
#endif
    }

  private:
    static void check(int error) {
        if (error != 0)
            base::throw_errno(error, "cannot prepare the child's streams");
    }
    posix_spawn_file_actions_t actions_{};
};

void require_no_nul(std::string_view value, const std::string &what) {
    if (value.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(what + " holds a NUL character, which a child process cannot receive");
    }
}

// `path` opened close-on-exec (the child gets only its dup2 copy) above the standard descriptors.
Pipe open_for_child(const std::string &path, int flags, const std::string &what) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1)
        base::throw_last_errno(what);
    Pipe file(fd);
    lift_above_stdio(file);
    return file;
}

class SpawnAttributes {
  public:
    // The child starts with SIGPIPE at its default action and nothing blocked, whatever this thread does:
    // exec keeps an ignored SIGPIPE and the signal mask, and a child that ignores SIGPIPE may spin on EPIPE.
    // `group`: the process group to join (0: a new one of its own), unless std::nullopt: this process's.
    explicit SpawnAttributes(std::optional<pid_t> group) {
        check(posix_spawnattr_init(&attributes_));
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t nothing;
        sigemptyset(&nothing);
        try {
            check(posix_spawnattr_setsigdefault(&attributes_, &defaults));
            check(posix_spawnattr_setsigmask(&attributes_, &nothing));
            short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
            if (group) {
                check(posix_spawnattr_setpgroup(&attributes_, *group));
                flags |= POSIX_SPAWN_SETPGROUP;
            }
            check(posix_spawnattr_setflags(&attributes_, flags));
        } catch (...) {
            posix_spawnattr_destroy(&attributes_);
            throw;
        }
    }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

    const posix_spawnattr_t *get() const noexcept { return &attributes_; }

  private:
    static void check(int error) {
        if (error != 0)
            base::throw_errno(error, "cannot prepare the child's attributes");
    }
    posix_spawnattr_t attributes_{};
};

// Our own environment with each of `settings` set over it, in order: a later setting replaces an earlier
// one and an inherited one. POSIX compares names exactly.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>> &settings,
                                           const std::vector<std::string> &unset) {
    std::vector<std::string> entries;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (const std::string &name : unset) {
        std::erase_if(entries, [&name](const std::string &entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
    }
    for (const auto &[name, value] : settings) {
        if (name.empty() || name.find('=') != std::string::npos) {
            throw std::invalid_argument("environment variable name \"" + name + "\" is empty or holds '='");
        }
        require_no_nul(name, "environment variable name " + name);
        require_no_nul(value, "the value of environment variable " + name);
        std::erase_if(entries, [&name](const std::string &entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string &string : strings)
        pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::size_t Pipe::read(char *data, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(native(), data, size);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            base::throw_last_errno("cannot read from a pipe");
    }
}

void Pipe::write_all(std::string_view data) {
    SigpipeBlock block;
    while (!data.empty()) {
        const ssize_t count = ::write(native(), data.data(), data.size());
        if (count > 0) {
            data.remove_prefix(static_cast<std::size_t>(count));
        } else if (count == 0) {
            base::throw_errno(EIO, "a write to a pipe accepted no bytes");
        } else if (errno == EPIPE) {
            block.consume();
            base::throw_last_errno("cannot write to a pipe");
        } else if (errno != EINTR) {
            base::throw_last_errno("cannot write to a pipe");
        }
    }
}

std::size_t Pipe::available() const {
    int count = 0;
    if (::ioctl(native(), FIONREAD, &count) == -1)
        base::throw_last_errno("cannot ask how many bytes a pipe holds");
    return static_cast<std::size_t>(count);
}

detail::PipePair detail::make_pipe() {
    // Both ends are close-on-exec from the start, so no child started meanwhile by another thread inherits
    // them.
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) == -1)
        base::throw_last_errno("cannot create a pipe");
    PipePair pair{Pipe(fds[0]), Pipe(fds[1])};
    lift_above_stdio(pair.read_end);
    lift_above_stdio(pair.write_end);
    return pair;
}

Pipe detail::inherited_stream(int) {
    return Pipe(); // posix_spawn leaves the child our descriptor as it is
}

Pipe detail::open_null_device(bool child_reads) {
    return open_for_child("/dev/null", child_reads ? O_RDONLY : O_WRONLY, "cannot open /dev/null");
}

Pipe detail::open_stream_file(const std::string &path, bool child_reads) {
    require_no_nul(path, "the file for a child's standard stream");
    return open_for_child(path, child_reads ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND),
                          "cannot open " + path + " for a child's standard stream");
}

detail::Spawned detail::spawn(const Command &command, const std::array<Pipe, 3> &streams) {
    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.arguments.size() + 1);
    argv_strings.push_back(command.program);
    require_no_nul(command.program, "the program path");
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
        require_no_nul(command.arguments[i], "argument " + std::to_string(i + 1));
        argv_strings.push_back(command.arguments[i]);
    }
    std::vector<std::string> env_strings = child_environment(command.env, command.unset);
    std::vector<char *> argv = pointers_to(argv_strings);
    std::vector<char *> envp = pointers_to(env_strings);

    SpawnFileActions actions;
    for (int target = 0; target < 3; ++target) {
        const Pipe &stream = streams[static_cast<std::size_t>(target)];
        if (stream.valid())
            actions.dup2(stream.native(), target);
    }
    actions.close_above_standard_streams();
    std::optional<pid_t> group;
    if (command.own_process_group)
        group = 0;
    else if (containment().group != 0)
        group = containment().group;
    SpawnAttributes attributes(group);
    Tracked tracked;
    if (command.hold_as_a_whole)
        tracked.whole = std::make_shared<ProcessSet>();
    // With hold_as_a_whole the child is born in a cgroup of its own: this process stays in it only while it
    // starts the child (under the registry's lock, so that nothing else is started meanwhile).
    std::string cgroup = tracked.whole ? enter_new_cgroup() : std::string();
    pid_t pid = 0;
    // glibc 2.24 and later report a failed exec (a missing program, say) as posix_spawn's own result.
    const int error = ::posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(),
                                    argv.data(), envp.data());
    if (!cgroup.empty() && return_from_cgroup(cgroup)) {
        if (error != 0)
            ::rmdir(cgroup.c_str());
        else
            tracked.whole->cgroup = std::move(cgroup);
    }
    if (error != 0)
        base::throw_errno(error, "cannot start " + command.program);
    return Spawned{pid, static_cast<std::uint32_t>(pid), std::move(tracked)};
}

std::uint32_t detail::process_id(NativeHandle process) noexcept {
    return static_cast<std::uint32_t>(process);
}

void detail::close_process(NativeHandle) noexcept {
    // A pid holds nothing open; the registry reaps the process.
}

void detail::drain_together(Pipe &out, std::string &out_text, Pipe &err, std::string &err_text) {
    // One poll over both pipes: a child that fills one pipe while we wait on the other would block forever.
    constexpr std::size_t chunk = 64 * 1024;
    struct Source {
        Pipe *pipe;
        std::string *sink;
    };
    std::array<Source, 2> sources{Source{&out, &out_text}, Source{&err, &err_text}};
    for (;;) {
        std::array<pollfd, 2> polled{};
        std::array<Source *, 2> polled_sources{};
        nfds_t count = 0;
        for (Source &source : sources) {
            if (!source.pipe->valid())
                continue;
            polled[count] = pollfd{source.pipe->native(), POLLIN, 0};
            polled_sources[count] = &source;
            ++count;
        }
        if (count == 0)
            return;
        if (::poll(polled.data(), count, -1) == -1) {
            if (errno == EINTR)
                continue;
            base::throw_last_errno("cannot wait for the child's output");
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (polled[i].revents == 0)
                continue;
            Source &source = *polled_sources[i];
            const std::size_t old_size = source.sink->size();
            source.sink->resize(old_size + chunk);
            const std::size_t got = source.pipe->read(source.sink->data() + old_size, chunk);
            source.sink->resize(old_size + got);
            if (got == 0)
                source.pipe->close();
        }
    }
}

std::optional<Ending> detail::await_end(NativeHandle pid, std::chrono::milliseconds limit) {
    if (std::optional<Ending> ending = reap_now(pid))
        return ending;
    if (limit <= std::chrono::milliseconds(0))
        return std::nullopt;
    if (limit == no_limit) {
        for (;;) {
            // Waits for the end without reaping it, so that the reap itself happens under the registry's
            // lock.
            siginfo_t info{};
            int waited = 0;
            do {
                waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            } while (waited == -1 && errno == EINTR);
            // ECHILD: end_running() has reaped it meanwhile, and the registry holds how it ended.
            if (waited == -1 && errno != ECHILD)
                base::throw_last_errno("cannot wait for child " + std::to_string(pid));
            if (std::optional<Ending> ending = reap_now(pid))
                return ending;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A pidfd becomes readable when the child ends, so the wait needs no polling (Linux 5.3 and later).
    // Elsewhere, or when the kernel refuses, ask again at growing intervals.
#ifdef SYS_pidfd_open
    if (const long pidfd = ::syscall(SYS_pidfd_open, pid, 0); pidfd >= 0) {
        const Pipe owned(static_cast<int>(pidfd));
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd polled{owned.native(), POLLIN, 0};
            const int ready = ::poll(&polled, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready == -1 && errno == EINTR)
                continue;
            if (ready == -1)
                base::throw_last_errno("cannot wait for child " + std::to_string(pid));
            return await_end(pid, ready > 0 ? no_limit : std::chrono::milliseconds(0));
        }
    }
#endif
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (std::optional<Ending> ending = reap_now(pid))
            return ending;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

Ending detail::forced_end() noexcept {
    return Ending{Ending::Kind::signal, SIGKILL};
}

bool detail::has_ended_locked(std::uint32_t id, Tracked &tracked) {
    return reap_locked(static_cast<pid_t>(id), tracked, false).has_value();
}

bool detail::force_end_locked(std::uint32_t id, Tracked &tracked) {
    return send_signal_locked(static_cast<pid_t>(id), tracked, SIGKILL, "kill");
}

void detail::await_end_locked(std::uint32_t id, Tracked &tracked) {
    reap_locked(static_cast<pid_t>(id), tracked, true);
}

std::vector<std::string> detail::end_untracked_descendants_locked() {
    std::vector<std::string> ended;
    const pid_t self = ::getpid();
    const pid_t watchdog = containment().group;
    std::set<std::pair<pid_t, std::uint64_t>> named;
    // Bounded, in case one cannot be killed (one in uninterruptible sleep ends when the kernel lets it).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::vector<ProcessEntry> below = descendants_of(self, watchdog);
        if (below.empty() || std::chrono::steady_clock::now() >= give_up)
            break;
        for (const ProcessEntry &entry : below) {
            if (entry.state != 'Z' && named.insert({entry.pid, entry.started}).second) {
                ended.push_back(describe_process(entry.pid));
                ::kill(entry.pid, SIGKILL);
            }
            // Ours to reap: the registry tracks none of these, and its own have all been reaped.
            if (entry.parent == self) {
                int status = 0;
                while (::waitpid(entry.pid, &status, WNOHANG) == -1 && errno == EINTR) {
                }
            }
        }
        sleep_briefly();
    }
    // The cgroups hold nothing any more: those of records still alive (a run that is being ended) and those
    // that outlived their records.
    for (auto &[id, tracked] : registry().tracked) {
        if (tracked.whole && !tracked.whole->cgroup.empty() && ::rmdir(tracked.whole->cgroup.c_str()) == 0)
            tracked.whole->cgroup.clear();
    }
    std::erase_if(containment().leftover_cgroups,
                  [](const std::string &folder) { return ::rmdir(folder.c_str()) == 0 || errno != EBUSY; });
    return ended;
}

std::uint64_t pipe_identity(const Pipe &pipe) noexcept {
    struct stat status {};
    if (!pipe.valid() || ::fstat(pipe.native(), &status) == -1 || !S_ISFIFO(status.st_mode))
        return 0;
    return static_cast<std::uint64_t>(status.st_ino);
}

std::vector<std::string> processes_holding(std::uint64_t pipe) {
    std::vector<std::string> holders;
    if (pipe == 0)
        return holders;
    const std::string wanted = "pipe:[" + std::to_string(pipe) + "]";
    const pid_t self = ::getpid();
    for (const std::string &process : folder_names("/proc")) {
        char *end = nullptr;
        const long pid = std::strtol(process.c_str(), &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string fds = "/proc/" + process + "/fd";
        const std::vector<std::string> descriptors = folder_names(fds);
        const bool holds = std::ranges::any_of(descriptors, [&](const std::string &fd) {
            std::array<char, 64> target{};
            const std::string link = fds + "/" + fd;
            const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
            return length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == wanted;
        });
        if (holds)
            holders.push_back(describe_process(static_cast<pid_t>(pid)));
    }
    return holders;
}

void detail::ask_to_stop_locked(std::uint32_t id, Tracked &tracked, bool, StopRequest request) {
    const auto pid = static_cast<pid_t>(id);
    if (request == StopRequest::terminate)
        send_signal_locked(pid, tracked, SIGTERM, "terminate");
    else
        send_signal_locked(pid, tracked, SIGINT, "interrupt");
}

bool detail::hold_locked(std::uint32_t id, Tracked &tracked) {
    const auto pid = static_cast<pid_t>(id);
    // A launcher that has ended may have left what it started running in its cgroup.
    const auto hold_what_it_left = [&] {
        if (!tracked.whole || tracked.whole->cgroup.empty() ||
            cgroup_processes(tracked.whole->cgroup).empty())
            return false;
        freeze(tracked.whole->cgroup);
        tracked.whole->frozen = true;
        tracked.held_processes = cgroup_processes(tracked.whole->cgroup).size();
        return true;
    };
    if (reap_locked(pid, tracked, false))
        return hold_what_it_left();
    if (!send_signal_locked(pid, tracked, SIGSTOP, "hold"))
        return false;
    // SIGSTOP takes effect within microseconds, or when a system call that cannot be interrupted returns.
    // The wait leaves the report in place (WNOWAIT): nobody else asks for stops, and a continued process
    // has none to report any more.
    siginfo_t info{};
    int waited = 0;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    } while (waited == -1 && errno == EINTR);
    if (waited == -1)
        base::throw_last_errno("cannot wait until child " + std::to_string(pid) + " is held");
    if (info.si_code != CLD_STOPPED) {
        // It ended before the stop took hold (a launcher that starts the product and exits at once).
        return reap_locked(pid, tracked, false) && hold_what_it_left();
    }
    if (tracked.whole) {
        if (!tracked.whole->cgroup.empty()) {
            // The child alone in its cgroup, stopped, can start nothing more: the stop holds all there is,
            // and a freeze would only add its own delay, and its noise, to the moment of the let-go.
            const std::size_t members = cgroup_processes(tracked.whole->cgroup).size();
            if (members > 1) {
                try {
                    freeze(tracked.whole->cgroup);
                } catch (const std::system_error &) {
                    send_signal_locked(pid, tracked, SIGCONT, "let go");
                    throw;
                }
                tracked.whole->frozen = true;
            }
            tracked.held_processes = std::max<std::size_t>(1, members);
        } else {
            stop_below(pid, tracked.whole->stopped);
            tracked.held_processes = 1 + tracked.whole->stopped.size();
        }
    }
    return true;
}

void detail::let_go_locked(std::uint32_t id, Tracked &tracked) {
    if (tracked.whole) {
        if (tracked.whole->frozen) {
            write_control(tracked.whole->cgroup + "/cgroup.freeze", "0");
            tracked.whole->frozen = false;
        }
        continue_stopped(tracked.whole->stopped);
    }
    send_signal_locked(static_cast<pid_t>(id), tracked, SIGCONT, "let go");
}

namespace {

std::vector<unsigned> processors_in(const cpu_set_t &set) {
    std::vector<unsigned> processors;
    for (unsigned processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &set))
            processors.push_back(processor);
    }
    return processors;
}

// The set of `processors`. Throws std::invalid_argument for a processor that no set can hold.
cpu_set_t set_of(const std::vector<unsigned> &processors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const unsigned processor : processors) {
        if (processor >= CPU_SETSIZE)
            throw std::invalid_argument("no processor " + std::to_string(processor));
        CPU_SET(processor, &set);
    }
    return set;
}

} // namespace

void detail::keep_on_processor_locked(std::uint32_t id, Tracked &tracked, unsigned processor) {
    const auto pid = static_cast<pid_t>(id);
    const cpu_set_t set = set_of({processor});
    const bool ended = reap_locked(pid, tracked, false).has_value();
    if (ended && (!tracked.whole || tracked.whole->cgroup.empty()))
        return;
    // The child, and with hold_as_a_whole every process that a hold would reach.
    std::vector<pid_t> processes;
    if (!ended)
        processes.push_back(pid);
    if (tracked.whole && !tracked.whole->cgroup.empty()) {
        for (const pid_t member : cgroup_processes(tracked.whole->cgroup))
            if (member != pid)
                processes.push_back(member);
    } else if (tracked.whole) {
        for (const ProcessEntry &below : descendants_of(pid, 0))
            processes.push_back(below.pid);
    }
    // The setting belongs to each thread. A thread started while the first round runs inherits it from a
    // thread that has it already, or is met by the second round.
    for (const pid_t process : processes) {
        const std::string tasks = "/proc/" + std::to_string(process) + "/task";
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> threads = folder_names(tasks);
            if (threads.empty())
                threads.push_back(std::to_string(process)); // no /proc: the first thread at least
            for (const std::string &thread : threads) {
                const pid_t tid = static_cast<pid_t>(std::stol(thread));
                if (::sched_setaffinity(tid, sizeof set, &set) == -1 && errno != ESRCH)
                    base::throw_last_errno("cannot keep child " + std::to_string(pid) + " on processor " +
                                           std::to_string(processor));
            }
        }
    }
}

bool detail::runs_locked(std::uint32_t id, Tracked &tracked) {
    if (!reap_locked(static_cast<pid_t>(id), tracked, false))
        return true;
    return tracked.whole && !tracked.whole->cgroup.empty() &&
           !cgroup_processes(tracked.whole->cgroup).empty();
}

std::vector<unsigned> detail::processors_locked(std::uint32_t id, Tracked &tracked) {
    const auto pid = static_cast<pid_t>(id);
    if (reap_locked(pid, tracked, false))
        return {};
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(pid, sizeof set, &set) == -1)
        base::throw_last_errno("cannot ask which processors child " + std::to_string(pid) + " may run on");
    return processors_in(set);
}

std::vector<unsigned> allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == -1)
        base::throw_last_errno("cannot ask which processors this process may run on");
    return processors_in(set);
}

namespace {

// Keeps the calling thread on `processors`.
void keep_thread_on(const std::vector<unsigned> &processors, const std::string &what) {
    const cpu_set_t set = set_of(processors);
    if (::sched_setaffinity(0, sizeof set, &set) == -1)
        base::throw_last_errno(what);
}

} // namespace

ThreadOnProcessor::ThreadOnProcessor(unsigned processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == -1)
        base::throw_last_errno("cannot ask which processors this thread may run on");
    before_ = processors_in(set);
    keep_thread_on({processor}, "cannot keep this thread on processor " + std::to_string(processor));
}

ThreadOnProcessor::~ThreadOnProcessor() {
    try {
        keep_thread_on(before_, "cannot let this thread run where it ran before");
    } catch (const std::exception &) {
        // Nothing more to do: the thread stays where it was kept.
    }
}

std::string_view detail::signal_name(int number) noexcept {
    struct Name {
        int number;
        std::string_view name;
    };
    static constexpr std::array<Name, 17> names{{
        {SIGHUP, "SIGHUP"},
        {SIGINT, "SIGINT"},
        {SIGQUIT, "SIGQUIT"},
        {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"},
        {SIGABRT, "SIGABRT"},
        {SIGBUS, "SIGBUS"},
        {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"},
        {SIGUSR1, "SIGUSR1"},
        {SIGSEGV, "SIGSEGV"},
        {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGALRM"},
        {SIGTERM, "SIGTERM"},
        {SIGXCPU, "SIGXCPU"},
        {SIGSYS, "SIGSYS"},
    }};
    for (const Name &known : names) {
        if (known.number == number)
            return known.name;
    }
    return {};
}

void children::contain() {
    const std::lock_guard lock(detail::registry().mutex);
    Containment &children = containment();
    if (children.group != 0)
        return;
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) == -1)
        base::throw_last_errno("cannot create the watchdog's pipe");
    base::posix::UniqueFd read_end(fds[0]);
    base::posix::UniqueFd write_end(fds[1]);
#ifdef __linux__
    // Orphans below this process come to it rather than to init, so none leaves the tree that
    // end_running() and the watchdog search.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
        base::throw_last_errno("cannot make this process the reaper of its descendants");
#endif
    const pid_t watchdog = ::fork();
    if (watchdog == -1)
        base::throw_last_errno("cannot start the watchdog of the child processes");
    if (watchdog == 0)
        watch_lifeline(read_end.get(), write_end.get(), ::getppid());
    // Also set here, so that no child can be started before the watchdog has made its group.
    if (::setpgid(watchdog, watchdog) == -1 && errno != EACCES)
        base::throw_last_errno("cannot give the watchdog a process group");
    children.group = watchdog;
    children.lifeline = write_end.release();
}

} // namespace platform
