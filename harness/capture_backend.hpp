#pragma once
// What the capture backends share: flushing the process's streams and owning C runtime descriptors.

#include <utility>

namespace harness::sys {

// Flushes the C and C++ standard streams, so that what was written before a switch of the standard
// descriptors lands where it was meant to. Never throws.
void flush_streams() noexcept;

// Closes a C runtime descriptor (close or _close); each backend supplies it.
void close_descriptor(int fd) noexcept;

// A C runtime descriptor that this process owns; closed once.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) {
            close_descriptor(std::exchange(fd_, -1));
        }
    }

  private:
    int fd_ = -1;
};

} // namespace harness::sys
