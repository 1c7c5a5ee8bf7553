// The Win32 process backend against a real child (the probe of selftest/platform): command-line quoting, the
// environment block, inherited handles, exit codes, termination, large outputs and start failures.

#include "base/windows.hpp"
#include "platform/line_reader.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using platform::Child;
using platform::Command;
using platform::Stdio;

TEST(Win32Process, ArgumentsRoundTripThroughTheChildsCommandLineSplitting) {
    // In Windows splitting rules backslashes are special only before a double quote, so quoting
    // has to double those and add one for the quote itself: back\"quote travels as back\\\"quote.
    // A trailing backslash in a quoted argument needs doubling too, or it would escape the closing
    // quote. The empty strings at the middle and end vanish unless they are written as a pair of
    // quotes.
    const std::vector<std::string> arguments{
        "plain",
        "",
        "two words",
        "tab\there",
        "line\nbreak",
        "vertical\vtab",
        "\"",
        "say \"hi\"",
        "ends with backslash\\",
        "ends\\with\\two\\\\",
        "C:\\Program Files\\dir\\",
        "back\\\"quote",
        "two\\\\\"quotes\\\\\"",
        "\\\\server\\share",
        "\\\"",
        "\"\"",
        "{\"json\": [1, \"two\"]}",
        "ünïcødé 日本語 \xF0\x9F\x98\x80",
        "",
        " ",
        "\\",
        "",
    };
    // The mode word goes first and is not echoed back, which is why the output is compared with
    // the list without it.
    std::vector<std::string> command_arguments{"args"};
    command_arguments.insert(command_arguments.end(), arguments.begin(), arguments.end());
    const platform::Output output = probe::run(probe::command(command_arguments));
    ASSERT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(probe::items(output.out), arguments);

    // Each on its own too: a quoting fault can hide behind a neighbour's.
    for (const std::string &argument : arguments) {
        EXPECT_EQ(probe::items(probe::run(probe::command({"args", argument})).out),
                  std::vector<std::string>{argument})
            << "argument [" << argument << "]";
    }
    // No argument at all must differ from one empty argument, which the loop above has already
    // sent.
    EXPECT_TRUE(probe::items(probe::run(probe::command({"args"})).out).empty());
}

TEST(Win32Process, BadArgumentsAreRefusedBeforeAnythingStarts) {
    // The explicit length 10 keeps the NUL and the text behind it. Built from the literal alone,
    // the string would end at "nul" and be a valid argument.
    EXPECT_THROW(Child::start(probe::command({"args", std::string("nul\0inside", 10)})),
                 std::invalid_argument);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain parenthesis and not a continuation
    // byte, so the text has no UTF-16 form.
    EXPECT_THROW(Child::start(probe::command({"args", "bad \xC3\x28 utf-8"})), std::invalid_argument);
    Command bad_name = probe::command({"env"});
    // In an environment block this would read A=B=x, which a reader splits into the name A and the
    // value B=x.
    bad_name.env = {{"A=B", "x"}};
    EXPECT_THROW(Child::start(bad_name), std::invalid_argument);
    bad_name.env = {{"", "x"}};
    EXPECT_THROW(Child::start(bad_name), std::invalid_argument);
}

// Entries of the child's environment whose name is `name` in any case.
std::vector<std::string> entries_named(const std::vector<std::string> &environment, const std::string &name) {
    std::vector<std::string> found;
    for (const std::string &entry : environment) {
        // The search starts at 1 because Windows keeps entries whose name itself begins with an
        // equals sign, such as =C:=C:\folder. An entry without a later equals sign gives npos,
        // which fails the length check below.
        const std::size_t equals = entry.find('=', 1);
        if (equals != name.size())
            continue;
        // Ordinal comparison with the ignore-case flag does not depend on the locale. The -1
        // lengths mean that both strings end at their NUL.
        if (CompareStringOrdinal(base::win32::widen(entry.substr(0, equals), "name").c_str(), -1,
                                 base::win32::widen(name, "name").c_str(), -1, TRUE) == CSTR_EQUAL) {
            // The whole entry is kept in its own spelling, so callers can see which spelling of a
            // name survived, and a duplicate shows up as a second element.
            found.push_back(entry);
        }
    }
    return found;
}

