#pragma once
// The operating-system services vesk needs, behind one small interface: os.cpp holds what every platform
// shares, os_posix.cpp (Linux and other POSIX systems) and os_win32.cpp (Windows) supply the primitives.

#include "base/unique.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::os {

using native_handle = base::NativeHandle; // file descriptor on POSIX, HANDLE on Windows

// An exclusive lock on a lock file, held from acquisition until this object is destroyed or the process
// ends in any way (crash included). Tied to the open file, not to the process id, so a recycled pid never
// looks like a live holder. Move-only.
class FileLock {
  public:
    FileLock() = default;

    // Takes the lock on `path` (created when missing) without waiting; nullopt when someone holds it.
    static std::optional<FileLock> try_acquire(const std::filesystem::path &path);
    // Takes the lock on `path` (created when missing), waiting while someone else holds it, for at most
    // `limit`; nullopt when the holder kept it that long (a stopped or hung process, say).
    static std::optional<FileLock> acquire_within(const std::filesystem::path &path,
                                                  std::chrono::milliseconds limit);
    // True when some open file holds the lock on `path`; false when nobody does or the file is missing.
    // Takes no lock itself, so it never disturbs a holder or a contender.
    static bool is_held(const std::filesystem::path &path);

  private:
    explicit FileLock(native_handle handle) noexcept : handle_(handle) {}
    base::UniqueNativeHandle handle_;
};

// How a move that must not replace anything ended.
enum class MoveOutcome { moved, source_missing, target_exists };

// Moves `from` to `to` atomically, never replacing an existing `to`. Among any number of processes moving
// the same `from`, exactly one sees `moved`; the others see `source_missing`. Throws on other failures.
MoveOutcome move_no_replace(const std::filesystem::path &from, const std::filesystem::path &to);

// A new file that its writer holds from its creation until it is closed: remove_unless_held() removes it
// meanwhile from no process, whatever pid namespace or container that runs in. The hold belongs to the
// open file (an open file description lock on POSIX, a handle that shares no deletion on Windows), never
// to a process id, so it ends with the writer in every way, a crash included. Move-only.
class HeldFile {
  public:
    // Creates `path`, which must not exist, held. Throws std::system_error (std::errc::file_exists when
    // the name is taken).
    explicit HeldFile(std::filesystem::path path);
    HeldFile(HeldFile &&) noexcept = default;
    HeldFile &operator=(HeldFile &&) = delete;
    // Removes the file unless it was moved into place.
    ~HeldFile();

    // Writes all of `data`; with `durable`, flushed to stable storage. On a failure (a full disk
    // included) the error is thrown and the file goes when this object does.
    void write(std::string_view data, bool durable);

    // Renames the file to `to`, still held. With `replace` an existing `to` is replaced atomically;
    // without, MoveOutcome::target_exists says it is taken. Throws on other failures.
    MoveOutcome move_to(const std::filesystem::path &to, bool replace);

  private:
    std::filesystem::path path_;
    base::UniqueNativeHandle handle_;
    bool moved_ = false;
};

// Creates `path` as an empty file, private to this user; false when the name is taken already. Nobody
// holds it afterwards. Throws std::system_error on other failures (a missing folder among them: nothing
// above `path` is created).
bool create_file_exclusively(const std::filesystem::path &path);

// Removes file `path` unless a writer holds it (HeldFile, FileLock), judged by the hold itself and not by
// a process id; true when it removed it. A file that is missing, no regular file or not removable is left.
bool remove_unless_held(const std::filesystem::path &path);

// Replaces `path` with `data` atomically: readers see the old or the new content, never a mix. With
// `durable`, the data and the folder entry reach stable storage before this returns.
void write_file_atomically(const std::filesystem::path &path, std::string_view data, bool durable);

// Flushes the entries of `folder` (creations, renames) to stable storage.
void sync_folder(const std::filesystem::path &folder);

// Thrown when a path inside the state tree is a symbolic link (a reparse point on Windows), or is not the
// regular file or folder it should be. vesk never follows links below its state folder.
struct NotARealEntry : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole content of regular file `path`, opened without following a link; nullopt when it does not
// exist. Throws NotARealEntry for a link or anything but a regular file, std::system_error on other failures.
std::optional<std::string> read_file(const std::filesystem::path &path);

