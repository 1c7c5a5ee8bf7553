// POSIX implementation of vesk's operating-system layer (Linux: inotify, signalfd, OFD locks, renameat2).

#include "vesk/os_posix.hpp"
#include "vesk/os.hpp"

#include "base/error.hpp"
#include "base/path.hpp"
#include "base/posix.hpp"

#include "vesk/fault.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

namespace vesk::os {

namespace fs = std::filesystem;

namespace {

using base::throw_errno;
using Fd = base::posix::UniqueFd;

// Opens `path` without following a link in its last component; the folders above it are checked by the
// callers (ensure_folder) from the state folder down. A link is refused with an error that says so.
int open_checked(const fs::path &path, int flags, const char *what) {
    for (;;) {
        // Files of this user's messages are for this user alone; a file made new is 0600 whatever the umask.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if ((flags & O_EXCL) != 0 && ::fchmod(fd, 0600) != 0) {
                const int error = errno;
                ::close(fd);
                throw_errno(error, std::string(what) + " " + base::utf8_of(path));
            }
            return fd;
        }
        if (errno == EINTR)
            continue;
        // With O_DIRECTORY, Linux reports a link as "not a folder" rather than as a link.
        const int error = errno;
        if (error == ELOOP || (error == ENOTDIR && (flags & O_DIRECTORY) != 0)) {
            if (error == ELOOP || entry_kind(path) == EntryKind::link) {
                throw NotARealEntry("refusing to follow the symbolic link " + base::utf8_of(path));
            }
            throw NotARealEntry(base::utf8_of(path) + " is not a folder");
        }
        throw_errno(error, std::string(what) + " " + base::utf8_of(path));
    }
}

// Checks what was opened: a regular file, not a folder, device or pipe planted under the expected name.
void require_regular_file(int fd, const fs::path &path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw_errno(errno, "stat " + base::utf8_of(path));
    if (!S_ISREG(info.st_mode))
        throw NotARealEntry(base::utf8_of(path) + " is not a regular file");
}

void write_all(int fd, std::string_view data, const fs::path &path) {
    const std::size_t allowed = fault::writable(path, data.size());
    const bool disk_full = allowed < data.size();
    data = data.substr(0, allowed);
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, "write " + base::utf8_of(path));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (disk_full)
        throw_errno(ENOSPC, "write " + base::utf8_of(path));
}

int open_lock_file(const fs::path &path, int flags) {
    Fd fd(open_checked(path, flags, "open lock file"));
    require_regular_file(fd.get(), path);
    return fd.release();
}

void fsync_checked(int fd, const fs::path &path) {
    if (::fsync(fd) != 0)
        throw_errno(errno, "fsync " + base::utf8_of(path));
}

// An open file description lock (Linux 3.15+) over the whole file: owned by the open file, released when
// it closes, and visible to F_OFD_GETLK from any process, including this one.
struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    return lock;
}

} // namespace

namespace {

// True when `path` still names the file open as `fd`: a file locked after it was opened may have been
// removed, or removed and made anew, by a sweep that held it in between.
bool names_file(int fd, const fs::path &path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Takes the lock of open file `fd` without waiting; false when someone else holds it.
bool lock_whole(int fd, const fs::path &path) {
    struct flock lock = whole_file(F_WRLCK);
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return false;
        throw_errno(errno, "lock " + base::utf8_of(path));
    }
    return true;
}

// Opens `path` (created when missing) and locks it; nullopt when someone holds it. A file found removed
// once locked is opened anew.
std::optional<Fd> open_locked(const fs::path &path) {
    for (;;) {
        Fd fd(open_lock_file(path, O_RDWR | O_CREAT));
        if (!lock_whole(fd.get(), path))
            return std::nullopt;
        if (names_file(fd.get(), path))
            return fd;
    }
}

} // namespace

std::optional<FileLock> FileLock::try_acquire(const fs::path &path) {
    std::optional<Fd> fd = open_locked(path);
    if (!fd)
        return std::nullopt;
    return FileLock(fd->release());
}

bool FileLock::is_held(const fs::path &path) {
    // Read-only: probing needs no write access, so it also answers on a read-only file system.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) {
        if (errno == ENOENT)
            return false;
        if (errno == ELOOP)
            throw NotARealEntry("refusing to follow the symbolic link " + base::utf8_of(path));
        throw_errno(errno, "open lock file " + base::utf8_of(path));
    }
    Fd fd(raw);
    require_regular_file(fd.get(), path);
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0)
        throw_errno(errno, "probe lock " + base::utf8_of(path));
    return lock.l_type != F_UNLCK;
}

