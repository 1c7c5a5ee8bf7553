// A child program for the platform tests: it runs the actions named on its command line, left to right.
//   args ...      writes every later argument, each followed by a NUL byte, and stops
//   env           writes every environment entry, each followed by a NUL byte
//   fds           writes the numbers of its open descriptors, each followed by a space
//   pids          writes its own process id and its parent's, space-separated
//   sigpipe       writes "default" or "ignored" for SIGPIPE, then " blocked" or " unblocked"
//   echo          copies standard input to standard output until its end
//   out N, err N  writes N bytes of 'x' to standard output or standard error
//   sleep MS      sleeps MS milliseconds
//   signal S      raises signal S
//   await-stop    writes "ready\n", waits for SIGTERM or SIGINT, then writes the signal's number
//   exit C        exits with code C
// Without arguments it writes "no arguments\n".

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            std::exit(90);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void write_repeated(int fd, std::size_t count) {
    const std::string block(64 * 1024, 'x');
    while (count > 0) {
        const std::size_t now = count < block.size() ? count : block.size();
        write_fd(fd, std::string_view(block).substr(0, now));
        count -= now;
    }
}

std::string open_descriptors() {
    DIR *folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        std::exit(91);
    std::vector<int> fds;
    while (const dirent *entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const int fd = std::stoi(name);
        if (fd != ::dirfd(folder))
            fds.push_back(fd);
    }
    ::closedir(folder);
    std::string listing;
    for (const int fd : fds)
        listing += std::to_string(fd) + " ";
    return listing;
}

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_stop(int number) {
    stop_signal = number;
}

// Blocks the stop signals until sigsuspend, so one that arrives after "ready" is never missed.
void await_stop() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigset_t waiting;
    ::pthread_sigmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction action {};
    action.sa_handler = note_stop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    write_fd(1, "ready\n");
    while (stop_signal == 0)
        ::sigsuspend(&waiting);
    write_fd(1, std::to_string(stop_signal));
}

std::string sigpipe_state() {
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    sigemptyset(&mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::string state = action.sa_handler == SIG_IGN   ? "ignored"
                        : action.sa_handler == SIG_DFL ? "default"
                                                       : "caught";
    state += sigismember(&mask, SIGPIPE) == 1 ? " blocked" : " unblocked";
    return state;
}

} // namespace

extern char **environ;

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        write_fd(1, "no arguments\n");
        return 0;
    }
    const auto number = [&](std::size_t i) {
        if (i >= args.size())
            std::exit(92);
        return std::stoull(args[i]);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &action = args[i];
        if (action == "args") {
            for (std::size_t k = i + 1; k < args.size(); ++k)
                write_fd(1, args[k] + '\0');
            return 0;
        } else if (action == "env") {
            for (char **entry = environ; *entry != nullptr; ++entry)
                write_fd(1, std::string(*entry) + '\0');
        } else if (action == "fds") {
            write_fd(1, open_descriptors());
        } else if (action == "pids") {
            write_fd(1, std::to_string(::getpid()) + " " + std::to_string(::getppid()));
        } else if (action == "sigpipe") {
            write_fd(1, sigpipe_state());
        } else if (action == "echo") {
            char buffer[4096];
            for (;;) {
                const ssize_t count = ::read(0, buffer, sizeof buffer);
                if (count < 0 && errno == EINTR)
                    continue;
                if (count <= 0)
                    break;
                write_fd(1, std::string_view(buffer, static_cast<std::size_t>(count)));
            }
        } else if (action == "out" || action == "err") {
            write_repeated(action == "out" ? 1 : 2, number(++i));
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(++i)));
        } else if (action == "await-stop") {
            await_stop();
        } else if (action == "signal") {
            std::raise(static_cast<int>(number(++i)));
        } else if (action == "exit") {
            return static_cast<int>(number(++i));
        } else {
            std::fprintf(stderr, "probe: unknown action %s\n", action.c_str());
            return 93;
        }
    }
    return 0;
}
