#pragma once
// Child processes: start a program by absolute path, talk to it through pipes, wait for or stop it.
// One interface; the backend (process_posix.cpp or process_win32.cpp) is chosen by the build.

#include "base/unique.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using NativeHandle = base::NativeHandle; // file descriptor on POSIX, HANDLE on Windows

// Owns one end of a pipe. Move-only; a moved-from or closed Pipe holds no handle.
class Pipe {
  public:
    Pipe() noexcept = default;
    explicit Pipe(NativeHandle handle) noexcept : handle_(handle) {}

    bool valid() const noexcept { return handle_.valid(); }
    NativeHandle native() const noexcept { return handle_.get(); }
    void close() noexcept { handle_.reset(); }

    // The number of bytes waiting to be read, without reading them or waiting. Throws std::system_error.
    std::size_t available() const;

    // Reads at most `size` bytes; returns 0 only at the end of the stream. Retries interrupted reads.
    // Throws std::system_error carrying the OS's error text.
    std::size_t read(char *data, std::size_t size);

    // Writes every byte of `data`, retrying interrupted writes. A write that accepts nothing, or a reader
    // that has gone away, is an error (std::system_error), never a signal that ends this process.
    void write_all(std::string_view data);

    static NativeHandle invalid_handle() noexcept { return base::NativeHandleTraits::invalid(); }

  private:
    base::UniqueNativeHandle handle_;
};

// What a child's standard stream is connected to. `file`: the path in the Command's matching *_file field,
// opened for reading (standard input) or created when missing and appended to (the outputs).
enum class Stdio { inherit, pipe, null, file };

struct Command {
    std::string program;                                  // absolute path, UTF-8
    std::vector<std::string> arguments;                   // each passed as one argument, no shell
    std::vector<std::pair<std::string, std::string>> env; // set over the inherited environment, in order
    std::vector<std::string> unset;                       // removed from the inherited environment first
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    std::string stdin_file; // UTF-8 paths, used only with Stdio::file
    std::string stdout_file;
    std::string stderr_file;
    // Starts the child as the leader of a process group of its own (POSIX: its own process group; Windows:
    // CREATE_NEW_PROCESS_GROUP). A Ctrl+C typed at the terminal then reaches only this process, not the
    // child; on Windows, terminate() needs it, since a console control event can only be aimed at a group.
    bool own_process_group = false;
    // Keeps the child and every process below it together, those started later and those that leave its
    // session or process group included, so that Child::hold() and Child::keep_on_processor() reach them
    // all. Linux: a cgroup v2 of their own, made in this process's cgroup of the hierarchy that
    // /proc/self/mountinfo names, where the system lets this process make one (as root, or in a delegated
    // subtree), removed once nothing runs in it; else the processes below the child that /proc shows at
    // the moment of a hold. Windows: a job object of their own, nested in the job of every child (see
    // children::contain()), which every process they start joins before it runs.
    bool hold_as_a_whole = false;
};

// Exit code of a child; -1 when it ended without one (ended by a signal).
using ExitCode = std::int32_t;

// How a child ended: by exiting with a code, killed by force through its record or children::end_running()
// (the same on every platform), killed by a signal (POSIX), or by an unhandled exception (Windows, where the
// exit code is then the exception's NTSTATUS, such as 0xC0000005).
struct Ending {
    enum class Kind { exited, killed, signal, exception };
    Kind kind = Kind::exited;
    // The exit code; for `killed` the exit code the platform gives a child ended by force (none, so -1, on
    // POSIX; 1 on Windows); the signal's number; or the exception's code.
    std::int32_t code = 0;

    // The exit code callers see: the code itself, or -1 for a signal, which leaves none.
    ExitCode exit_code() const noexcept { return kind == Kind::signal ? -1 : code; }
    // True when the child did not end by exiting.
    bool abnormal() const noexcept { return kind != Kind::exited; }
    // "exited with code 3", "killed by force", "killed by signal 11 (SIGSEGV)", "ended by exception
    // 0xC0000005 (access violation)".
    std::string describe() const;

    bool operator==(const Ending &) const noexcept = default;

    // The end of a child that Child::kill() or children::end_running() ended by force.
    static Ending by_force() noexcept;

    // How an exit code reported by Windows reads: an exception for the NTSTATUS error codes, else an exit.
    static Ending from_windows_code(std::uint32_t code) noexcept;
};

struct Output {
    std::string out;
    std::string err;
    ExitCode exit_code = -1;
    Ending ending;
};