// Makes sure `path` is a real folder, creating it (not its parents) when missing and `create` is set,
// private to this user (on POSIX, mode 0700 whatever the umask; a folder of this user's that others may
// read but not write, as earlier versions made them, is made private too).
// Returns false when it is missing and was not created; throws NotARealEntry when it is a link or no folder.
bool ensure_folder(const std::filesystem::path &path, bool create);

// The names of the entries of `folder` (not "." and ".."), in no particular order. Throws std::system_error
// naming the folder when it cannot be listed.
std::vector<std::string> list_folder(const std::filesystem::path &folder);

// Removes file `path` (a link itself, never its target); false when there was none. Throws
// std::system_error with the OS's text on other failures.
bool remove_file(const std::filesystem::path &path);

// remove_file for a removal that may fail: a temporary file, or a file whose leftover others clear up.
void remove_file_if_possible(const std::filesystem::path &path) noexcept;

// Creates folder `path` and the missing folders above it, following links on the way (the user's own
// choice of state folder may well lie behind one); those it creates are private to this user (on POSIX,
// mode 0700 whatever the umask). Throws std::system_error.
void create_folders(const std::filesystem::path &path);

// Why folder `path` (a link followed) is no private place for this user's messages: owned by another
// user, or writable by others than its owner; nullopt when it is private enough. On Windows, where a
// folder's access follows the access list it inherits (the user profile's is private), only the second:
// an access list that lets a group of every user (Everyone, Users, Authenticated Users, ...) write in it,
// or none at all. Throws std::system_error.
std::optional<std::string> not_private(const std::filesystem::path &path);

// How the owner makes `path` private, for a message: "chmod 700 'PATH', as its owner" on POSIX.
std::string how_to_make_private(const std::filesystem::path &path);

// True when `path` is a folder or a link to one.
bool is_folder(const std::filesystem::path &path);

// True when `path` is short enough for this system's file API, each of its names included, so that files
// in it can be created, opened and renamed.
bool path_fits(const std::filesystem::path &path);

// True when `error` says that a path or one of its names is too long for the file system.
bool path_too_long(const std::error_code &error) noexcept;

// What `path` itself is, links not followed.
enum class EntryKind { missing, file, folder, link, other };
EntryKind entry_kind(const std::filesystem::path &path);

// What tells one folder from another on this machine: a device (volume) and a file number on it.
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FolderId &) const = default;
};

// The identity of the folder at `path` itself, links not followed; nullopt when there is none: nothing
// there, a link, a file, or (on Windows) a folder being deleted, which refuses every new open.
std::optional<FolderId> folder_id(const std::filesystem::path &path);

// The system clock: seconds since 1970-01-01 UTC (negative before) and the nanoseconds into the second.
// Read without the 64-bit nanosecond count of std::chrono::system_clock, which wraps after 2262. The fault
// build of vesk can set it (see fault.hpp).
struct WallTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0; // 0 to 999,999,999
};
WallTime wall_clock();

// This process's id.
std::int64_t current_pid() noexcept;

// True while process `pid` runs; false once it has ended (also while it waits, ended, to be reaped).
bool process_running(std::int64_t pid) noexcept;

// `count` bytes from the system's secure random source.
std::string random_bytes(std::size_t count);

// `count` bytes from the system's secure random source, as lower-case hexadecimal.
std::string random_hex(std::size_t count);

// `count` bytes (at most 8) as lower-case hexadecimal, for names that must not clash: no two calls in one
// process return the same value, and another process does so only by chance. Not secret and not
// unpredictable; cheap where the secure source is not (on Windows its first use loads advapi32.dll, a
// visible part of a short command's run time).
std::string unique_hex(std::size_t count);

// A new hidden name beside `path` (".NAME.PID.UNIQUE.tmp", PID being this process's), where its next
// content is written before it is renamed into place; readers of the folder skip names that start with a
// dot. The PID only tells people who wrote it: a leftover is judged by its hold (remove_unless_held).
std::filesystem::path temporary_sibling(const std::filesystem::path &path);

