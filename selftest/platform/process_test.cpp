/*
 * Checks platform::Child on POSIX by starting the probe with a few actions and comparing its
 * output, exit code or ending signal with what those actions must give. Most tests build a command
 * with probe::command, change its streams or environment, and let probe::run start it and collect
 * the result; tests that write input, send requests or wait in steps hold the Child themselves.
 * The small guard classes change state of the whole test process (environment, SIGPIPE, descriptor
 * 0) and put it back in their destructors, so a child has to be started while its guard lives, and
 * such tests cannot share the process with others running in parallel threads.
 */
#include "platform/line_reader.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/temp_dir.hpp"
#include "probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <pthread.h>
#include <set>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// Sets an environment variable of this process for one test and puts the old value back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char *old = std::getenv(name))
            old_ = old;
        ::setenv(name, value, 1);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv() {
        // An empty optional means the variable did not exist, which differs from existing with an
        // empty value; only the former is removed again.
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets SIGPIPE's disposition and whether this thread blocks it, for one test.
class ScopedSigpipe {
  public:
    // The disposition belongs to the whole process, the mask to the calling thread alone, so the
    // guard must be destroyed on the thread that made it.
    ScopedSigpipe(void (*handler)(int), bool blocked) {
        old_handler_ = std::signal(SIGPIPE, handler);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        // old_mask_ receives the thread's complete mask, so the destructor can restore it with
        // SIG_SETMASK whether SIGPIPE was blocked before or not.
        pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, &old_mask_);
    }
    ScopedSigpipe(const ScopedSigpipe &) = delete;
    ScopedSigpipe &operator=(const ScopedSigpipe &) = delete;
    ~ScopedSigpipe() {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        std::signal(SIGPIPE, old_handler_);
    }

  private:
    void (*old_handler_)(int) = nullptr;
    sigset_t old_mask_{};
};

// Covers the four fates of a variable: inherited untouched, overridden, removed, and newly set,
// the last also with an empty value and with a name given twice.
TEST(Child, EnvironmentIsInheritedWithSettingsOverItInOrder) {
    const ScopedEnv inherited("RELAY_PROBE_INHERITED", "kept = as is, spaces too");
    const ScopedEnv kov_home("KOV_HOME", "/parent/.kov");
    const ScopedEnv removed("RELAY_PROBE_REMOVED", "gone");
    platform::Command command = probe::command({"env"});
    // RELAY_PROBE_TWICE is both unset and set: the expectation below holds only if removals apply
    // before the settings, and if the later of two settings wins.
    command.unset = {"RELAY_PROBE_REMOVED", "RELAY_PROBE_TWICE"};
    command.env = {{"KOV_HOME", "/sandbox/.kov"},
                   {"RELAY_PROBE_TWICE", "first"},
                   {"RELAY_PROBE_EMPTY", ""},
                   {"RELAY_PROBE_TWICE", "second=value"}};
    const platform::Output output = probe::run(command);
    ASSERT_EQ(output.exit_code, 0) << output.err;

    // A multimap keeps repeated names, so a child that received both the inherited and the new
    // KOV_HOME shows a count of 2 instead of hiding one of them.
    std::multimap<std::string, std::string> seen;
    for (const std::string &entry : probe::items(output.out)) {
        // Only the first '=' separates, so "RELAY_PROBE_TWICE=second=value" gives the value
        // "second=value".
        const std::size_t equals = entry.find('=');
        ASSERT_NE(equals, std::string::npos) << entry;
        seen.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    const std::map<std::string, std::string> expected = {
        {"RELAY_PROBE_INHERITED", "kept = as is, spaces too"},
        {"KOV_HOME", "/sandbox/.kov"},
        {"RELAY_PROBE_TWICE", "second=value"},
        {"RELAY_PROBE_EMPTY", ""},
    };
    for (const auto &[name, value] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(seen.count(name), 1u);
        EXPECT_EQ(seen.find(name)->second, value);
    }
    EXPECT_EQ(seen.count("RELAY_PROBE_REMOVED"), 0u);
}

TEST(Child, RefusesAnEnvironmentNameWithEquals) {
    platform::Command command = probe::command({});
    command.env = {{"A=B", "x"}};
    EXPECT_THROW(platform::Child::start(command), std::invalid_argument);
}

TEST(Child, ArgumentsArriveIntact) {
    // The last word but one is split into two literals because a hex escape takes every hex digit
    // that follows: "\xB6de" would be read as one escape. The empty strings, one of them at the
    // very end, would vanish if arguments were joined and split again on spaces.
    const std::vector<std::string> arguments = {
        "plain",
        "with space",
        "",
        "double \"quotes\"",
        "it's",
        R"(back\slash\)",
        "tab\there",
        "line\nbreak",
        "$HOME * ; | &",
        "\xC3\xBCnic\xC3\xB6"
        "de",
        "",
    };
    // "args" has to come first: the probe takes everything after it as data, while "plain" on its
    // own would be refused as an unknown action.
    std::vector<std::string> command_line = {"args"};
    command_line.insert(command_line.end(), arguments.begin(), arguments.end());
    const platform::Output output = probe::run(probe::command(command_line));
    ASSERT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(probe::items(output.out), arguments);
}

TEST(Child, StartsWithNoArguments) {
    const platform::Output output = probe::run(probe::command({}));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, "no arguments\n");
}