TEST(Win32Process, EnvironmentSettingsReplaceNamesInAnyCaseAndKeepTheRest) {
    // These go into the test's own environment, which the child inherits. One is overridden below
    // in another case, the other is left alone.
    ASSERT_TRUE(SetEnvironmentVariableW(L"Relay_Duel_Inherited", L"old"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"Relay_Duel_Untouched", L"kept"));
    Command command = probe::command({"env"});
    // When a name is set twice the later setting wins with its spelling as well as its value:
    // first and second leave only RELAY_DUEL_TWICE=second. An empty value is a setting too and
    // must not remove the name.
    command.env = {{"RELAY_DUEL_INHERITED", "new"},
                   {"relay_duel_twice", "first"},
                   {"RELAY_DUEL_TWICE", "second"},
                   {"Relay_Duel_Unicode", "ünïcødé 日本語"},
                   {"Relay_Duel_Empty", ""}};
    const platform::Output output = probe::run(command);
    // Both variables are removed before the first check that can leave the test early, so a failed
    // child does not pass them on to later tests.
    SetEnvironmentVariableW(L"Relay_Duel_Inherited", nullptr);
    SetEnvironmentVariableW(L"Relay_Duel_Untouched", nullptr);
    ASSERT_EQ(output.exit_code, 0) << output.err;
    const std::vector<std::string> environment = probe::items(output.out);

    EXPECT_EQ(entries_named(environment, "relay_duel_inherited"),
              std::vector<std::string>{"RELAY_DUEL_INHERITED=new"});
    EXPECT_EQ(entries_named(environment, "relay_duel_twice"),
              std::vector<std::string>{"RELAY_DUEL_TWICE=second"});
    EXPECT_EQ(entries_named(environment, "relay_duel_unicode"),
              std::vector<std::string>{"Relay_Duel_Unicode=ünïcødé 日本語"});
    EXPECT_EQ(entries_named(environment, "relay_duel_empty"), std::vector<std::string>{"Relay_Duel_Empty="});
    EXPECT_EQ(entries_named(environment, "relay_duel_untouched"),
              std::vector<std::string>{"Relay_Duel_Untouched=kept"});
    // Only the count is checked, since the value depends on the machine.
    EXPECT_EQ(entries_named(environment, "systemroot").size(), 1u) << "the inherited environment was lost";
}

TEST(Win32Process, ExitCodesAreSigned32BitNumbers) {
    // The codes above 255 catch truncation to a byte, which would turn 256 into 0 and 259 into 3.
    // The negative ones must come back signed: -2 passes through the system as the unsigned value
    // 4294967294.
    for (const platform::ExitCode code : {0, 3, 255, 256, 259, -2, -1073741819}) {
        Child child = Child::start(probe::command({"exit", std::to_string(code)}));
        EXPECT_EQ(child.wait(), code);
        EXPECT_EQ(child.try_wait(), code) << "a reaped child keeps its exit code";
    }
}

TEST(Win32Process, ChildIdIsTheChildsProcessId) {
    Child child = Child::start(probe::command({"pid"}));
    const std::uint32_t id = child.id();
    const platform::Output output = child.wait_with_output();
    EXPECT_EQ(output.out, std::to_string(id) + "\n");
}

