// The child that the platform tests start, one program for every platform. It reads its whole command line
// into actions first, and refuses it before doing anything when an action is unknown, missing on this
// platform, or lacks a good number; then it runs the actions left to right.
//
// args and env write items, each ended by a NUL byte, so that empty items and line breaks survive; every
// other report is one line ended by a line feed.
//   args ...      writes every later argument as an item, and stops
//   env           writes every entry of its environment (NAME=value) as an item, in order
//   pid           writes its own process id
//   count         reads standard input to its end, then writes the number of bytes
//   echo          copies standard input to standard output as it arrives, until its end
//   hold          reads standard input to its end, writing nothing
//   processors    writes the processors it may run on ("0 1") for each piece of input, until its end
//   out N, err N  writes N bytes of 'o' to standard output, or of 'e' to standard error
//   sleep MS      sleeps MS milliseconds
//   await-stop    writes "ready" once its handler is in place, waits for a request to stop, then writes the
//                 request's number: SIGTERM or SIGINT on POSIX, a console control event on Windows
//   exit C        exits with code C, a signed 32-bit number (POSIX passes on its low byte)
// POSIX only:
//   ppid          writes its parent's process id
//   fds           writes the numbers of its open descriptors, separated by spaces
//   sigpipe       writes "default", "ignored" or "caught" for SIGPIPE, then " blocked" or " unblocked"
//   signal S      raises signal S
// Without arguments it writes "no arguments". On Windows every start first checks that
// base::program_arguments splits the command line as the C runtime split it for wmain. Its own failures
// exit with a code of probe_codes.hpp and a message on standard error.

#include "base/error.hpp"
#include "base/process_entry.hpp"
#include "probe_codes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "base/windows.hpp"

#include <atomic>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

extern char **environ;
#endif

namespace {

[[noreturn]] void fail(int code, const std::string &message) {
    std::fflush(stdout);
    std::fprintf(stderr, "probe: %s\n", message.c_str());
    std::fflush(stderr);
    std::exit(code);
}

void put(std::FILE *stream, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        fail(probe::write_failed,
             stream == stdout ? "cannot write standard output" : "cannot write standard error");
}

void flush_outputs() {
    if (std::fflush(stdout) != 0 || std::fflush(stderr) != 0)
        fail(probe::write_failed, "cannot flush standard output or standard error");
}

void put_item(std::string_view item) {
    put(stdout, item);
    put(stdout, std::string_view("\0", 1));
}

void put_line(std::string_view line) {
    put(stdout, line);
    put(stdout, "\n");
}

// One action of the command line with what it was given.
struct Step {
    void (*run)(const Step &step) = nullptr;
    std::int64_t number = 0;           // for the actions that take one
    std::span<const std::string> rest; // for args: every later argument
};

// An action by name; a number after it must lie within [min, max].
struct Action {
    std::string_view name;
    void (*run)(const Step &step);
    bool takes_number = false;
    std::int64_t min = 0;
    std::int64_t max = 0;
};

// ---- What each platform does its own way ----

#ifdef _WIN32

void prepare_streams() {
    // Bytes pass as they are, a line feed without a carriage return before it. Standard input is read
    // with ReadFile, past the C runtime.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// Reads what standard input has, at most `size` bytes; 0 only at its end.
std::size_t read_input(char *data, std::size_t size) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr)
        return 0; // started without a standard input at all
    if (input == INVALID_HANDLE_VALUE)
        base::win32::throw_last_error("cannot get standard input");
    DWORD got = 0;
    if (!::ReadFile(input, data, static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)), &got, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        base::win32::throw_last_error("cannot read standard input");
    }
    return got;
}

std::uint64_t own_id() {
    return ::GetCurrentProcessId();
}

std::vector<std::string> environment() {
    struct FreeBlock {
        void operator()(wchar_t *block) const noexcept { ::FreeEnvironmentStringsW(block); }
    };
    const std::unique_ptr<wchar_t, FreeBlock> block(::GetEnvironmentStringsW());
    if (!block)
        base::win32::throw_last_error("cannot read the environment block");
    std::vector<std::string> entries;
    for (const wchar_t *entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1)
        entries.push_back(base::win32::narrow(entry));
    return entries;
}

HANDLE stop_event = nullptr;
std::atomic<DWORD> stop_type{0};

// Runs on a thread that the system starts for the event.
BOOL WINAPI note_stop(DWORD type) noexcept {
    stop_type = type;
    ::SetEvent(stop_event);
    return TRUE;
}

void await_stop(const Step &) {
    const base::win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid())
        base::win32::throw_last_error("cannot create an event");
    stop_event = event.get();
    if (!::SetConsoleCtrlHandler(note_stop, TRUE))
        base::win32::throw_last_error("cannot set a console control handler");
    put_line("ready");
    flush_outputs();
    if (::WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0)
        base::win32::throw_last_error("cannot wait for a console control event");
    ::SetConsoleCtrlHandler(note_stop, FALSE);
    put_line(std::to_string(stop_type.load()));
}

