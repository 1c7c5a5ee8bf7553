// POSIX backend of the harness's platform services.

#include "base/error.hpp"
#include "base/path.hpp"
#include "harness/capture_backend.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace harness::sys {

namespace {

// A copy of `fd` numbered 3 or above, so it never sits on a standard stream, and close-on-exec from the
// start so no child process inherits it.
Fd duplicate_above_standard(int fd, const char *what) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        base::throw_last_errno(what);
    }
    return Fd(copy);
}

void redirect(int from, int onto, const char *what) {
    while (::dup2(from, onto) < 0) {
        if (errno != EINTR) {
            base::throw_last_errno(what);
        }
    }
}

} // namespace

base::UniqueNativeHandle create_capture_file() {
    const std::filesystem::path folder = base::temporary_folder();
    std::string pattern = (folder / "harness-capture-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        base::throw_last_errno("creating the capture file in " + folder.string());
    }
    Fd file(fd);
    // Unlinked at once: the file lives only as long as its descriptor, whatever way the process ends.
    ::unlink(pattern.c_str());
    return duplicate_above_standard(file.get(), "moving the capture file off the standard streams");
}

Fd save_standard(int fd, const char *what) {
    return duplicate_above_standard(fd, what);
}

void switch_standard(const OutputCapture::State &state) {
    redirect(state.file.get(), STDOUT_FILENO, "redirecting standard output");
    redirect(state.file.get(), STDERR_FILENO, "redirecting standard error");
}

// The descriptors dup2 gives fds 1 and 2 are not close-on-exec, as standard streams must not be.
void put_back_standard(OutputCapture::State &state) noexcept {
    for (const auto &[saved, fd] :
         {std::pair{&state.saved_out, STDOUT_FILENO}, {&state.saved_err, STDERR_FILENO}}) {
        if (saved->valid()) {
            while (::dup2(saved->get(), fd) < 0 && errno == EINTR) {
            }
        }
        saved->reset();
    }
}

std::size_t read_captured_at(const OutputCapture::State &state, std::uint64_t offset, char *buffer,
                             std::size_t size) {
    for (;;) {
        const ssize_t got = ::pread(state.file.get(), buffer, size, static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            base::throw_last_errno("reading the capture file");
        }
    }
}

void name_current_thread(std::string_view name) noexcept {
    // Linux takes at most 15 bytes plus the terminator (pthread_setname_np(3)); cut on a UTF-8 character
    // boundary so the name stays readable.
    constexpr std::size_t limit = 15;
    std::size_t length = name.size() < limit ? name.size() : limit;
    if (length < name.size()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0U) == 0x80U) {
            --length;
        }
    }
    const std::string shortened(name.substr(0, length));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::string current_thread_name() {
    char buffer[64] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) {
        return {};
    }
    return buffer;
}

std::FILE *open_for_writing(const std::string &path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        base::throw_last_errno("opening '" + path + "' for writing");
    }
    std::FILE *file = ::fdopen(fd.get(), "w");
    if (file == nullptr) {
        base::throw_last_errno("opening '" + path + "' for writing");
    }
    fd.release(); // the stream owns it now
    return file;
}

bool stdout_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

void prepare_process() {
    // Cases write to their children's pipes; a child that has gone must give EPIPE, not kill the harness.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        base::throw_last_errno("ignoring SIGPIPE");
    }
}

namespace {

std::string_view interrupt_name(int number) noexcept {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

} // namespace

// The signals are blocked in every thread and taken by one thread of ours with sigwait, so that no thread is
// interrupted in the middle of its work and the clean-up runs outside any signal handler.
void watch_interrupts(void (*on_interrupt)(Interrupt interrupt)) {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&interrupts, number);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &interrupts, nullptr); error != 0)
        base::throw_errno(error, "blocking the interrupt signals");
    std::thread([interrupts, on_interrupt] {
        name_current_thread("interrupts");
        bool first = true;
        for (;;) {
            int number = 0;
            if (::sigwait(&interrupts, &number) != 0)
                continue;
            const Interrupt interrupt{number, interrupt_name(number)};
            on_interrupt(interrupt);
            if (!first)
                end_by_interrupt(interrupt);
            first = false;
        }
    }).detach();
}

void end_by_interrupt(Interrupt interrupt) noexcept {
    ::signal(interrupt.code, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, interrupt.code);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Aimed at this thread, where it is no longer blocked: its default action ends the process.
    ::raise(interrupt.code);
    ::_exit(128 + interrupt.code);
}

} // namespace harness::sys
