#pragma once
// Every service of the OS that the harness uses: output capture, flushing the standard streams, thread names,
// the log file, terminal detection, process preparation and interrupts. What both platforms share is in
// capture.cpp; each platform has one backend file (capture_posix.cpp, capture_win32.cpp) chosen by CMake.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace harness::sys {

// Holds back everything this process writes to its standard output and standard error, at the level of the
// OS's descriptors, from any thread, C stdio and iostreams included, until finish() or destruction.
// Move-only; the redirection is process-wide, so at most one may be active at a time.
class OutputCapture {
  public:
    // Flushes the C and C++ streams and redirects both standard streams into a new temporary file that
    // child processes do not inherit. Throws std::system_error naming the failed step.
    static OutputCapture start();

    OutputCapture(OutputCapture &&other) noexcept;
    OutputCapture &operator=(OutputCapture &&other) noexcept;
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    // Restores the standard streams if finish() was not called; never throws.
    ~OutputCapture();

    // How much of what was held back finish() returns, whatever the amount: the first and the last bytes.
    static constexpr std::size_t kept_head_size = 16 * 1024;
    static constexpr std::size_t kept_tail_size = 32 * 1024;

    // Flushes, restores the standard streams and returns the text held back: all of it, or its first
    // kept_head_size and last kept_tail_size bytes with "[... N bytes cut ...]" between them; ill-formed
    // UTF-8 replaced. Throws std::system_error.
    std::string finish();

    // The backend's record of an active capture (capture_backend.hpp).
    struct State;

  private:
    explicit OutputCapture(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// Flushes the C and C++ standard streams, so that what was written before a switch of the standard
// descriptors, or before the process ends, lands where it was meant to. Never throws.
void flush_streams() noexcept;

// Names the calling thread `name` for debuggers and process listings, shortened to what the OS accepts.
void name_current_thread(std::string_view name) noexcept;

// The calling thread's OS name, empty when the OS cannot tell.
std::string current_thread_name();

// Opens `path` for writing, created or emptied, in a stream that child processes do not inherit. Throws
// std::system_error carrying the OS's reason.
std::FILE *open_for_writing(const std::string &path);

// True when the process's standard output is a terminal.
bool stdout_is_terminal() noexcept;

// Prepares the process for the harness: writes to a closed pipe must fail with an error, not end it.
void prepare_process();

// An interrupt of the whole program: a signal on POSIX, a console control event on Windows.
struct Interrupt {
    int code = 0; // the signal's number on POSIX; on Windows the exit status it ends the program with
    std::string_view name; // "SIGINT", "SIGTERM", "SIGHUP"; "Ctrl+C", "Ctrl+Break", "console close"
};

// Takes over the interrupts (POSIX: SIGINT, SIGTERM and SIGHUP; Windows: Ctrl+C, Ctrl+Break and the closing
// of the console) for the rest of the process's life. The first calls `on_interrupt` on a thread of the
// harness's own, after which the program is expected to end through end_by_interrupt(); a second one calls
// `on_interrupt` too, for a last clean-up that must be quick, and then ends the program at once, as
// end_by_interrupt() does. Call it while the process runs one thread, so that every
// thread started later inherits the arrangement. Throws std::system_error.
void watch_interrupts(void (*on_interrupt)(Interrupt interrupt));

// Ends the program the way `interrupt` would have ended it: on POSIX by that signal, with its default
// action, so that the caller sees it; on Windows with the interrupt's exit status. Flush first.
[[noreturn]] void end_by_interrupt(Interrupt interrupt) noexcept;

} // namespace harness::sys