TEST(Child, MissingProgramFailsWithTheSystemsText) {
    // The failure has to surface in start itself, as an exception with the system's code, not
    // later as an exit code of a child.
    platform::Command command = probe::command({});
    command.program = "/nonexistent/relay-probe-missing";
    try {
        platform::Child::start(command);
        FAIL() << "a missing program was started";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        const std::string message = error.what();
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
        EXPECT_NE(message.find(command.program), std::string::npos) << message;
    }
}

TEST(Child, ReportsItsIdAndOurs) {
    // One run answers both questions, since the probe carries out its actions left to right: its
    // own id on the first line, its parent's on the second.
    platform::Child child = platform::Child::start(probe::command({"pid", "ppid"}));
    const std::uint32_t id = child.id();
    const platform::Output output = child.wait_with_output();
    EXPECT_EQ(output.out, std::to_string(id) + "\n" + std::to_string(platform::current_process_id()) + "\n");
}

// Descriptors above 2 that this process itself inherited without close-on-exec (a shell or a CI runner
// may pass some); every child gets those whatever we do. As the probe lists them: ascending, one line.
std::string inherited_descriptors() {
    // 0, 1 and 2 are put in unconditionally, as the probe is given all three; the set keeps the
    // rest sorted by number. With descriptor 5 open and not close-on-exec, the result is "0 1 2
    // 5\n".
    std::set<int> fds = {0, 1, 2};
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // fcntl gives -1 for a descriptor that was closed after the folder listed it; one with
        // FD_CLOEXEC set does not survive the exec.
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags != -1 && (flags & FD_CLOEXEC) == 0)
            fds.insert(fd);
    }
    std::string listing;
    for (const int fd : fds)
        listing += (listing.empty() ? "" : " ") + std::to_string(fd);
    return listing + "\n";
}

TEST(Child, SeesOnlyItsOwnStandardStreams) {
    // Taken before the holder starts, so that a leaky pipe of that child cannot slip into the
    // expectation and hide the leak.
    const std::string expected = inherited_descriptors();
    // A second child holds pipes while the probe starts: none of them may leak into the probe.
    platform::Command holder = probe::command({"sleep", "30000"});
    holder.stdin_mode = platform::Stdio::pipe;
    platform::Child held = platform::Child::start(holder);

    platform::Command command = probe::command({"fds"});
    command.stdin_mode = platform::Stdio::pipe;
    const platform::Output output = probe::run(command);
    EXPECT_EQ(output.out, expected);

    held.kill();
    EXPECT_EQ(held.wait(), -1);
}

