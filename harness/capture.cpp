// The output capture's life, the same on every platform; the backends switch the streams and read them
// back.

#include "harness/capture_backend.hpp"

#include <cstdio>
#include <iostream>
#include <utility>

namespace harness::sys {

void flush_streams() noexcept {
    try {
        std::cout.flush();
        std::cerr.flush();
        std::clog.flush();
    } catch (...) {
        // A stream that cannot be flushed loses its text either way; the switch must still happen.
    }
    std::fflush(nullptr);
}

OutputCapture::OutputCapture(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
OutputCapture::OutputCapture(OutputCapture &&other) noexcept = default;

OutputCapture &OutputCapture::operator=(OutputCapture &&other) noexcept {
    if (this != &other) {
        if (state_) {
            restore(*state_);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

OutputCapture::~OutputCapture() {
    if (state_) {
        restore(*state_);
    }
}

std::string OutputCapture::finish() {
    if (!state_) {
        return {};
    }
    const std::unique_ptr<State> state = std::move(state_);
    restore(*state);
    return read_captured(*state);
}

} // namespace harness::sys
