// platform::Child against a real child (the probe), on every platform: arguments, environment, standard
// streams, outputs drained together, exit codes, waiting, stopping, and start failures with the OS's text.
// What only one OS has is tested beside its backend: process_posix_test.cpp here, and
// selftest/platform_win32/process_win32_test.cpp.

#include "base/path.hpp"
#include "platform/line_reader.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "probe.hpp"
#include "selftest/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "base/windows.hpp"
#else
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#endif

namespace platform {
// How gtest shows an Ending in a failed check.
void PrintTo(const Ending &ending, std::ostream *out) {
    *out << ending.describe();
}
} // namespace platform

namespace {

using namespace std::string_literals;
using host::ScopedVariable;
using platform::Child;
using platform::Command;
using platform::Stdio;

// ---- What the two OSes do differently, in one place ----

#ifdef _WIN32

namespace os {

// What the probe's await-stop reports for terminate() and interrupt(): both send CTRL_BREAK_EVENT, since
// Windows cannot aim a Ctrl+C at one process group.
constexpr int terminate_request = CTRL_BREAK_EVENT;
constexpr int interrupt_request = CTRL_BREAK_EVENT;
// A program or a stream's file that is not there: no such file, or no such folder on its way.
const std::vector<int> missing_file = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND};
// A write to a pipe whose reader has gone: the pipe is being closed, or already is.
const std::vector<int> reader_gone = {ERROR_NO_DATA, ERROR_BROKEN_PIPE};

// A child's exit code arrives whole: a signed 32-bit number.
platform::ExitCode reported(platform::ExitCode code) {
    return code;
}

std::string error_text(int code) {
    return base::win32::describe_error(static_cast<DWORD>(code));
}

const std::error_category &error_category() {
    return base::win32::windows_category();
}

// Waits until the child has exited, leaving its record to learn of it.
bool await_exit_unreaped(const Child &child) {
    const base::win32::UniqueHandle watcher(::OpenProcess(SYNCHRONIZE, FALSE, child.id()));
    return watcher.valid() && ::WaitForSingleObject(watcher.get(), INFINITE) == WAIT_OBJECT_0;
}

} // namespace os

#else

namespace os {

constexpr int terminate_request = SIGTERM;
constexpr int interrupt_request = SIGINT;
const std::vector<int> missing_file = {ENOENT};
const std::vector<int> reader_gone = {EPIPE};

// The exit status holds the low byte of the code the child passed to exit().
platform::ExitCode reported(platform::ExitCode code) {
    return code & 0xFF;
}

std::string error_text(int code) {
    return std::system_category().message(code);
}

const std::error_category &error_category() {
    return std::system_category();
}

// Waits until the child has exited without reaping it, so its pid stays the record's.
bool await_exit_unreaped(const Child &child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOWAIT) == 0;
}

} // namespace os

#endif

// ---- Helpers ----

// `error` is an OS error of the OS's own category whose code is one of `codes` (any code when there are
// none), and its message names `subject` and carries the OS's own text for the code.
void expect_os_error(const std::system_error &error, const std::vector<int> &codes,
                     const std::string &subject) {
    const std::string message = error.what();
    EXPECT_EQ(error.code().category(), os::error_category()) << message;
    EXPECT_EQ(error.code().message(), os::error_text(error.code().value())) << message;
    if (!codes.empty()) {
        EXPECT_NE(std::find(codes.begin(), codes.end(), error.code().value()), codes.end()) << message;
    }
    EXPECT_NE(message.find(subject), std::string::npos) << message;
    EXPECT_NE(message.find(os::error_text(error.code().value())), std::string::npos) << message;
    EXPECT_EQ(message.find("Unknown error"), std::string::npos) << message;
}

// ---- Arguments and environment ----