// Closes this process's standard input for one test, so that the next descriptor made is 0.
class ScopedClosedStdin {
  public:
    // The copy is made at 3 or above to leave 0 free, and is close-on-exec so that children do not
    // inherit it. If standard input was already closed, saved_ is -1 and the destructor restores
    // nothing.
    ScopedClosedStdin() : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) { ::close(STDIN_FILENO); }
    ScopedClosedStdin(const ScopedClosedStdin &) = delete;
    ScopedClosedStdin &operator=(const ScopedClosedStdin &) = delete;
    ~ScopedClosedStdin() {
        if (saved_ != -1) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
    }

  private:
    int saved_;
};

TEST(Child, PipesWorkWhileOurOwnStandardInputIsClosed) {
    platform::Output output;
    {
        // Declared before the child and so destroyed after it: descriptor 0 is put back only once
        // the child's record is gone. The output lives outside the block so that it can be checked
        // afterwards.
        const ScopedClosedStdin closed;
        platform::Command command = probe::command({"echo"});
        command.stdin_mode = platform::Stdio::pipe;
        platform::Child child = platform::Child::start(command);
        child.stdin_pipe()->write_all("through a pipe made on descriptor 0");
        output = child.wait_with_output();
    }
    EXPECT_EQ(output.out, "through a pipe made on descriptor 0");
    EXPECT_EQ(output.exit_code, 0);
}

TEST(Child, StartsWithSigpipeAtItsDefaultAndUnblocked) {
    // Both an ignored disposition and a blocked mask survive exec, so without a reset in the child
    // the probe would write "ignored blocked".
    const ScopedSigpipe ignored_and_blocked(SIG_IGN, true);
    const platform::Output output = probe::run(probe::command({"sigpipe"}));
    EXPECT_EQ(output.out, "default unblocked\n");
}

TEST(Child, EchoesWhatIsWrittenToItsInput) {
    platform::Command command = probe::command({"echo"});
    command.stdin_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::start(command);
    ASSERT_NE(child.stdin_pipe(), nullptr);
    // The s suffix keeps the bytes after the NUL. The 20019 bytes exceed the probe's 4096-byte
    // buffer, so it needs several reads, yet fit a default Linux pipe of 65536, so write_all can
    // finish before anyone reads the echo.
    const std::string data = "line one\n\0binary\xFF\r\n"s + std::string(20000, 'z');
    child.stdin_pipe()->write_all(data);
    // echo stops only at the end of its input, so this call can return only if the child's input
    // pipe gets closed.
    const platform::Output output = child.wait_with_output();
    EXPECT_EQ(output.out, data);
    EXPECT_EQ(output.exit_code, 0);
}

TEST(Child, NullStreams) {
    platform::Command reads_null = probe::command({"echo"});
    reads_null.stdin_mode = platform::Stdio::null;
    const platform::Output echoed = probe::run(reads_null);
    EXPECT_EQ(echoed.out, "");
    EXPECT_EQ(echoed.exit_code, 0);

    // 100000 bytes are more than a default Linux pipe holds; they must be discarded, or the probe
    // would block before it reaches "err".
    platform::Command writes_null = probe::command({"out", "100000", "err", "3"});
    writes_null.stdout_mode = platform::Stdio::null;
    platform::Child child = platform::Child::start(writes_null);
    EXPECT_EQ(child.stdout_pipe(), nullptr);
    EXPECT_EQ(child.stdin_pipe(), nullptr);
    const platform::Output output = child.wait_with_output();
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "eee");
    EXPECT_EQ(output.exit_code, 0);
}