// Owner traits of a started process (a pid on POSIX, a process HANDLE on Windows): the empty state means "no
// process". Closing one hands the process over to the children's registry, which reaps it or ends it later
// (children::end_running()), and closes what the record held; it neither stops nor waits for the process.
struct ProcessTraits {
    using value_type = NativeHandle;
    static value_type invalid() noexcept { return base::NativeHandleTraits::invalid(); }
    static bool valid(value_type process) noexcept {
#ifdef _WIN32
        return base::NativeHandleTraits::valid(process);
#else
        return process > 0;
#endif
    }
    static void close(value_type process) noexcept;
};
using UniqueProcess = base::Unique<ProcessTraits>;

class Child;

// A child held still: it runs again when the Hold is let go (release() or its end). POSIX stops the child
// with SIGSTOP and waits until the system reports it stopped; Windows suspends the whole process
// (NtSuspendProcess). Only the child itself is held, not its own children, unless it was started with
// Command::hold_as_a_whole: then on Linux its cgroup is frozen (cgroup.freeze, until cgroup.events reports
// it frozen, or a second), or without one every process below it is stopped as well; on Windows every
// process of its job is suspended. The platform layer lets
// a held child go before anything asks it to end (terminate(), interrupt()), before it is ended by force
// (kill(), children::end_running()), so that a request to end never waits on a held process; the watchdog and
// the job end held children too. Never wait for, or write blocking to, a child that is held. Move-only.
class Hold {
  public:
    Hold() noexcept = default;
    Hold(Hold &&other) noexcept
        : id_(std::exchange(other.id_, 0)), processes_(std::exchange(other.processes_, 0)) {}
    Hold &operator=(Hold &&other) noexcept;
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    ~Hold() { release(); }

    // True while this Hold keeps its child still: false once released, when the child was let go by the
    // platform layer (see above), or when the child had ended before it could be held.
    bool held() const;

    // Lets the child run again; a child that has ended meanwhile is no error. Idempotent.
    void release() noexcept;

    // How many processes it held when it took hold: the child, and those below it that it reached.
    std::size_t processes() const noexcept { return processes_; }

  private:
    friend class Child;
    Hold(std::uint32_t id, std::size_t processes) noexcept : id_(id), processes_(processes) {}
    std::uint32_t id_ = 0; // the held child's process id; 0 when this Hold holds nothing
    std::size_t processes_ = 0;
};

// A started child process with the parent's ends of its pipes. Releasing it closes the handles it still
// holds and neither stops nor waits for the process.
class Child {
  public:
    // Starts the command. Throws std::system_error with the OS's error text when it cannot be started, and
    // std::invalid_argument when a text cannot reach a child (a NUL byte; an environment name that is
    // empty or holds '=').
    static Child start(const Command &command);

    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    // The pipe ends that are still in the record; null when the stream was not piped or was taken.
    Pipe *stdin_pipe() noexcept { return in_.valid() ? &in_ : nullptr; }
    Pipe *stdout_pipe() noexcept { return out_.valid() ? &out_ : nullptr; }
    Pipe *stderr_pipe() noexcept { return err_.valid() ? &err_ : nullptr; }
    Pipe take_stdin() noexcept { return std::move(in_); }
    Pipe take_stdout() noexcept { return std::move(out_); }
    Pipe take_stderr() noexcept { return std::move(err_); }

    // Closes the input pipe, reads standard output and standard error together until both end (an absent
    // pipe counts as empty), then waits for the exit. Throws std::system_error.
    Output wait_with_output();

    // The exit code if the child has exited, without blocking; std::nullopt while it runs.
    std::optional<ExitCode> try_wait();

    // Waits for the child to end and returns its exit code.
    ExitCode wait();

    // Waits at most `limit` for the child to end: its exit code, or std::nullopt when it still runs.
    std::optional<ExitCode> wait_for(std::chrono::milliseconds limit);

    // Ends the child by force: its ending() is then Ending::by_force() (exit code 1 where the platform sets
    // one, -1 on POSIX), unless it had exited by itself before. A child that has already exited is no error.
    void kill();

    // Asks the child to end, which it may handle to finish its work cleanly: SIGTERM on POSIX; on Windows
    // CTRL_BREAK_EVENT to the child's process group, which a console program receives through its
    // SetConsoleCtrlHandler handler (the child must have been started with own_process_group, and it must
    // share this process's console; std::logic_error otherwise). Returns at once; wait for the end with
    // wait() or wait_for(). A child that has already exited is no error.
    void terminate();