TEST(Child, ArgumentsArriveIntact) {
    // Each must come back as it went, through the C runtime's splitting of one command line on Windows:
    // white space, quotes and backslashes in every arrangement that splitting treats specially.
    const std::vector<std::string> arguments = {
        "plain",
        "with space",
        "",
        "double \"quotes\"",
        "it's",
        R"(back\slash\)",
        "tab\there",
        "line\nbreak",
        "vertical\vtab",
        "$HOME * ; | &",
        "\"",
        "ends with backslash\\",
        "ends\\with\\two\\\\",
        "C:\\Program Files\\dir\\",
        "back\\\"quote",
        "two\\\\\"quotes\\\\\"",
        "\\\\server\\share",
        "\\\"",
        "\"\"",
        "{\"json\": [1, \"two\"]}",
        "\xC3\xBCnic\xC3\xB6"
        "de",
        "ünïcødé 日本語 \xF0\x9F\x98\x80",
        "",
        " ",
        "\\",
        "",
    };
    std::vector<std::string> command_line = {"args"};
    command_line.insert(command_line.end(), arguments.begin(), arguments.end());
    const platform::Output output = probe::run(probe::command(command_line));
    ASSERT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(probe::items(output.out), arguments);

    // Each on its own too: a quoting fault can hide behind a neighbour's.
    for (const std::string &argument : arguments) {
        const platform::Output alone = probe::run(probe::command({"args", argument}));
        EXPECT_EQ(alone.exit_code, 0) << alone.err;
        EXPECT_EQ(probe::items(alone.out), std::vector<std::string>{argument})
            << "argument [" << argument << "]";
    }
    EXPECT_TRUE(probe::items(probe::run(probe::command({"args"})).out).empty());
}

TEST(Child, StartsWithNoArguments) {
    const platform::Output output = probe::run(probe::command({}));
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(output.out, "no arguments\n");
}