MoveOutcome move_no_replace(const fs::path &from, const fs::path &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return MoveOutcome::moved;
    }
    if (errno == ENOENT)
        return MoveOutcome::source_missing;
    if (errno == EEXIST)
        return MoveOutcome::target_exists;
    if (errno != EINVAL && errno != ENOSYS)
        throw_errno(errno, "move " + base::utf8_of(from) + " to " + base::utf8_of(to));
    return posix::move_by_linking(from, to);
}

MoveOutcome posix::move_by_linking(const fs::path &from, const fs::path &to) {
    // link() never replaces, and of several linkers only the one whose unlink of the source succeeds has
    // won; the others take their link back.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == ENOENT)
            return MoveOutcome::source_missing;
        if (errno == EEXIST)
            return MoveOutcome::target_exists;
        throw_errno(errno, "link " + base::utf8_of(from) + " to " + base::utf8_of(to));
    }
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        if (error == ENOENT)
            return MoveOutcome::source_missing;
        throw_errno(error, "unlink " + base::utf8_of(from));
    }
    return MoveOutcome::moved;
}

HeldFile::HeldFile(fs::path path) : path_(std::move(path)) {
    // Made, then locked: a sweep may take the lock in between and remove the name. The file is then made
    // anew once that removal is done (until then the name still exists).
    for (int attempt = 1;; ++attempt) {
        int raw = -1;
        try {
            raw = open_checked(path_, O_RDWR | O_CREAT | O_EXCL, "create");
        } catch (const std::system_error &error) {
            const bool being_removed = attempt > 1 && attempt < 100000 &&
                                       error.code() == std::error_code(EEXIST, std::system_category());
            if (!being_removed)
                throw;
            ::sched_yield();
            continue;
        }
        Fd fd(raw);
        if (lock_whole(fd.get(), path_) && names_file(fd.get(), path_)) {
            handle_.reset(fd.release());
            return;
        }
    }
}

HeldFile::~HeldFile() {
    if (handle_.valid() && !moved_)
        ::unlink(path_.c_str());
}

void HeldFile::write(std::string_view data, bool durable) {
    write_all(handle_.get(), data, path_);
    if (durable)
        fsync_checked(handle_.get(), path_);
}

MoveOutcome HeldFile::move_to(const fs::path &to, bool replace) {
    if (!replace) {
        const MoveOutcome outcome = move_no_replace(path_, to);
        moved_ = outcome == MoveOutcome::moved;
        return outcome;
    }
    if (::rename(path_.c_str(), to.c_str()) != 0)
        throw_errno(errno, "rename " + base::utf8_of(path_) + " to " + base::utf8_of(to));
    moved_ = true;
    return MoveOutcome::moved;
}

bool create_file_exclusively(const fs::path &path) {
    try {
        const Fd fd(open_checked(path, O_WRONLY | O_CREAT | O_EXCL, "create"));
    } catch (const std::system_error &error) {
        if (error.code() == std::error_code(EEXIST, std::system_category()))
            return false;
        throw;
    }
    return true;
}

bool remove_unless_held(const fs::path &path) {
    // Opened for writing, which a lock for writing needs; a file this user may not write is no leftover of
    // its own to remove either.
    const int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0)
        return false;
    const Fd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    try {
        if (!lock_whole(fd.get(), path))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    // Locked here, so no writer holds it now or can take it before it goes; a writer that finished
    // meanwhile has renamed it into place, and the name then names another file or none.
    return names_file(fd.get(), path) && ::unlink(path.c_str()) == 0;
}

void sync_folder(const fs::path &folder) {
    Fd fd(open_checked(folder, O_RDONLY | O_DIRECTORY, "open folder"));
    fsync_checked(fd.get(), folder);
}

