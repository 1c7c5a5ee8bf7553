#pragma once
// Child processes: start a program by absolute path, talk to it through pipes, wait for or stop it.
// One interface; the backend (process_posix.cpp or process_win32.cpp) is chosen by the build.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

#ifdef _WIN32
using NativeHandle = void *; // HANDLE
#else
using NativeHandle = int; // file descriptor
#endif

// Owns one end of a pipe. Move-only; a moved-from or closed Pipe holds no handle.
class Pipe {
  public:
    Pipe() noexcept = default;
    explicit Pipe(NativeHandle handle) noexcept : handle_(handle) {}
    Pipe(Pipe &&other) noexcept : handle_(std::exchange(other.handle_, invalid_handle)) {}
    Pipe &operator=(Pipe &&other) noexcept;
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe() { close(); }

    bool valid() const noexcept { return handle_ != invalid_handle; }
    NativeHandle native() const noexcept { return handle_; }
    void close() noexcept;

    // Reads at most `size` bytes; returns 0 only at the end of the stream. Retries interrupted reads.
    // Throws std::system_error carrying the OS's error text.
    std::size_t read(char *data, std::size_t size);

    // Writes every byte of `data`, retrying interrupted writes. A write that accepts nothing, or a reader
    // that has gone away, is an error (std::system_error), never a signal that ends this process.
    void write_all(std::string_view data);

#ifdef _WIN32
    static inline const NativeHandle invalid_handle = reinterpret_cast<NativeHandle>(-1);
#else
    static constexpr NativeHandle invalid_handle = -1;
#endif

  private:
    NativeHandle handle_ = invalid_handle;
};

// What a child's standard stream is connected to.
enum class Stdio { inherit, pipe, null };

struct Command {
    std::string program;                                     // absolute path, UTF-8
    std::vector<std::string> arguments;                      // each passed as one argument, no shell
    std::vector<std::pair<std::string, std::string>> env;    // set over the inherited environment, in order
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
};

// Exit code of a child; -1 when it ended without one (ended by a signal).
using ExitCode = std::int32_t;

struct Output {
    std::string out;
    std::string err;
    ExitCode exit_code = -1;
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
    Pipe take_stdout() noexcept { return std::move(out_); }
    Pipe take_stderr() noexcept { return std::move(err_); }

    // Closes the input pipe, reads standard output and standard error together until both end (an absent
    // pipe counts as empty), then waits for the exit. Throws std::system_error.
    Output wait_with_output();

    // The exit code if the child has exited, without blocking; std::nullopt while it runs.
    std::optional<ExitCode> try_wait();

    // Waits for the child to end and returns its exit code.
    ExitCode wait();

    // Ends the child by force (exit code 1 where the platform sets one). A child that has already exited
    // is no error.
    void kill();

    std::uint32_t id() const noexcept;

  private:
    Child() = default;
    void release() noexcept;

    NativeHandle process_ = Pipe::invalid_handle; // pid on POSIX, process HANDLE on Windows
    std::optional<ExitCode> exit_code_;           // set once the child has been reaped
    Pipe in_;
    Pipe out_;
    Pipe err_;
};

} // namespace platform