TEST(Child, DrainsBothOutputsTogether) {
    // 16 MiB, far beyond what a pipe buffers. With 5 bytes out and 16 MiB err, a parent that read
    // standard output to its end first would wait forever, as the probe blocks on standard error
    // with standard output still open; the second row catches the opposite order.
    constexpr std::size_t large = 16u << 20;
    struct Case {
        std::size_t out;
        std::size_t err;
    };
    for (const Case row : {Case{5, large}, Case{large, 5}}) {
        SCOPED_TRACE(std::to_string(row.out) + " bytes out, " + std::to_string(row.err) + " bytes err");
        const platform::Output output =
            probe::run(probe::command({"out", std::to_string(row.out), "err", std::to_string(row.err)}));
        EXPECT_EQ(output.out.size(), row.out);
        EXPECT_EQ(output.err.size(), row.err);
        EXPECT_EQ(output.exit_code, 0);
    }
}

TEST(Child, ExitCodes) {
    // 255 is the largest code that fits the low byte POSIX passes on. A child ended by a signal
    // has no code and is reported as -1.
    struct Case {
        std::vector<std::string> arguments;
        platform::ExitCode code;
    };
    const std::vector<Case> cases = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"exit", "255"}, 255},
        {{"signal", std::to_string(SIGKILL)}, -1},
        {{"signal", std::to_string(SIGTERM)}, -1},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.arguments[0] + " " + row.arguments[1]);
        platform::Child child = platform::Child::start(probe::command(row.arguments));
        EXPECT_EQ(child.wait_with_output().exit_code, row.code);
        // The child is reaped by now, so the system can no longer be asked: both calls must answer
        // from what the record remembers.
        EXPECT_EQ(child.try_wait(), row.code);
        EXPECT_EQ(child.wait(), row.code);
    }
}

TEST(Child, KillEndsARunningChild) {
    platform::Child child = platform::Child::start(probe::command({"sleep", "30000"}));
    EXPECT_EQ(child.try_wait(), std::nullopt);
    child.kill();
    EXPECT_EQ(child.wait(), -1);
    EXPECT_EQ(child.try_wait(), -1);
}

TEST(Child, WaitForGivesUpWhileTheChildRunsAndReportsItsEnd) {
    platform::Command command = probe::command({"echo"});
    command.stdin_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::start(command);
    // The probe cannot end yet, because its input pipe is still open; closing it below is what
    // lets echo finish with 0. The minute is only an upper bound for a slow machine.
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), std::nullopt);
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(20)), std::nullopt);
    child.stdin_pipe()->close();
    EXPECT_EQ(child.wait_for(std::chrono::minutes(1)), 0);
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), 0);
}

// The probe announces that its handler is in place, so the request cannot come too early.
TEST(Child, TerminateAndInterruptReachTheChildsHandler) {
    for (const auto &[request, expected] :
         {std::pair{&platform::Child::terminate, SIGTERM}, std::pair{&platform::Child::interrupt, SIGINT}}) {
        platform::Command command = probe::command({"await-stop"});
        // With a group of its own, a signal sent to the child's whole group would not hit this
        // test program too.
        command.own_process_group = true;
        platform::Child child = platform::Child::start(command);
        // The lines are needed while the child still runs, so they are read one by one rather than
        // collected at its end.
        platform::LineReader reader(child.take_stdout());
        std::string line;
        ASSERT_TRUE(reader.read_line(line));
        ASSERT_EQ(line, "ready\n");
        (child.*request)();
        ASSERT_TRUE(reader.read_line(line));
        EXPECT_EQ(line, std::to_string(expected) + "\n");
        // 0 and not -1: the probe caught the signal, wrote its number and ran out of actions,
        // instead of being ended by it.
        EXPECT_EQ(child.wait_for(std::chrono::minutes(1)), 0);
        EXPECT_NO_THROW((child.*request)()) << "a request to a reaped child is no error";
    }
}

TEST(Child, OwnProcessGroupIsLedByTheChild) {
    platform::Command command = probe::command({"sleep", "30000"});
    command.own_process_group = true;
    platform::Child child = platform::Child::start(command);
    // A group's id is the process id of its leader. It is read right after start, so the group
    // must exist by the time start returns.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child.id())), static_cast<pid_t>(child.id()));
    child.kill();
    EXPECT_EQ(child.wait(), -1);
}