const std::array<Action, 0> platform_actions{};
constexpr std::array<std::string_view, 4> elsewhere_actions = {"ppid", "fds", "sigpipe", "signal"};

#else

void prepare_streams() {}

std::size_t read_input(char *data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, data, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            base::throw_last_errno("cannot read standard input");
    }
}

std::uint64_t own_id() {
    return static_cast<std::uint64_t>(::getpid());
}

std::vector<std::string> environment() {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_stop(int number) {
    stop_signal = number;
}

// The stop signals stay blocked except inside sigsuspend, so one that arrives after "ready" is never missed.
void await_stop(const Step &) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigset_t waiting;
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &stops, &waiting); error != 0)
        base::throw_errno(error, "cannot block SIGTERM and SIGINT");
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0)
        base::throw_last_errno("cannot handle SIGTERM and SIGINT");
    put_line("ready");
    flush_outputs();
    while (stop_signal == 0)
        ::sigsuspend(&waiting);
    put_line(std::to_string(stop_signal));
}

void parent_id(const Step &) {
    put_line(std::to_string(::getppid()));
}

void descriptors(const Step &) {
    struct CloseFolder {
        void operator()(DIR *folder) const noexcept { ::closedir(folder); }
    };
    const std::unique_ptr<DIR, CloseFolder> folder(::opendir("/proc/self/fd"));
    if (!folder)
        base::throw_last_errno("cannot open /proc/self/fd");
    std::vector<int> fds;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(folder.get());
        if (entry == nullptr)
            break;
        const std::string_view name = entry->d_name;
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() &&
            fd != ::dirfd(folder.get()))
            fds.push_back(fd);
    }
    if (errno != 0)
        base::throw_last_errno("cannot read /proc/self/fd");
    std::sort(fds.begin(), fds.end());
    std::string listing;
    for (const int fd : fds)
        listing += (listing.empty() ? "" : " ") + std::to_string(fd);
    put_line(listing);
}

void sigpipe_state(const Step &) {
    struct sigaction action {};
    if (::sigaction(SIGPIPE, nullptr, &action) != 0)
        base::throw_last_errno("cannot read SIGPIPE's action");
    sigset_t mask;
    sigemptyset(&mask);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, nullptr, &mask); error != 0)
        base::throw_errno(error, "cannot read the signal mask");
    std::string state = action.sa_handler == SIG_IGN   ? "ignored"
                        : action.sa_handler == SIG_DFL ? "default"
                                                       : "caught";
    state += sigismember(&mask, SIGPIPE) == 1 ? " blocked" : " unblocked";
    put_line(state);
}

void raise_signal(const Step &step) {
    if (std::raise(static_cast<int>(step.number)) != 0)
        base::throw_last_errno("cannot raise signal " + std::to_string(step.number));
}

const std::array<Action, 4> platform_actions{{
    {.name = "ppid", .run = parent_id},
    {.name = "fds", .run = descriptors},
    {.name = "sigpipe", .run = sigpipe_state},
    {.name = "signal", .run = raise_signal, .takes_number = true, .min = 1, .max = 64},
}};
constexpr std::array<std::string_view, 0> elsewhere_actions{};

#endif

// ---- The actions every platform has ----

constexpr std::int64_t any_count = std::numeric_limits<std::int64_t>::max();

void write_arguments(const Step &step) {
    for (const std::string &argument : step.rest)
        put_item(argument);
}

void environment_entries(const Step &) {
    for (const std::string &entry : environment())
        put_item(entry);
}

void process_id(const Step &) {
    put_line(std::to_string(own_id()));
}

void count(const Step &) {
    std::array<char, 65536> buffer;
    std::uint64_t total = 0;
    for (std::size_t got; (got = read_input(buffer.data(), buffer.size())) > 0;)
        total += got;
    put_line(std::to_string(total));
}

void echo(const Step &) {
    std::array<char, 4096> buffer;
    for (std::size_t got; (got = read_input(buffer.data(), buffer.size())) > 0;) {
        put(stdout, std::string_view(buffer.data(), got));
        flush_outputs();
    }
}

// Writes the processors it may run on, lowest first and separated by spaces, on a line of its own for each
// piece of input that arrives, until its end.
void processors(const Step &) {
    std::string line;
#ifdef _WIN32
    DWORD_PTR mask = 0;
    DWORD_PTR system_mask = 0;
#else
    cpu_set_t set;
#endif
    std::array<char, 4096> buffer;
    while (read_input(buffer.data(), buffer.size()) > 0) {
        line.clear();
#ifdef _WIN32
        if (!::GetProcessAffinityMask(::GetCurrentProcess(), &mask, &system_mask))
            fail(probe::system_failed, "GetProcessAffinityMask failed: " + std::to_string(::GetLastError()));
        for (unsigned processor = 0; processor < std::numeric_limits<DWORD_PTR>::digits; ++processor) {
            if ((mask >> processor) & 1U)
                line += (line.empty() ? "" : " ") + std::to_string(processor);
        }
#else
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == -1)
            fail(probe::system_failed, "sched_getaffinity failed: " + std::to_string(errno));
        for (unsigned processor = 0; processor < CPU_SETSIZE; ++processor) {
            if (CPU_ISSET(processor, &set))
                line += (line.empty() ? "" : " ") + std::to_string(processor);
        }
#endif
        put(stdout, line + "\n");
        flush_outputs();
    }
}