std::optional<std::string> read_file(const fs::path &path) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the open; it is refused right after.
    const int raw = [&] {
        try {
            return open_checked(path, O_RDONLY | O_NONBLOCK, "open");
        } catch (const std::system_error &error) {
            if (error.code() == std::error_code(ENOENT, std::system_category()))
                return -1;
            throw;
        }
    }();
    if (raw < 0)
        return std::nullopt;
    Fd fd(raw);
    require_regular_file(fd.get(), path);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, "read " + base::utf8_of(path));
        }
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ensure_folder(const fs::path &path, bool create) {
    if (create) {
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The umask may have taken the owner's own rights too.
            if (::chmod(path.c_str(), 0700) != 0)
                throw_errno(errno, "make folder " + base::utf8_of(path) + " private");
        } else if (errno != EEXIST) {
            throw_errno(errno, "create folder " + base::utf8_of(path));
        }
    }
    try {
        const Fd folder(open_checked(path, O_RDONLY | O_DIRECTORY, "open folder"));
        // A folder of an earlier vesk, made under the umask (0755, say), is closed to others on first use.
        // One that others may write is left as it is, for check_private to refuse: what they may have
        // planted there is not made ours.
        struct stat info {};
        if (::fstat(folder.get(), &info) != 0)
            throw_errno(errno, "stat folder " + base::utf8_of(path));
        if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::fchmod(folder.get(), info.st_mode & 0700) != 0) {
            throw_errno(errno, "make folder " + base::utf8_of(path) + " private");
        }
        return true;
    } catch (const std::system_error &error) {
        if (!create && error.code() == std::error_code(ENOENT, std::system_category()))
            return false;
        // A folder that may not be opened (mode 000, say) is still a real folder: what needs to read it
        // fails later with an error that names it, and nothing else is held up.
        if (error.code() == std::error_code(EACCES, std::system_category()) &&
            entry_kind(path) == EntryKind::folder) {
            return true;
        }
        throw;
    }
}

std::vector<std::string> list_folder(const fs::path &folder) {
    struct StreamTraits {
        using value_type = DIR *;
        static value_type invalid() noexcept { return nullptr; }
        static bool valid(value_type stream) noexcept { return stream != nullptr; }
        static void close(value_type stream) noexcept { ::closedir(stream); }
    };
    Fd fd(open_checked(folder, O_RDONLY | O_DIRECTORY, "list folder"));
    const base::Unique<StreamTraits> stream(::fdopendir(fd.get()));
    if (!stream.valid())
        throw_errno(errno, "list folder " + base::utf8_of(folder));
    fd.release(); // the stream owns it now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0)
                throw_errno(errno, "list folder " + base::utf8_of(folder));
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
}