TEST(Child, OutputsGoToFilesThatAreAppendedTo) {
    const platform::TempDir folder = platform::TempDir::create();
    const std::string log = (folder.path() / "child.err").string();
    platform::Command command = probe::command({"err", "300", "out", "5"});
    command.stderr_mode = platform::Stdio::file;
    command.stderr_file = log;
    for (int run = 1; run <= 2; ++run) {
        const platform::Output output = probe::run(command);
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_EQ(output.out, "ooooo");
        EXPECT_EQ(output.err, "");
        // 300 bytes after the first run and 600 after the second; a file truncated at each start
        // would stay at 300.
        EXPECT_EQ(std::filesystem::file_size(log), static_cast<std::uintmax_t>(300 * run));
    }
    // The log's parent folder does not exist, so opening it fails before the probe can run, and
    // the message must name the log file.
    command.stderr_file = (folder.path() / "missing" / "child.err").string();
    try {
        platform::Child::start(command);
        FAIL() << "a file in a missing folder was opened";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find(command.stderr_file), std::string::npos) << error.what();
    }
}

TEST(Child, AvailableCountsWhatWaitsUnread) {
    platform::Child child = platform::Child::start(probe::command({"out", "1234"}));
    // Waiting first makes the count exact, as all 1234 bytes are in the pipe once the probe has
    // ended. They fit its buffer, so the probe can exit with nobody reading.
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stdout_pipe()->available(), 1234u);
    char byte = 0;
    ASSERT_EQ(child.stdout_pipe()->read(&byte, 1), 1u);
    EXPECT_EQ(child.stdout_pipe()->available(), 1233u);
}

TEST(Child, KillAfterExitIsNoError) {
    // Exited but not yet reaped: the pid is still ours, and the exit code survives the kill.
    platform::Child unreaped = platform::Child::start(probe::command({"exit", "7"}));
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, which makes the state certain
    // without a sleep.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(unreaped.id()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_NO_THROW(unreaped.kill());
    EXPECT_EQ(unreaped.wait(), 7);

    // Reaped: the record remembers the exit and never touches the pid again.
    platform::Child reaped = platform::Child::start(probe::command({"exit", "9"}));
    EXPECT_EQ(reaped.wait(), 9);
    EXPECT_NO_THROW(reaped.kill());
    EXPECT_EQ(reaped.wait(), 9);
}

TEST(Child, WritingToAnExitedChildThrowsAndRaisesNoSignal) {
    // With SIGPIPE at its default action a signal would end this test program.
    const ScopedSigpipe default_action(SIG_DFL, false);
    platform::Command command = probe::command({"exit", "0"});
    command.stdin_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::start(command);
    // Once the child has ended, nobody holds the reading end of its input, so the write below must
    // fail with EPIPE.
    ASSERT_EQ(child.wait(), 0);
    try {
        child.stdin_pipe()->write_all("too late");
        FAIL() << "a write to a closed pipe succeeded";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::broken_pipe) << error.what();
    }
    sigset_t pending;
    sigemptyset(&pending);
    // A write that blocks SIGPIPE to survive it could leave the signal pending or the mask
    // changed; either would affect later code in this thread, so both are looked at.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE left blocked";
}

TEST(Child, ReleasingTheRecordNeitherKillsNorWaits) {
    std::uint32_t id = 0;
    {
        platform::Child child = platform::Child::start(probe::command({"sleep", "30000"}));
        id = child.id();
    }
    const auto pid = static_cast<pid_t>(id);
    // Signal 0 delivers nothing and only tests that the pid exists. A zombie would pass too, so
    // the waitpid below settles it: 0 means a child still running, -1 one that was already reaped.
    EXPECT_EQ(::kill(pid, 0), 0) << "the child no longer runs";
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child was reaped";
    ::kill(pid, SIGKILL);
    // The record is gone, so the test itself has to end and reap the child, or it would sleep on
    // and then stay a zombie.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

} // namespace