TEST(Child, EnvironmentIsInheritedWithSettingsOverItInOrder) {
    // Names keep their case: Windows compares them without regard to it, but passes them on as given.
    const ScopedVariable inherited("Relay_Probe_Inherited", "kept = as is, spaces too");
    const ScopedVariable kov_home("KOV_HOME", "/parent/.kov");
    const ScopedVariable removed("RELAY_PROBE_REMOVED", "gone");
    Command command = probe::command({"env"});
    command.unset = {"RELAY_PROBE_REMOVED", "RELAY_PROBE_TWICE"};
    command.env = {{"KOV_HOME", "/sandbox/.kov"},
                   {"RELAY_PROBE_TWICE", "first"},
                   {"Relay_Probe_Empty", ""},
                   {"Relay_Probe_Unicode", "ünïcødé 日本語"},
                   {"RELAY_PROBE_TWICE", "second=value"}};
    const platform::Output output = probe::run(command);
    ASSERT_EQ(output.exit_code, 0) << output.err;

    std::multimap<std::string, std::string> seen;
    for (const std::string &entry : probe::items(output.out)) {
        // Windows keeps a drive's current folder in entries named like "=C:", whose '=' is part of the name.
        const std::size_t equals = entry.find('=', 1);
        ASSERT_NE(equals, std::string::npos) << entry;
        seen.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    const std::map<std::string, std::string> expected = {
        {"Relay_Probe_Inherited", "kept = as is, spaces too"},
        {"KOV_HOME", "/sandbox/.kov"},
        {"RELAY_PROBE_TWICE", "second=value"},
        {"Relay_Probe_Empty", ""},
        {"Relay_Probe_Unicode", "ünïcødé 日本語"},
    };
    for (const auto &[name, value] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(seen.count(name), 1u);
        EXPECT_EQ(seen.find(name)->second, value);
    }
    EXPECT_EQ(seen.count("RELAY_PROBE_REMOVED"), 0u);
}

TEST(Child, TextThatCannotReachAChildIsRefusedBeforeAnythingStarts) {
    struct Case {
        std::string what;
        Command command;
    };
    std::vector<Case> cases;
    cases.push_back({"a NUL inside an argument", probe::command({"args", "nul\0inside"s})});
    cases.push_back({"a NUL inside a variable's value", probe::command({"env"})});
    cases.back().command.env = {{"RELAY_PROBE_NUL", "nul\0inside"s}};
    cases.push_back({"a variable name with '='", probe::command({"env"})});
    cases.back().command.env = {{"A=B", "x"}};
    cases.push_back({"an empty variable name", probe::command({"env"})});
    cases.back().command.env = {{"", "x"}};
    for (const Case &row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_THROW(Child::start(row.command), std::invalid_argument);
    }
}

// ---- Standard streams ----

TEST(Child, InputPipeCarriesEveryByteAndEndsWhenClosed) {
    Child echoing = Child::start(probe::command({"echo"}, Stdio::pipe));
    ASSERT_NE(echoing.stdin_pipe(), nullptr);
    // Every byte value, in more than a pipe buffer (a few KiB on Windows), so the input is written while
    // the echo is read.
    std::string data = "line one\n\0binary\xFF\r\n"s;
    for (int i = 0; i < 256 * 1024; ++i)
        data += static_cast<char>(i % 256);
    std::future<void> writing =
        std::async(std::launch::async, [input = echoing.take_stdin(), &data]() mutable {
            input.write_all(data);
            input.close();
        });
    const platform::Output echoed = echoing.wait_with_output();
    writing.get();
    EXPECT_EQ(echoed.exit_code, 0) << echoed.err;
    EXPECT_EQ(echoed.out, data);

    Child counting = Child::start(probe::command({"count"}, Stdio::pipe));
    const std::string input(3 * 1024 * 1024 + 17, 'i');
    counting.stdin_pipe()->write_all(input);
    const platform::Output counted = counting.wait_with_output();
    EXPECT_EQ(counted.exit_code, 0) << counted.err;
    EXPECT_EQ(counted.out, std::to_string(input.size()) + "\n");
}

TEST(Child, StreamsNotPipedAreAbsentFromTheRecord) {
    struct Case {
        Stdio in;
        Stdio out;
        Stdio err;
        std::vector<std::string> arguments;
        std::string expected_out;
        std::string expected_err;
    };
    const std::vector<Case> cases = {
        // Input from the null device ends at once.
        {Stdio::null, Stdio::pipe, Stdio::pipe, {"count"}, "0\n", ""},
        // The null device takes any amount of output.
        {Stdio::null, Stdio::null, Stdio::pipe, {"out", "100000", "err", "3"}, "", "eee"},
        {Stdio::pipe, Stdio::null, Stdio::null, {"err", "10", "out", "10"}, "", ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        Command command = probe::command(row.arguments, row.in);
        command.stdout_mode = row.out;
        command.stderr_mode = row.err;
        Child child = Child::start(command);
        EXPECT_EQ(child.stdin_pipe() != nullptr, row.in == Stdio::pipe);
        EXPECT_EQ(child.stdout_pipe() != nullptr, row.out == Stdio::pipe);
        EXPECT_EQ(child.stderr_pipe() != nullptr, row.err == Stdio::pipe);
        const platform::Output output = child.wait_with_output();
        EXPECT_EQ(output.exit_code, 0) << output.err;
        EXPECT_EQ(output.out, row.expected_out);
        EXPECT_EQ(output.err, row.expected_err);
    }
}

TEST(Child, DrainsBothOutputsTogether) {
    // Whichever stream the child fills while the other waits, a reader that takes one to its end first
    // blocks forever.
    constexpr std::size_t large = 16u << 20;
    struct Case {
        std::vector<std::string> arguments;
        std::size_t out;
        std::size_t err;
    };
    const std::vector<Case> cases = {
        {{"out", "5", "err", std::to_string(large)}, 5, large},
        {{"out", std::to_string(large), "err", "5"}, large, 5},
        {{"err", std::to_string(large), "out", "5"}, 5, large},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        const platform::Output output = probe::run(probe::command(row.arguments));
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_EQ(output.out.size(), row.out);
        EXPECT_EQ(output.err.size(), row.err);
        EXPECT_EQ(output.out.find_first_not_of('o'), std::string::npos);
        EXPECT_EQ(output.err.find_first_not_of('e'), std::string::npos);
    }
}

TEST(Child, StreamsGoToAndComeFromFiles) {
    const platform::TempDir folder = platform::TempDir::create();
    const std::filesystem::path log = folder.path() / u8"child é 日本.err";
    Command command = probe::command({"err", "300", "out", "5"});
    command.stderr_mode = Stdio::file;
    command.stderr_file = base::utf8_of(log);
    for (int run = 1; run <= 2; ++run) {
        const platform::Output output = probe::run(command);
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_EQ(output.out, "ooooo");
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(std::filesystem::file_size(log), static_cast<std::uintmax_t>(300 * run)) << "not appended";
    }

    Command reads_file = probe::command({"count"}, Stdio::file);
    reads_file.stdin_file = base::utf8_of(log);
    EXPECT_EQ(probe::run(reads_file).out, "600\n");

    command.stderr_file = base::utf8_of(folder.path() / "missing" / "child.err");
    try {
        Child::start(command);
        FAIL() << "a file in a missing folder was opened";
    } catch (const std::system_error &error) {
        expect_os_error(error, os::missing_file, command.stderr_file);
    }
}

TEST(Child, AvailableCountsWhatWaitsUnread) {
    Child child = Child::start(probe::command({"out", "1234"}));
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stdout_pipe()->available(), 1234u);
    char byte = 0;
    ASSERT_EQ(child.stdout_pipe()->read(&byte, 1), 1u);
    EXPECT_EQ(child.stdout_pipe()->available(), 1233u);
}

TEST(Child, WritingToAnExitedChildIsAnError) {
    // A short write, and one of more than a pipe buffer, which cannot just land in the buffer.
    for (const std::string &data : {"too late"s, std::string(1024 * 1024, 'x')}) {
        SCOPED_TRACE(std::to_string(data.size()) + " bytes");
        Child child = Child::start(probe::command({"exit", "0"}, Stdio::pipe));
        ASSERT_EQ(child.wait(), 0);
        try {
            child.stdin_pipe()->write_all(data);
            FAIL() << "a write to a pipe without a reader succeeded";
        } catch (const std::system_error &error) {
            expect_os_error(error, os::reader_gone, "pipe");
        }
    }
}

TEST(Child, ConcurrentStartsDoNotLeakPipesIntoEachOther) {
    // One thread keeps starting children that live until their input ends; the other starts short ones
    // and reads each one's output to its end. A short child's output end leaked into a long-lived child
    // would keep that pipe open and the reader blocked until the long-lived children end.
    constexpr int rounds = 12;
    std::vector<Child> holders;
    std::promise<void> holders_started;
    std::thread starter([&holders, &holders_started] {
        for (int i = 0; i < rounds; ++i)
            holders.push_back(Child::start(probe::command({"hold"}, Stdio::pipe)));
        holders_started.set_value();
    });
    std::future<int> short_runs = std::async(std::launch::async, [] {
        int finished = 0;
        for (int i = 0; i < rounds; ++i) {
            if (probe::run(probe::command({"pid"}, Stdio::pipe)).exit_code == 0)
                ++finished;
        }
        return finished;
    });
    // Only a deadlock breaker, not a speed check: if the reader is stuck, ending the holders frees it.
    const bool finished_while_holders_ran =
        short_runs.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    holders_started.get_future().wait();
    starter.join();
    for (Child &holder : holders)
        holder.stdin_pipe()->close();
    EXPECT_TRUE(finished_while_holders_ran) << "a short child's output never ended while other children ran";
    EXPECT_EQ(short_runs.get(), rounds);
    for (Child &holder : holders)
        EXPECT_EQ(holder.wait(), 0);
}

// ---- Identity, exit codes, waiting and stopping ----

TEST(Child, IdIsTheChildsProcessId) {
    Child child = Child::start(probe::command({"pid"}));
    const std::uint32_t id = child.id();
    const platform::Output output = child.wait_with_output();
    EXPECT_EQ(output.out, std::to_string(id) + "\n");
}

TEST(Child, ExitCodes) {
    for (const platform::ExitCode code : {0, 3, 255, 256, 259, -2, -1073741819}) {
        SCOPED_TRACE("exit " + std::to_string(code));
        Child child = Child::start(probe::command({"exit", std::to_string(code)}));
        const platform::ExitCode expected = os::reported(code);
        EXPECT_EQ(child.wait_with_output().exit_code, expected);
        EXPECT_EQ(child.try_wait(), expected) << "a reaped child keeps its exit code";
        EXPECT_EQ(child.wait(), expected);
    }
}

TEST(Child, WaitForGivesUpWhileTheChildRunsAndReportsItsEnd) {
    Child child = Child::start(probe::command({"hold"}, Stdio::pipe));
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), std::nullopt);
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(20)), std::nullopt);
    child.stdin_pipe()->close();
    EXPECT_EQ(child.wait_for(std::chrono::minutes(1)), 0);
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), 0);
}

