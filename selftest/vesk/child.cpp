/*
 * Starts a program with posix_spawn and watches it through pipes. run() feeds the input, collects
 * both outputs in one poll loop and returns once the process is reaped. Child leaves the process
 * running, with its input from /dev/null and its errors appended to a file, and lets the caller
 * read, signal and wait step by step. Its status_ stays empty until try_wait has reaped the
 * process; signal and the destructor rely on that to know whether pid_ still names the child.
 */
#include "child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vesk_test {

namespace {

// Reads errno, so it must be called straight after the call that failed, before anything else can
// change it.
[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::system_category(), what); }

// There is no destructor: an end stays open until it is passed to close_fd, and -1 marks it
// closed.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // With O_CLOEXEC the child gets only the copies that dup2 makes. If it inherited the write
        // end of its own input, it would never see the end of that input.
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
        read = fds[0];
        write = fds[1];
    }
};

// Resetting to -1 makes a second call harmless and makes poll skip the entry.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The environment strings for the child: ours, with `env` replacing or adding variables.
std::vector<std::string> environment_with(const Env &env) {
    std::map<std::string, std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        // Only the first '=' separates, so A=b=c gives the value b=c. An entry without one is
        // dropped.
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto &[name, value] : env) variables[name] = value;
    std::vector<std::string> strings;
    for (const auto &[name, value] : variables) strings.push_back(name + "=" + value);
    return strings;
}

// The result points into `strings`, which must outlive it and stay unchanged. The null pointer at
// the end is how exec finds the end of the list.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> result;
    for (std::string &s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Starts the child with `in`, `out` and `err` as its standard streams (each already open).
pid_t spawn(const std::string &program, const std::vector<std::string> &arguments, const Env &env, int in, int out,
            int err) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings = environment_with(env);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // The callers ignore SIGPIPE, and an ignored signal stays ignored across exec. The child gets
    // the default back, so writing to a closed pipe ends it as usual; the empty mask below
    // likewise undoes any blocked signals.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so fail() would not do here.
    // The program is taken as a path, with no search in PATH.
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::system_category(), "posix_spawn " + program);
    return pid;
}

// Death by a signal gives -1, which no exit status from 0 to 255 can equal.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int open_null() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("open /dev/null");
    return fd;
}

} // namespace

Outcome run(const std::string &program, const std::vector<std::string> &arguments, const Env &env,
            const std::string &input) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    const pid_t pid = spawn(program, arguments, env, in.read, out.write, err.write);
    // The parent must drop the child's ends: while it held out.write or err.write itself, the loop
    // below would never read an end of file.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    Outcome outcome;
    std::size_t written = 0;
    if (input.empty()) close_fd(in.write);
    while (out.read >= 0 || err.read >= 0) {
        // Built anew on each pass, because a stream closed meanwhile is -1 and poll then leaves
        // its revents at 0.
        pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (in.write >= 0 && fds[2].revents != 0) {
            // The pipe is non-blocking because POLLOUT promises only some room; a blocking write
            // could hang while the child waits for its output to be read. If 65536 of 100000 bytes
            // go through, the next pass offers the other 34464.
            const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size(); // child closed its input
            if (written == input.size()) close_fd(in.write);
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may come alone, and only the
            // read of 0 bytes closes the stream.
            if (fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(i == 0 ? out.read : err.read);
            }
        }
    }
    // A child may close its outputs before it has taken all its input. Closing here gives it the
    // end of file it may be waiting for, so that waitpid can return.
    close_fd(in.write);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    outcome.exit_code = decode(status);
    return outcome;
}

Child::Child(const std::string &program, const std::vector<std::string> &arguments, const Env &env,
             const std::string &stderr_path) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe out;
    int in = open_null();
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err < 0) fail("open stderr file");
    try {
        pid_ = spawn(program, arguments, env, in, out.write, err);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the descriptors are closed by
        // hand.
        close_fd(in), close_fd(err), close_fd(out.read), close_fd(out.write);
        throw;
    }
    close_fd(in);
    close_fd(err);
    close_fd(out.write);
    out_ = out.read;
}

Child::~Child() {
    // Without a status the child is not reaped yet, so pid_ is still its own and must be waited
    // for, or a zombie remains. SIGKILL cannot be caught, so that wait ends.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    close_fd(out_);
}

void Child::close_stdout() { close_fd(out_); }

// Waits up to `timeout` for the first data, then takes what is there without waiting again. An
// empty result can mean a timeout or the end of the output.
std::string Child::read_available(std::chrono::milliseconds timeout) {
    std::string data;
    pollfd fd{out_, POLLIN, 0};
    int wait_ms = static_cast<int>(timeout.count());
    while (::poll(&fd, 1, wait_ms) > 0) {
        char buffer[65536];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        wait_ms = 0;
    }
    return data;
}

// Asks the pipe how much it holds and takes nothing out.
int Child::unread_bytes() const {
    int count = 0;
    if (::ioctl(out_, FIONREAD, &count) != 0) fail("FIONREAD");
    return count;
}

void Child::signal(int number) {
    // Once reaped, the process id may belong to another process, so nothing is sent.
    if (!status_) ::kill(pid_, number);
}

std::optional<int> Child::try_wait() {
    // A process can be reaped only once, so the stored status answers later calls.
    if (status_) return status_;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) status_ = decode(status);
    return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // try_wait comes before the clock, so even a limit of 0 looks once. If time runs out the
    // result is empty and the child runs on.
    while (!try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

} // namespace vesk_test
