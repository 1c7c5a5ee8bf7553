#pragma once
// What process.cpp shares between the process backends, and the primitives each backend
// (process_posix.cpp, process_win32.cpp) supplies to it. The logic of process.hpp lives in process.cpp; a
// backend only starts, waits for, signals and reaps processes and opens the child's streams.

#include "base/unique.hpp"
#include "platform/process.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

// ---- Shared by process.cpp ----

// True once children::refuse_new() has been called.
bool new_children_refused() noexcept;

// How the children's registry describes a child: "pid 4711 (vesk poll a listen)".
std::string describe_child(std::uint32_t id, const Command &command);

// What a backend keeps of a child started with Command::hold_as_a_whole, to reach every process below it
// (Linux: its cgroup, or the processes a hold stopped); defined by the backend that makes it.
struct ProcessSet;

// What the registry knows of one child: every child started is tracked until it has ended and its record
// has been released. Every reap and every signal happens under the registry's lock, so that none reaches a
// process id that the system has already handed out again.
struct Tracked {
    std::string description;
    bool record_alive = true;     // its Child record still exists
    bool forced = false;          // ended by force, by its record's kill() or by children::end_running()
    bool held = false;            // held still by a Hold (Child::hold())
    std::size_t held_processes = 0;    // how many processes the latest hold reached
    std::shared_ptr<ProcessSet> whole; // started with Command::hold_as_a_whole, where the backend keeps one
    std::optional<Ending> ending; // POSIX: how it ended, once reaped
    // Windows: the registry's own handle to the process, which keeps its id from reuse until the registry
    // lets go; unused on POSIX, where an unreaped pid stays ours.
    base::UniqueNativeHandle process;
};

struct Registry {
    std::mutex mutex;
    std::map<std::uint32_t, Tracked> tracked; // by process id
};

Registry &registry();

// With the registry's lock held: its record of child `id`. Throws std::system_error when it has none, as
// for a child that is not ours.
Tracked &tracked_locked(Registry &children, std::uint32_t id);

// The wait that has no time limit.
inline constexpr std::chrono::milliseconds no_limit = std::chrono::milliseconds::max();

// ---- Supplied by each backend ----

// The signal's name ("SIGSEGV"), or empty where the platform has no such signal or the number is unknown.
std::string_view signal_name(int number) noexcept;

struct PipePair {
    Pipe read_end;
    Pipe write_end;
};

// A new pipe whose ends no child inherits unless it is handed them at its start.
PipePair make_pipe();

// What the child gets for standard stream `index` (0 input, 1 output, 2 error) when it inherits ours: an
// invalid Pipe where the spawn passes ours on by itself (POSIX), else a copy of ours.
Pipe inherited_stream(int index);

// The null device, opened for the child's reading or writing.
Pipe open_null_device(bool child_reads);

// `path` opened for one of the child's standard streams: read, or created when missing and appended to.
// Throws std::system_error naming the path.
Pipe open_stream_file(const std::string &path, bool child_reads);

// A process started by spawn(), with the registry's record of it.
struct Spawned {
    NativeHandle process; // pid on POSIX, process HANDLE on Windows
    std::uint32_t id;
    Tracked tracked;
};

// Starts `command` with `streams` as its standard input, output and error (an invalid one: the child
// inherits ours as it is). Called with the registry's lock held. Throws std::system_error with the OS's
// text, std::invalid_argument for text that cannot reach a child.
Spawned spawn(const Command &command, const std::array<Pipe, 3> &streams);

// The process id of a started process.
std::uint32_t process_id(NativeHandle process) noexcept;

// Closes what a released record held of its process (Windows: its handle).
void close_process(NativeHandle process) noexcept;

// Reads standard output and standard error until both end (an invalid pipe counts as ended), each into
// its string, without letting a child that fills one pipe block while the other is read.
void drain_together(Pipe &out, std::string &out_text, Pipe &err, std::string &err_text);

// Waits at most `limit` (no_limit: as long as it takes) for the process to end: how it ended, as the OS
// reports it, or std::nullopt while it runs. Takes the registry's lock for the reap where there is one.
std::optional<Ending> await_end(NativeHandle process, std::chrono::milliseconds limit);

// How the OS reports the end of a process that force_end_locked() ended: killed by SIGKILL on POSIX,
// exited with code 1 on Windows.
Ending forced_end() noexcept;

// With the registry's lock held: whether the child has ended (POSIX: reaping it if it has).
bool has_ended_locked(std::uint32_t id, Tracked &tracked);

// With the registry's lock held: ends the child by force unless it has already ended. True when the request
// reached a process not yet reaped, false when it had ended. Throws std::system_error.
bool force_end_locked(std::uint32_t id, Tracked &tracked);

// With the registry's lock held: ends by force every process that this one started, directly or through
// another, that the registry does not track (a child's own children, daemons that left its process group or
// session), and reaps those that are ours to reap. The registry's own children must have been ended and
// reaped first. Returns a description of each that still ran ("pid 4711 (vesk poll a listen)").
std::vector<std::string> end_untracked_descendants_locked();

// With the registry's lock held: waits for the child to end (POSIX: and reaps it).
void await_end_locked(std::uint32_t id, Tracked &tracked);

// With the registry's lock held: asks the child to end (terminate) or to stop as at a Ctrl+C (interrupt), as
// Child::terminate() and Child::interrupt() describe; `own_group`: it was started in a process group of
// its own.
enum class StopRequest { terminate, interrupt };
void ask_to_stop_locked(std::uint32_t id, Tracked &tracked, bool own_group, StopRequest request);

// With the registry's lock held: holds the child still (POSIX: SIGSTOP, then waits until the system
// reports it stopped; Windows: NtSuspendProcess), with what is below it as Hold says, and sets
// tracked.held_processes when it reached more than the child. False when it had ended before. Throws
// std::system_error.
bool hold_locked(std::uint32_t id, Tracked &tracked);

// With the registry's lock held: lets a child held by hold_locked() run again (POSIX: SIGCONT; Windows:
// NtResumeProcess). A child that has ended is no error. Throws std::system_error.
void let_go_locked(std::uint32_t id, Tracked &tracked);

// With the registry's lock held: whether the child runs, or with Command::hold_as_a_whole, where the backend
// can tell, any process that a hold would reach (POSIX: reaping the child if it has ended).
bool runs_locked(std::uint32_t id, Tracked &tracked);

// With the registry's lock held: keeps the child on `processor`, as Child::keep_on_processor() says, unless
// it has ended. Throws std::system_error.
void keep_on_processor_locked(std::uint32_t id, Tracked &tracked, unsigned processor);

// With the registry's lock held: the processors the child may run on, lowest first; empty once it has
// ended. Throws std::system_error.
std::vector<unsigned> processors_locked(std::uint32_t id, Tracked &tracked);

#ifdef _WIN32
// The command line that CreateProcessW gets for `command`, whose program path is `program`: the path in
// quotes, then each argument quoted so that the C runtime's splitting (base::win32::split_command_line)
// gives it back unchanged. Throws std::invalid_argument for a quote in the path or an argument that is not
// UTF-8 or holds a NUL.
std::wstring command_line(const std::wstring &program, const Command &command);
#endif

} // namespace platform::detail