TEST(Win32Process, KilledChildReportsOneAndKillingItAgainIsNoError) {
    // The piped input stays open in the parent, so the child cannot end by itself before the kill.
    Child child = Child::start(probe::command({"hold"}, Stdio::pipe));
    EXPECT_EQ(child.try_wait(), std::nullopt) << "the child waits for its input to end";
    child.kill();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NO_THROW(child.kill());

    // Exited, but not yet reaped through the record: TerminateProcess answers ERROR_ACCESS_DENIED.
    Child exited = Child::start(probe::command({"exit", "7"}));
    // A second handle, opened by process id, lets the test wait for the end without the Child
    // object noticing it. SYNCHRONIZE is all the access a wait needs.
    const HANDLE watcher = OpenProcess(SYNCHRONIZE, FALSE, exited.id());
    ASSERT_NE(watcher, nullptr);
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    EXPECT_NO_THROW(exited.kill());
    // The code is the child's own 7 and not the 1 of a kill, so the late kill changed nothing.
    EXPECT_EQ(exited.wait(), 7);
}

TEST(Win32Process, WaitForGivesUpWhileTheChildRunsAndReportsItsEnd) {
    Child child = Child::start(probe::command({"hold"}, Stdio::pipe));
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), std::nullopt);
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(20)), std::nullopt);
    // Closing the pipe ends the child's input, which is what lets it exit with 0.
    child.stdin_pipe()->close();
    // The minute is only an upper bound, as the wait returns as soon as the child ends.
    EXPECT_EQ(child.wait_for(std::chrono::minutes(1)), 0);
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), 0);
}

// Wine exports wine_get_version from its ntdll; Windows does not.
bool under_wine() {
    // Every Win32 process has ntdll loaded, so looking it up is enough. GetModuleHandleW adds no
    // reference that would have to be released.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The probe announces that its handler is in place, so the request cannot come too early.
TEST(Win32Process, TerminateSendsAConsoleBreakToTheChildsGroup) {
    // Without a group of its own the child cannot be reached by itself, which is refused before anything
    // is sent.
    Child plain = Child::start(probe::command({"hold"}, Stdio::pipe));
    EXPECT_THROW(plain.terminate(), std::logic_error);
    // The refused request left the child running, so it has to be ended here. The 1 that follows
    // shows that it was the kill that did it.
    plain.kill();
    EXPECT_EQ(plain.wait(), 1);
    // The skip comes after the refusal check, which needs no console event and so still runs under
    // Wine.
    if (under_wine()) {
        GTEST_SKIP()
            << "Wine 8 cannot send a console control event to a process group: GenerateConsoleCtrlEvent "
               "fails with ERROR_INVALID_ACCESS without a console, ERROR_INVALID_HANDLE with one";
    }
    // Both requests are expected to arrive as a break event, because Windows cannot limit a Ctrl+C
    // event to one process group.
    for (const auto request : {&Child::terminate, &Child::interrupt}) {
        Command command = probe::command({"await-stop"});
        command.own_process_group = true;
        Child child = Child::start(command);
        // The reader takes the pipe over for the whole exchange, since the event number arrives on
        // the same stream after the ready line.
        platform::LineReader reader(child.take_stdout());
        std::string line;
        ASSERT_TRUE(reader.read_line(line));
        ASSERT_EQ(line, "ready\n");
        try {
            (child.*request)();
        } catch (...) {
            // Without its event the child would wait forever, so it is killed before the failure
            // is passed on.
            child.kill();
            throw;
        }
        EXPECT_EQ(child.wait_for(std::chrono::minutes(1)), 0);
        ASSERT_TRUE(reader.read_line(line));
        EXPECT_EQ(line, std::to_string(CTRL_BREAK_EVENT) + "\n");
        EXPECT_NO_THROW((child.*request)()) << "a request to an ended child is no error";
    }
}

TEST(Win32Process, OutputsGoToFilesThatAreAppendedTo) {
    const platform::TempDir folder = platform::TempDir::create();
    Command command = probe::command({"err", "300", "out", "5"});
    command.stderr_mode = Stdio::file;
    // u8string may yield char8_t text, while the command takes plain char. The cast keeps the same
    // UTF-8 bytes.
    command.stderr_file =
        reinterpret_cast<const char *>((folder.path() / u8"child é 日本.err").u8string().c_str());
    // The file must hold 300 bytes after the first run and 600 after the second. Truncating on
    // open would leave 300 both times.
    for (int run = 1; run <= 2; ++run) {
        const platform::Output output = probe::run(command);
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_EQ(output.out, std::string(5, 'o'));
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(std::filesystem::file_size(folder.path() / u8"child é 日本.err"),
                  static_cast<std::uintmax_t>(300 * run));
    }
    // This extends the path of the existing file, so a regular file stands where a folder would be
    // needed and the open has to fail.
    command.stderr_file += "\\missing\\child.err";
    try {
        Child::start(command);
        FAIL() << "a file in a missing folder was opened";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code().category(), std::system_category());
        // The word occurs only in the path, so finding it shows that the message names the file.
        EXPECT_NE(std::string(error.what()).find("missing"), std::string::npos) << error.what();
    }
}