// True for a name of the form temporary_sibling makes (".NAME.PID.UNIQUE.tmp").
bool is_temporary_name(std::string_view name);

// Makes a write to a closed pipe fail with an error instead of ending the process.
void ignore_broken_pipe() noexcept;

// How a write to standard output ended.
struct WriteOutcome {
    bool ok = true;
    std::size_t size = 0;    // bytes to write
    std::size_t written = 0; // bytes that reached the output, also when it failed part-way
    bool disk_full = false;  // it failed because the output's device is full
    bool closed = false;     // it failed because nobody reads the output any more (a closed pipe)
    std::string error;       // the OS's text, when it failed
};

// Writes all of `data` to standard output with as few writes as the system allows: one, unless the
// system accepts only part of it.
WriteOutcome write_stdout(std::string_view data);

// True when standard output is a pipe or socket whose reading end has been closed, so every later write
// would fail; false while it may still be written (also for files and terminals).
bool stdout_broken() noexcept;

// Reads standard input to its end, keeping at most `limit` bytes; sets `truncated` when there was more.
// nullopt at once when standard input is closed or a terminal, so a hand-run command never hangs.
std::optional<std::string> read_stdin(std::size_t limit, bool &truncated);

// Requests to terminate (SIGTERM, SIGINT, SIGHUP; console control events on Windows), taken over from the
// default handling for the rest of the process's life: a request no longer ends the process but is
// noted, so the process finishes the unit of work in hand (a line and its claim), and a second request
// cannot cut its clean-up short.
class Termination {
  public:
    // Takes the requests over (once per process) and returns the process's one Termination.
    static Termination &take_over();
    // The process's Termination if take_over() has run, else nullptr.
    static Termination *current() noexcept;

    Termination(const Termination &) = delete;
    Termination &operator=(const Termination &) = delete;

    // True once a request has arrived; never blocks.
    bool requested();
    // Becomes readable (signalled on Windows) when a request arrives; for waits on several handles.
    native_handle handle() const noexcept { return handle_; }

  private:
    Termination();
    native_handle handle_ = base::NativeHandleTraits::invalid(); // kept open for the process's life
    bool requested_ = false;
};

// Waits for new entries in a few folders, and for a request to terminate, which it takes over (Termination).
class ChangeWaiter {
  public:
    enum class Wake { changed, timed_out, terminate };

    // Watches each of `folders` for entries created or moved in; watching starts before this returns,
    // so a scan made afterwards misses nothing. Where the system names the entry, a hidden one (".NAME":
    // a number's marker, a temporary file) wakes nobody.
    explicit ChangeWaiter(const std::vector<std::filesystem::path> &folders);
    ChangeWaiter(const ChangeWaiter &) = delete;
    ChangeWaiter &operator=(const ChangeWaiter &) = delete;
    ~ChangeWaiter();

    // Blocks until a change (or a lost-events notice, which means "scan again"), a termination request
    // or `timeout`. Events that piled up are all consumed by one call. Without notifications (see
    // unavailable()), only a termination request or `timeout` ends the wait.
    Wake wait(std::chrono::milliseconds timeout);

    // Empty while changes are notified; otherwise why the system refused the notification (its quota of
    // inotify instances or watches spent, say), in which case only timeouts and termination requests wake.
    const std::string &unavailable() const noexcept { return unavailable_; }

  private:
#ifdef _WIN32
    // A change notification (FindFirstChangeNotificationW), closed with FindCloseChangeNotification.
    struct NotificationTraits {
        using value_type = native_handle;
        static value_type invalid() noexcept { return base::NativeHandleTraits::invalid(); }
        static bool valid(value_type handle) noexcept { return base::NativeHandleTraits::valid(handle); }
        static void close(value_type handle) noexcept;
    };
    std::vector<base::Unique<NotificationTraits>> watches_; // one per folder
#else
    base::UniqueNativeHandle watch_;
#endif
    Termination &termination_;
    std::string unavailable_;
};

} // namespace vesk::os