void hold(const Step &) {
    std::array<char, 4096> buffer;
    while (read_input(buffer.data(), buffer.size()) > 0) {
    }
}

void fill(std::FILE *stream, char byte, std::int64_t count) {
    const std::string block(65536, byte);
    for (auto left = static_cast<std::uint64_t>(count); left > 0;) {
        const std::size_t now = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        put(stream, std::string_view(block).substr(0, now));
        left -= now;
    }
}

void out(const Step &step) {
    fill(stdout, 'o', step.number);
}

void err(const Step &step) {
    fill(stderr, 'e', step.number);
}

void sleep_ms(const Step &step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step.number));
}

void exit_with(const Step &step) {
    flush_outputs();
    std::exit(static_cast<int>(step.number));
}

const std::array<Action, 11> common_actions{{
    {.name = "env", .run = environment_entries},
    {.name = "pid", .run = process_id},
    {.name = "count", .run = count},
    {.name = "echo", .run = echo},
    {.name = "hold", .run = hold},
    {.name = "processors", .run = processors},
    {.name = "out", .run = out, .takes_number = true, .max = any_count},
    {.name = "err", .run = err, .takes_number = true, .max = any_count},
    {.name = "sleep", .run = sleep_ms, .takes_number = true, .max = 24 * 60 * 60 * 1000},
    {.name = "await-stop", .run = await_stop},
    {.name = "exit",
     .run = exit_with,
     .takes_number = true,
     .min = std::numeric_limits<std::int32_t>::min(),
     .max = std::numeric_limits<std::int32_t>::max()},
}};

const Action *find_action(std::string_view name) {
    for (const std::span<const Action> table :
         {std::span<const Action>(common_actions), std::span<const Action>(platform_actions)}) {
        for (const Action &action : table) {
            if (action.name == name)
                return &action;
        }
    }
    return nullptr;
}

// The steps of `words`, the arguments after the program's name; refuses the whole line at its first fault.
std::vector<Step> parse(std::span<const std::string> words) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &name = words[i];
        if (name == "args") {
            steps.push_back({.run = write_arguments, .rest = words.subspan(i + 1)});
            break;
        }
        const Action *action = find_action(name);
        if (action == nullptr) {
            if (std::find(elsewhere_actions.begin(), elsewhere_actions.end(), name) !=
                elsewhere_actions.end())
                fail(probe::bad_command, "action '" + name + "' is not available on this platform");
            fail(probe::bad_command, "unknown action '" + name + "'");
        }
        Step step;
        step.run = action->run;
        if (action->takes_number) {
            const std::string range = std::to_string(action->min) + " to " + std::to_string(action->max);
            if (++i == words.size())
                fail(probe::bad_command, "action '" + name + "' needs a number from " + range + " after it");
            const std::string &text = words[i];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), step.number);
            if (error != std::errc() || end != text.data() + text.size() || step.number < action->min ||
                step.number > action->max) {
                fail(probe::bad_command,
                     "action '" + name + "' needs a number from " + range + ", not '" + text + "'");
            }
        }
        steps.push_back(step);
    }
    return steps;
}

int run(const std::vector<std::string> &arguments) {
    prepare_streams();
    if (arguments.size() <= 1) {
        put_line("no arguments");
        flush_outputs();
        return 0;
    }
    const std::vector<Step> steps = parse(std::span(arguments).subspan(1));
    try {
        for (const Step &step : steps) {
            step.run(step);
            flush_outputs();
        }
    } catch (const std::system_error &error) {
        fail(probe::system_failed, error.what());
    }
    return 0;
}

} // namespace

#ifdef _WIN32

// wmain, so that the C runtime splits the command line, and base::program_arguments can be checked
// against it on every start.
int wmain(int argc, wchar_t **argv) {
    const std::vector<std::string> ours = base::program_arguments(0, nullptr);
    if (ours.size() != static_cast<std::size_t>(argc)) {
        fail(probe::split_disagrees, "base::program_arguments found " + std::to_string(ours.size()) +
                                         " arguments, the C runtime " + std::to_string(argc));
    }
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const std::string theirs = base::win32::narrow(argv[i]);
        if (ours[i] != theirs) {
            fail(probe::split_disagrees, "argument " + std::to_string(i) +
                                             ": base::program_arguments gave [" + ours[i] +
                                             "], the C runtime [" + theirs + "]");
        }
    }
    return run(ours);
}

#else

int main(int argc, char **argv) {
    return run(base::program_arguments(argc, argv));
}

#endif