TEST(Win32Process, AvailableCountsWhatWaitsUnread) {
    Child child = Child::start(probe::command({"out", "1234"}));
    // The output is small enough for the pipe's buffer, so the child can exit with nobody reading.
    // After that the number of waiting bytes no longer changes.
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stdout_pipe()->available(), 1234u);
    char byte = 0;
    ASSERT_EQ(child.stdout_pipe()->read(&byte, 1), 1u);
    EXPECT_EQ(child.stdout_pipe()->available(), 1233u);
}

TEST(Win32Process, InputPipeCarriesEveryByteAndEndsWhenClosed) {
    Child child = Child::start(probe::command({"count"}, Stdio::pipe));
    // The size is 3145745 bytes, and the odd 17 at the end would expose a writer that sends only
    // whole blocks.
    const std::string input(3 * 1024 * 1024 + 17, 'i');
    child.stdin_pipe()->write_all(input);
    // The test does not close the input itself. The child counts until its input ends, so this
    // call has to close the pipe before it waits.
    const platform::Output output = child.wait_with_output();
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, std::to_string(input.size()) + "\n");

    Child reads_null = Child::start(probe::command({"count"}, Stdio::null));
    EXPECT_EQ(reads_null.stdin_pipe(), nullptr);
    EXPECT_EQ(reads_null.wait_with_output().out, "0\n");
}

TEST(Win32Process, WritingToAChildThatHasExitedIsAnError) {
    Child child = Child::start(probe::command({"exit", "0"}, Stdio::pipe));
    // Waiting first makes sure the child's reading end is gone before the write begins.
    ASSERT_EQ(child.wait(), 0);
    try {
        // More than a pipe buffer, so the write cannot just land in the buffer.
        child.stdin_pipe()->write_all(std::string(1024 * 1024, 'x'));
        FAIL() << "the write succeeded";
    } catch (const std::system_error &error) {
        // Windows may report a vanished reader with either code, depending on the state of the
        // pipe.
        EXPECT_TRUE(error.code().value() == ERROR_NO_DATA || error.code().value() == ERROR_BROKEN_PIPE)
            << error.what();
    }
}

TEST(Win32Process, LargeErrorStreamBesideSmallOutputCompletes) {
    // This is far more than a pipe buffers. If the parent read standard output to its end first,
    // the child would block on the error stream and neither side would go on.
    constexpr std::size_t error_size = 16u * 1024 * 1024;
    const platform::Output output =
        probe::run(probe::command({"err", std::to_string(error_size), "out", "5"}));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, "ooooo");
    ASSERT_EQ(output.err.size(), error_size);
    EXPECT_EQ(output.err.find_first_not_of('e'), std::string::npos);
}

TEST(Win32Process, StreamsNotPipedAreAbsentFromTheRecord) {
    Command command = probe::command({"err", "10", "out", "10"}, Stdio::pipe);
    command.stdout_mode = Stdio::null;
    command.stderr_mode = Stdio::null;
    Child child = Child::start(command);
    EXPECT_EQ(child.stdout_pipe(), nullptr);
    EXPECT_EQ(child.stderr_pipe(), nullptr);
    const platform::Output output = child.wait_with_output();
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_TRUE(output.out.empty());
    EXPECT_TRUE(output.err.empty());
}