TEST(Child, KillEndsARunningChildAndKillingItAgainIsNoError) {
    Child child = Child::start(probe::command({"hold"}, Stdio::pipe));
    EXPECT_EQ(child.try_wait(), std::nullopt) << "the child waits for its input to end";
    EXPECT_EQ(child.ending(), std::nullopt) << "not before it has been reaped";
    child.kill();
    const platform::ExitCode code = child.wait();
    EXPECT_EQ(child.ending(), platform::Ending::by_force());
    EXPECT_EQ(code, platform::Ending::by_force().exit_code());
    EXPECT_EQ(child.try_wait(), code);
    EXPECT_NO_THROW(child.kill());
    EXPECT_EQ(child.wait(), code);
    EXPECT_EQ(child.ending(), platform::Ending::by_force());
}

TEST(Child, EndingSaysHowTheChildEnded) {
    // Forced ends, whoever forced them, read the same on every platform.
    Child killed = Child::start(probe::command({"hold"}, Stdio::pipe));
    killed.kill();
    EXPECT_EQ(killed.wait_with_output().ending, platform::Ending::by_force());
    EXPECT_EQ(killed.ending()->describe(), "killed by force");
    EXPECT_TRUE(killed.ending()->abnormal());

    Child exited = Child::start(probe::command({"exit", "3"}));
    EXPECT_EQ(exited.wait_with_output().ending, (platform::Ending{platform::Ending::Kind::exited, 3}));
    EXPECT_EQ(exited.ending()->describe(), "exited with code 3");
    EXPECT_FALSE(exited.ending()->abnormal());

    // What Windows reports: an exception's NTSTATUS, or a program's own exit code (-1 included).
    const struct {
        std::uint32_t code;
        std::string text;
        platform::ExitCode exit_code;
    } windows_codes[] = {
        {0xC0000005, "ended by exception 0xC0000005 (access violation)", -1073741819},
        {0xC00000FD, "ended by exception 0xC00000FD (stack overflow)", -1073741571},
        {0xC0001234, "ended by exception 0xC0001234", -1073737164},
        {0x80000003, "ended by exception 0x80000003 (breakpoint)", -2147483645},
        {0xFFFFFFFF, "exited with code -1", -1},
        {3, "exited with code 3", 3},
    };
    for (const auto &row : windows_codes) {
        const platform::Ending ending = platform::Ending::from_windows_code(row.code);
        EXPECT_EQ(ending.describe(), row.text);
        EXPECT_EQ(ending.exit_code(), row.exit_code) << row.text;
    }
}