    // Asks the child to stop as at a Ctrl+C: SIGINT on POSIX. Windows cannot aim a Ctrl+C at one process
    // group, so there this is the CTRL_BREAK_EVENT of terminate(), which console programs see as a
    // request to stop as well.
    void interrupt();

    // Holds the child still until the returned Hold lets it go (see Hold). A Hold that holds nothing when
    // the child has already ended. Throws std::logic_error when the child is held already, std::system_error
    // with the OS's error text when it cannot be held.
    [[nodiscard]] Hold hold();

    // Keeps the child on one processor (an index that allowed_processors() gives): every thread it has,
    // and so every thread and process those start, which inherit it; with Command::hold_as_a_whole every
    // process below it that hold() would reach as well. A child that has ended is no error.
    // Throws std::system_error with the OS's error text when the system refuses.
    void keep_on_processor(unsigned processor);

    // Whether the child runs, or, when it was started with Command::hold_as_a_whole, any process that
    // hold() would reach where the platform can tell (Linux with a cgroup, Windows): a launcher that has
    // ended may have left the product running. Throws std::system_error with the OS's error text.
    bool any_running();

    // The processors the child may run on (POSIX: those of its first thread), lowest first; empty once it
    // has ended. Throws std::system_error with the OS's error text when the system cannot say.
    std::vector<unsigned> processors();

    // How the child ended, once it has been reaped; std::nullopt before.
    std::optional<Ending> ending() const noexcept { return ending_; }

    std::uint32_t id() const noexcept;

  private:
    Child() = default;
    // True once the child's end is known; throws std::system_error when the record holds no process.
    bool ended() const;

    UniqueProcess process_;        // first in, last out: released after the pipes
    std::optional<Ending> ending_; // set once the child has been reaped
    bool own_group_ = false;
    Pipe in_;
    Pipe out_;
    Pipe err_;
};

// What tells pipe `pipe` from every other among the open files of all processes (on Linux its inode), to
// ask processes_holding() later, when the Pipe itself may be gone; 0 where the platform cannot tell.
std::uint64_t pipe_identity(const Pipe &pipe) noexcept;

// The processes other than this one that hold the pipe `pipe` (from pipe_identity()) open, each described as
// children::end_running() describes them; empty when there are none or the platform cannot tell (Windows).
std::vector<std::string> processes_holding(std::uint64_t pipe);

// The processors this process may run on, by index, lowest first (on Windows those of its processor group,
// at most 64). Throws std::system_error with the OS's error text when the system cannot say.
std::vector<unsigned> allowed_processors();

// Keeps the calling thread on one processor (an index that allowed_processors() gives) until its end, then
// lets it run where it could before. Only that thread: the process's other threads stay where they are
// (a process that the thread starts meanwhile inherits the setting on POSIX). Throws std::system_error with
// the OS's error text when the system refuses. Neither copied nor moved: it belongs to its thread.
class ThreadOnProcessor {
  public:
    explicit ThreadOnProcessor(unsigned processor);
    ~ThreadOnProcessor();
    ThreadOnProcessor(const ThreadOnProcessor &) = delete;
    ThreadOnProcessor &operator=(const ThreadOnProcessor &) = delete;

  private:
    std::vector<unsigned> before_; // the processors the thread could run on before
};

// The children of this process as a whole: every child started through Child::start is tracked until it
// has been reaped and its record released, so none can be forgotten.
namespace children {

// From now on, every child started through Child::start ends when this process ends, however it ends, and
// so does every process started by one of them: on Linux this process becomes a child subreaper, so that an
// orphaned descendant (a daemon that called setsid(), say) is handed to it rather than to init, and a small
// watchdog process, which leads the process group the children join, keeps track of the processes below this
// one and kills them when this process is gone (even after SIGKILL); on Windows they are put in a job object
// that kills every process in it when its last handle, held by this process, closes, and a crash of theirs
// raises no error dialog. Call it once, while this process runs one thread. Throws std::system_error with the
// OS's error text.
void contain();

// Ends by force every tracked child that still runs, also those whose records were released, and reaps
// them; then every other process below this one (their own children, daemons that left the process group
// or the session; on Windows every process in the job). Returns one description of each that was still
// running ("pid 4711 (vesk poll a listen)").
std::vector<std::string> end_running() noexcept;

// From now on Child::start refuses to start anything (std::system_error): the program is ending.
void refuse_new() noexcept;

} // namespace children

} // namespace platform
