// What the POSIX process backend does that only POSIX has: signals, descriptors, process groups, and a pid
// that stays the record's until it is reaped. The portable behaviour of platform::Child is in child_test.cpp.

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "probe.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

using platform::Child;
using platform::Command;
using platform::Stdio;

// Sets SIGPIPE's disposition and whether this thread blocks it, for one test.
class ScopedSigpipe {
  public:
    ScopedSigpipe(void (*handler)(int), bool blocked) {
        old_handler_ = std::signal(SIGPIPE, handler);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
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

TEST(PosixProcess, ParentIsThisProcess) {
    const platform::Output output = probe::run(probe::command({"ppid"}));
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(output.out, std::to_string(platform::current_process_id()) + "\n");
}

// A child sees its standard streams and nothing else of this process: not the pipes of its other children,
// and not a descriptor that this process inherited without close-on-exec (a shell or a CI runner may pass
// some), as on Windows, where a child inherits only the handles it is given.
TEST(PosixProcess, SeesOnlyItsOwnStandardStreams) {
    // A second child holds pipes while the probe starts: none of them may leak into the probe.
    Child held = Child::start(probe::command({"sleep", "30000"}, Stdio::pipe));
    const int inherited = ::open("/dev/null", O_RDONLY); // without close-on-exec
    ASSERT_GE(inherited, 0);

    const platform::Output output = probe::run(probe::command({"fds"}, Stdio::pipe));
    ::close(inherited);
    EXPECT_EQ(output.out, "0 1 2\n");

    held.kill();
    EXPECT_EQ(held.wait(), -1);
}

// Closes this process's standard input for one test, so that the next descriptor made is 0.
class ScopedClosedStdin {
  public:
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

TEST(PosixProcess, PipesWorkWhileOurOwnStandardInputIsClosed) {
    platform::Output output;
    {
        const ScopedClosedStdin closed;
        Child child = Child::start(probe::command({"echo"}, Stdio::pipe));
        child.stdin_pipe()->write_all("through a pipe made on descriptor 0");
        output = child.wait_with_output();
    }
    EXPECT_EQ(output.out, "through a pipe made on descriptor 0");
    EXPECT_EQ(output.exit_code, 0);
}

TEST(PosixProcess, StartsWithSigpipeAtItsDefaultAndUnblocked) {
    const ScopedSigpipe ignored_and_blocked(SIG_IGN, true);
    const platform::Output output = probe::run(probe::command({"sigpipe"}));
    EXPECT_EQ(output.out, "default unblocked\n");
}

TEST(PosixProcess, EndedBySignalHasNoExitCode) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        Child child = Child::start(probe::command({"signal", std::to_string(signal)}));
        EXPECT_EQ(child.wait_with_output().exit_code, -1);
        EXPECT_EQ(child.try_wait(), -1);
        EXPECT_EQ(child.wait(), -1);
    }
}

TEST(PosixProcess, OwnProcessGroupIsLedByTheChild) {
    Command command = probe::command({"sleep", "30000"});
    command.own_process_group = true;
    Child child = Child::start(command);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child.id())), static_cast<pid_t>(child.id()));
    child.kill();
    EXPECT_EQ(child.wait(), -1);
}

TEST(PosixProcess, WritingToAnExitedChildRaisesNoSignal) {
    // With SIGPIPE at its default action a signal would end this test program.
    const ScopedSigpipe default_action(SIG_DFL, false);
    Child child = Child::start(probe::command({"exit", "0"}, Stdio::pipe));
    ASSERT_EQ(child.wait(), 0);
    EXPECT_THROW(child.stdin_pipe()->write_all("too late"), std::system_error);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE left blocked";
}

TEST(PosixProcess, ReleasingTheRecordNeitherKillsNorReaps) {
    std::uint32_t id = 0;
    {
        Child child = Child::start(probe::command({"sleep", "30000"}));
        id = child.id();
    }
    const auto pid = static_cast<pid_t>(id);
    EXPECT_EQ(::kill(pid, 0), 0) << "the child no longer runs";
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child was reaped";
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

} // namespace