// A record released while its child runs leaves the child to the registry, which ends it on request.
TEST(Child, EndRunningEndsTheChildrenThatReleasedRecordsLeftBehind) {
    platform::Pipe input;
    std::uint32_t id = 0;
    {
        Child child = Child::start(probe::command({"hold"}, Stdio::pipe));
        id = child.id();
        input = child.take_stdin(); // keeps the probe holding on after its record is gone
    }
    Child exited = Child::start(probe::command({"exit", "0"}));
    EXPECT_EQ(exited.wait(), 0);
    const std::vector<std::string> ended = platform::children::end_running();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_TRUE(ended[0].starts_with("pid " + std::to_string(id) + " (")) << ended[0];
    EXPECT_TRUE(ended[0].ends_with(" hold)")) << ended[0];
    EXPECT_TRUE(platform::children::end_running().empty()) << "it was reaped as well";
}

TEST(Child, ARecordLearnsThatEndRunningEndedItsChild) {
    Child child = Child::start(probe::command({"hold"}, Stdio::pipe));
    const std::vector<std::string> ended = platform::children::end_running();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_TRUE(ended[0].starts_with("pid " + std::to_string(child.id()) + " (")) << ended[0];
    EXPECT_EQ(child.wait_for(std::chrono::minutes(1)), platform::Ending::by_force().exit_code());
    EXPECT_EQ(child.ending(), platform::Ending::by_force());
}