TEST(Win32Process, ChildInheritsNoHandleOutsideItsList) {
    // An inheritable pipe of our own: a child started with bInheritHandles and no list would get a copy
    // of the write end and keep the pipe open after we close ours.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    // Peeking through this end later tells whether any process still holds a write end.
    platform::Pipe reader(read_end);
    Child holder = Child::start(probe::command({"hold"}, Stdio::pipe));
    // From here on, only a copy inherited by the child could keep the pipe open.
    CloseHandle(write_end);
    char byte = 0;
    DWORD available = 0;
    // A peek returns at once, where a plain read would hang if the child did hold a copy. In that
    // case the peek would succeed with nothing available.
    const BOOL peeked = PeekNamedPipe(reader.native(), &byte, 1, nullptr, &available, nullptr);
    // The code is fetched right away, before the calls below can overwrite it.
    const DWORD error = GetLastError();
    holder.stdin_pipe()->close();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_FALSE(peeked) << "the running child holds our write end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(Win32Process, ConcurrentStartsDoNotLeakPipesIntoEachOther) {
    // One thread keeps starting children that live until their input ends; the other starts short ones
    // and reads each one's output to its end. A short child's output end leaked into a long-lived child
    // would keep that pipe open and the reader blocked until the long-lived children end.
    constexpr int rounds = 12;
    // Only the starter thread fills this list, and the test touches it only after joining that
    // thread, so it needs no lock.
    std::vector<Child> holders;
    std::promise<void> holders_started;
    std::thread starter([&holders, &holders_started] {
        for (int i = 0; i < rounds; ++i)
            holders.push_back(Child::start(probe::command({"hold"}, Stdio::pipe)));
        holders_started.set_value();
    });
    // The async policy is needed, as a deferred task would not run beside the starter and would
    // not be ready after a timed wait.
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
    // Closing the inputs must come before get() below, which would otherwise block for good if a
    // leaked handle kept a reader waiting.
    for (Child &holder : holders)
        holder.stdin_pipe()->close();
    EXPECT_TRUE(finished_while_holders_ran) << "a short child's output never ended while other children ran";
    EXPECT_EQ(short_runs.get(), rounds);
    for (Child &holder : holders)
        EXPECT_EQ(holder.wait(), 0);
}

TEST(Win32Process, MissingProgramFailsWithTheSystemsText) {
    Command command = probe::command({});
    command.program = std::string(PROBE_PATH) + ".missing.exe";
    try {
        Child::start(command);
        FAIL() << "started a program that does not exist";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code().category(), std::system_category());
        EXPECT_TRUE(error.code().value() == ERROR_FILE_NOT_FOUND ||
                    error.code().value() == ERROR_PATH_NOT_FOUND)
            << error.what();
        const std::string what = error.what();
        // The message has to carry both the program's path and the system's own description of the
        // code.
        EXPECT_NE(what.find(command.program), std::string::npos) << what;
        EXPECT_NE(what.find(base::win32::describe_error(static_cast<DWORD>(error.code().value()))),
                  std::string::npos)
            << what;
    }
}

TEST(Win32Process, NonProgramFailsWithTheSystemsText) {
    // ERROR_BAD_EXE_FORMAT and its kin are codes that mingw's own table does not know.
    const platform::TempDir folder = platform::TempDir::create();
    // The file exists and is named like a program, so the start fails on its content and not on
    // the lookup.
    const std::filesystem::path fake = folder.path() / "not a program.exe";
    platform::write_file(fake, "this is text, not a program\n");
    Command command = probe::command({});
    command.program = base::win32::narrow(fake.wstring());
    try {
        Child::start(command);
        FAIL() << "started a text file";
    } catch (const std::system_error &error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(command.program), std::string::npos) << what;
        // This is the fallback wording of a message table that lacks the code, so its absence
        // shows the text came from elsewhere.
        EXPECT_EQ(what.find("Unknown error"), std::string::npos) << what;
    }
}

} // namespace