bool remove_file(const fs::path &path) {
    if (::unlink(path.c_str()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw_errno(errno, "remove " + base::utf8_of(path));
}

void remove_file_if_possible(const fs::path &path) noexcept {
    ::unlink(path.c_str());
}

void create_folders(const fs::path &path) {
    fs::path current;
    for (const fs::path &name : path) {
        current /= name;
        if (::mkdir(current.c_str(), 0700) == 0) {
            if (::chmod(current.c_str(), 0700) != 0)
                throw_errno(errno, "make folder " + base::utf8_of(current) + " private");
        } else if (errno != EEXIST && !is_folder(current)) {
            throw_errno(errno, "create folder " + base::utf8_of(current));
        }
    }
}

std::optional<std::string> not_private(const fs::path &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw_errno(errno, "stat " + base::utf8_of(path));
    if (info.st_uid != ::geteuid()) {
        return "is owned by user " + std::to_string(info.st_uid) + ", not by you (user " +
               std::to_string(::geteuid()) + ")";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("can be written by others than you (mode ") + mode + ")";
    }
    return std::nullopt;
}

std::string how_to_make_private(const fs::path &path) {
    return "chmod 700 '" + base::utf8_of(path) + "', as its owner";
}

bool is_folder(const fs::path &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_fits(const fs::path &path) {
    if (path.native().size() >= PATH_MAX)
        return false;
    for (const fs::path &name : path) {
        if (name.native().size() > NAME_MAX)
            return false;
    }
    return true;
}

bool path_too_long(const std::error_code &error) noexcept {
    return error == std::error_code(ENAMETOOLONG, std::system_category());
}

EntryKind entry_kind(const fs::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return EntryKind::missing;
        throw_errno(errno, "stat " + base::utf8_of(path));
    }
    if (S_ISLNK(info.st_mode))
        return EntryKind::link;
    if (S_ISDIR(info.st_mode))
        return EntryKind::folder;
    if (S_ISREG(info.st_mode))
        return EntryKind::file;
    return EntryKind::other;
}

std::optional<FolderId> folder_id(const fs::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw_errno(errno, "stat " + base::utf8_of(path));
    }
    if (!S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

WallTime wall_clock() {
    if (const std::optional<std::int64_t> set = fault::clock_seconds())
        return {*set, 0};
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        throw_errno(errno, "read the system clock");
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

std::int64_t current_pid() noexcept {
    return static_cast<std::int64_t>(::getpid());
}

bool process_running(std::int64_t pid) noexcept {
    if (pid <= 0 || pid != static_cast<pid_t>(pid))
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return false;
    // kill() still succeeds for a zombie; on Linux its state letter tells it apart.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size())
        return true;
    const char state = line[close_paren + 2];
    return state != 'Z' && state != 'X';
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
#if __has_include(<sys/random.h>)
    while (filled < count) {
        const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
#endif
    if (filled < count) {
        Fd fd(open_checked("/dev/urandom", O_RDONLY, "open"));
        while (filled < count) {
            const ssize_t n = ::read(fd.get(), bytes.data() + filled, count - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw_errno(n < 0 ? errno : EIO, "read /dev/urandom");
            filled += static_cast<std::size_t>(n);
        }
    }
    return bytes;
}

void ignore_broken_pipe() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

WriteOutcome write_stdout(std::string_view data) {
    WriteOutcome outcome;
    outcome.size = data.size();
    const std::size_t allowed = fault::writable("stdout", data.size());
    while (outcome.written < data.size()) {
        const std::string_view rest = data.substr(outcome.written, allowed - outcome.written);
        const ssize_t n =
            rest.empty() ? (errno = ENOSPC, -1) : ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            outcome.ok = false;
            outcome.disk_full = error == ENOSPC || error == EDQUOT;
            outcome.closed = error == EPIPE || error == EBADF;
            outcome.error = std::system_category().message(error);
            return outcome;
        }
        outcome.written += static_cast<std::size_t>(n);
    }
    return outcome;
}

bool stdout_broken() noexcept {
    pollfd fd{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

std::optional<std::string> read_stdin(std::size_t limit, bool &truncated) {
    truncated = false;
    std::string data;
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0 || ::isatty(STDIN_FILENO))
        return std::nullopt;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EBADF)
                return std::nullopt;
            throw_errno(errno, "read standard input");
        }
        if (n == 0)
            return data;
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = limit - data.size();
        if (got > room)
            truncated = true;
        data.append(buffer, got < room ? got : room);
    }
}

Termination::Termination() {
    // Requests arrive as readable data instead of interrupting the process. They stay blocked for the rest
    // of the process's life: unblocking later would let a second request end the process mid-clean-up.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        throw_errno(errno, "block termination signals");
    handle_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (handle_ < 0)
        throw_errno(errno, "signalfd");
}

bool Termination::requested() {
    signalfd_siginfo info;
    while (::read(handle_, &info, sizeof info) > 0)
        requested_ = true;
    return requested_;
}

ChangeWaiter::ChangeWaiter(const std::vector<fs::path> &folders) : termination_(Termination::take_over()) {
    // The instances and watches of inotify are quotas per user (fs.inotify.max_user_instances, 128 by
    // default, and fs.inotify.max_user_watches): a user's other programs may have spent them. The waiter
    // then does without.
    const auto refuse = [&](int error, const std::string &what, const char *quota) {
        watch_.reset();
        unavailable_ = what + ": " + std::system_category().message(error);
        if (error == EMFILE || error == ENOSPC)
            unavailable_ += std::string(" (the limit ") + quota + " is reached)";
    };
    watch_.reset(fault::refused("watch") ? (errno = EMFILE, -1) : ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch_.valid()) {
        refuse(errno, "inotify_init1", "fs.inotify.max_user_instances");
        return;
    }
    for (const fs::path &folder : folders) {
        if (::inotify_add_watch(watch_.get(), folder.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
            refuse(errno, "watch " + base::utf8_of(folder), "fs.inotify.max_user_watches");
            return;
        }
    }
}

ChangeWaiter::~ChangeWaiter() = default;

ChangeWaiter::Wake ChangeWaiter::wait(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto wait_for =
        std::clamp(timeout, std::chrono::milliseconds(0), std::chrono::milliseconds(60'000));
    const Clock::time_point deadline = Clock::now() + wait_for;
    for (;;) {
        if (termination_.requested())
            return Wake::terminate;
        pollfd fds[2] = {{termination_.handle(), POLLIN, 0}, {watch_.get(), POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready =
            ::poll(fds, watch_.valid() ? 2 : 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR)
                return Wake::changed;
            throw_errno(errno, "poll");
        }
        if (ready == 0)
            return Wake::timed_out;
        if ((fds[0].revents & POLLIN) != 0 && termination_.requested())
            return Wake::terminate;
        // Every event, IN_Q_OVERFLOW included, means the same thing to the caller: scan the folders again;
        // except a hidden name (a number's marker, a temporary file), which nobody scans for: it would only
        // cost a scan per send.
        bool changed = false;
        alignas(inotify_event) char buffer[16384];
        ssize_t got = 0;
        while ((got = ::read(watch_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len == 0 || event->name[0] != '.')
                    changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed)
            return Wake::changed;
    }
}

} // namespace vesk::os