TEST(Child, KillAfterExitIsNoError) {
    // Exited but not yet reaped through the record: the process is still the record's, and its exit code
    // survives the kill.
    Child unreaped = Child::start(probe::command({"exit", "7"}));
    ASSERT_TRUE(os::await_exit_unreaped(unreaped));
    EXPECT_NO_THROW(unreaped.kill());
    EXPECT_EQ(unreaped.wait(), 7);
    EXPECT_EQ(unreaped.ending(), (platform::Ending{platform::Ending::Kind::exited, 7}))
        << "it ended by itself before the kill";

    // Reaped: the record remembers the exit and never touches the process again.
    Child reaped = Child::start(probe::command({"exit", "9"}));
    EXPECT_EQ(reaped.wait(), 9);
    EXPECT_NO_THROW(reaped.kill());
    EXPECT_EQ(reaped.wait(), 9);
}

// The probe announces that its handler is in place, so the request cannot come too early. A held child is
// let go first: a stopped POSIX process leaves SIGTERM and SIGINT pending until it runs again.
TEST(Child, TerminateAndInterruptReachTheChildsHandler) {
    if (host::under_wine()) {
        GTEST_SKIP()
            << "Wine 8 cannot send a console control event to a process group: GenerateConsoleCtrlEvent "
               "fails with ERROR_INVALID_ACCESS without a console, ERROR_INVALID_HANDLE with one";
    }
    for (const bool held : {false, true})
        for (const auto &[request, expected] : {std::pair{&Child::terminate, os::terminate_request},
                                                std::pair{&Child::interrupt, os::interrupt_request}}) {
            SCOPED_TRACE(std::string(request == &Child::terminate ? "terminate" : "interrupt") +
                         (held ? " a held child" : ""));
            Command command = probe::command({"await-stop"});
            command.own_process_group = true;
            Child child = Child::start(command);
            platform::LineReader reader(child.take_stdout());
            std::string line;
            ASSERT_TRUE(reader.read_line(line));
            ASSERT_EQ(line, "ready\n");
            platform::Hold hold;
            if (held) {
                hold = child.hold();
                ASSERT_TRUE(host::process_held(child.id()));
            }
            try {
                (child.*request)();
            } catch (...) {
                child.kill();
                throw;
            }
            if (held) {
                EXPECT_FALSE(hold.held());
                // Should it still be held, the hold's end lets it go, so that the test ends either way.
                ASSERT_FALSE(host::process_held(child.id()));
            }
            ASSERT_TRUE(reader.read_line(line));
            EXPECT_EQ(line, std::to_string(expected) + "\n");
            EXPECT_EQ(child.wait_for(std::chrono::minutes(1)), 0);
            EXPECT_NO_THROW((child.*request)()) << "a request to a reaped child is no error";
        }
}

// ---- Holding a child still ----

// The echo probe, running: a line written to it has come back.
struct Echo {
    Child child = Child::start(probe::command({"echo"}, Stdio::pipe));
    platform::LineReader reader{child.take_stdout()};

    // Writes `line` and reads it back: the child runs.
    void round_trip(const std::string &line) {
        child.stdin_pipe()->write_all(line);
        std::string back;
        ASSERT_TRUE(reader.read_line(back));
        EXPECT_EQ(back, line);
    }
};

TEST(Child, AHeldChildRunsAgainOnceItsHoldIsLetGo) {
    const struct {
        std::string how;
        void (*let_go)(platform::Hold &hold);
    } ways[] = {
        {"release()", [](platform::Hold &hold) { hold.release(); }},
        {"the hold's end", [](platform::Hold &hold) { platform::Hold ended = std::move(hold); }},
        {"a failure that leaves the hold's scope",
         [](platform::Hold &hold) {
             try {
                 platform::Hold scoped = std::move(hold);
                 throw std::runtime_error("a step failed while the child was held");
             } catch (const std::runtime_error &) {
             }
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        Echo echo;
        echo.round_trip("before\n");
        platform::Hold hold = echo.child.hold();
        EXPECT_TRUE(hold.held());
        EXPECT_TRUE(host::process_held(echo.child.id()));
        // Waits in the pipe, which a held child does not read; it comes back once the child runs.
        echo.child.stdin_pipe()->write_all("while held\n");
        way.let_go(hold);
        EXPECT_FALSE(hold.held());
        EXPECT_FALSE(host::process_held(echo.child.id()));
        std::string back;
        ASSERT_TRUE(echo.reader.read_line(back));
        EXPECT_EQ(back, "while held\n");
        EXPECT_NO_THROW(hold.release()) << "letting go twice is no error";
        echo.child.stdin_pipe()->close();
        EXPECT_EQ(echo.child.wait(), 0);
    }
}

TEST(Child, AHeldChildCanBeHeldAgainOnlyOnceLetGo) {
    Echo echo;
    platform::Hold hold = echo.child.hold();
    EXPECT_THROW(static_cast<void>(echo.child.hold()), std::logic_error);
    hold.release();
    platform::Hold again = echo.child.hold();
    EXPECT_TRUE(again.held());
    again.release();
    echo.round_trip("runs\n");
    echo.child.stdin_pipe()->close();
    EXPECT_EQ(echo.child.wait(), 0);

    platform::Hold after_end = echo.child.hold();
    EXPECT_FALSE(after_end.held()) << "an ended child cannot be held";
}

// Kept on one processor, the child says so itself, and so does its record; an ended child is no error.
TEST(Child, AChildKeptOnAProcessorRunsOnlyThere) {
    const std::vector<unsigned> allowed = platform::allowed_processors();
    if (allowed.size() < 2)
        GTEST_SKIP() << "this process may run on " << allowed.size()
                     << " processor(s); keeping a child on one "
                     << "of them changes nothing to see";
    Child child = Child::start(probe::command({"processors"}, Stdio::pipe));
    platform::LineReader reader{child.take_stdout()};
    const auto reported = [&] {
        child.stdin_pipe()->write_all("?\n");
        std::string line;
        EXPECT_TRUE(reader.read_line(line));
        return line;
    };
    std::string all;
    for (const unsigned processor : allowed)
        all += (all.empty() ? "" : " ") + std::to_string(processor);
    EXPECT_EQ(reported(), all + "\n") << "a child may run where its parent may";
    const unsigned last = allowed.back();
    child.keep_on_processor(last);
    EXPECT_EQ(reported(), std::to_string(last) + "\n");
    EXPECT_EQ(child.processors(), std::vector<unsigned>{last});
    child.stdin_pipe()->close();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NO_THROW(child.keep_on_processor(allowed.front())) << "an ended child is no error";
    EXPECT_TRUE(child.processors().empty());
}

// A thread kept on one processor runs there until the keeping ends, and then where it could before: on
// POSIX a child that it starts meanwhile inherits the setting, which shows it. A processor that does not
// exist is refused.
TEST(Child, AThreadKeptOnAProcessorRunsThereUntilItsEnd) {
    const std::vector<unsigned> allowed = platform::allowed_processors();
    EXPECT_THROW(platform::ThreadOnProcessor(1U << 20U), std::exception);
    if (allowed.size() < 2)
        GTEST_SKIP() << "this process may run on " << allowed.size()
                     << " processor(s); keeping a thread on one of them changes nothing to see";
    const auto started_runs_on = [] {
        Child child = Child::start(probe::command({"processors"}, Stdio::pipe));
        platform::LineReader reader{child.take_stdout()};
        child.stdin_pipe()->write_all("?\n");
        std::string line;
        EXPECT_TRUE(reader.read_line(line));
        child.stdin_pipe()->close();
        EXPECT_EQ(child.wait(), 0);
        return line;
    };
    std::string all;
    for (const unsigned processor : allowed)
        all += (all.empty() ? "" : " ") + std::to_string(processor);
    {
        const platform::ThreadOnProcessor kept(allowed.back());
#ifndef _WIN32
        EXPECT_EQ(started_runs_on(), std::to_string(allowed.back()) + "\n");
#endif
    }
    EXPECT_EQ(started_runs_on(), all + "\n") << "once the keeping has ended";
    EXPECT_EQ(platform::allowed_processors(), allowed);
}

// Ended by force while held, by its record or by the end of the run, the child leaves nothing stopped
// behind, and its hold, let go later, touches no other process.
TEST(Child, AHeldChildIsEndedByForce) {
    const struct {
        std::string how;
        void (*end)(Child &child);
    } ways[] = {
        {"kill()", [](Child &child) { child.kill(); }},
        {"children::end_running()",
         [](Child &child) {
             const std::vector<std::string> ended = platform::children::end_running();
             ASSERT_EQ(ended.size(), 1U);
             EXPECT_TRUE(ended[0].starts_with("pid " + std::to_string(child.id()) + " (")) << ended[0];
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        Echo echo;
        echo.round_trip("before\n");
        platform::Hold hold = echo.child.hold();
        ASSERT_TRUE(host::process_held(echo.child.id()));
        way.end(echo.child);
        EXPECT_FALSE(hold.held()) << "let go before it was ended";
        EXPECT_EQ(echo.child.wait_for(std::chrono::minutes(1)), platform::Ending::by_force().exit_code());
        EXPECT_EQ(echo.child.ending(), platform::Ending::by_force());
        hold.release();
    }
}

// ---- Start failures ----

TEST(Child, StartFailuresCarryTheSystemsText) {
    const platform::TempDir folder = platform::TempDir::create();
    const std::filesystem::path text_file = folder.path() / "not a program.exe";
    platform::write_file(text_file, "this is text, not a program\n");
    struct Case {
        std::string what;
        std::string program;
        std::vector<int> codes; // empty: any code
    };
    const std::vector<Case> cases = {
        {"a missing program", std::string(PROBE_PATH) + ".missing.exe", os::missing_file},
        {"a program in a missing folder", base::utf8_of(folder.path() / "missing" / "probe"),
         os::missing_file},
        // Windows knows no text for ERROR_BAD_EXE_FORMAT in mingw's own table: ours must come from the OS.
        {"a text file", base::utf8_of(text_file), {}},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.what);
        Command command = probe::command({});
        command.program = row.program;
        try {
            Child::start(command);
            ADD_FAILURE() << "started " << row.what;
        } catch (const std::system_error &error) {
            expect_os_error(error, row.codes, row.program);
        }
    }
}

} // namespace
