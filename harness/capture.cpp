// The output capture's life, the same on every platform: start, move, finish, restore and read back. The
// backends (capture_posix.cpp, capture_win32.cpp) supply the file and the switch of the standard streams.

#include "harness/capture_backend.hpp"
#include "text/bounded.hpp"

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

namespace {

// Puts the standard streams back as they were before the switch, once; never throws.
void restore(OutputCapture::State &state) noexcept {
    if (!state.switched) {
        return;
    }
    state.switched = false;
    flush_streams();
    put_back_standard(state);
}

// Read through, so that memory does not grow with what the case printed.
std::string read_captured(const OutputCapture::State &state) {
    text::BoundedText kept(OutputCapture::kept_head_size, OutputCapture::kept_tail_size);
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = read_captured_at(state, kept.size(), buffer, sizeof buffer);
        if (got == 0) {
            return kept.text();
        }
        kept.append(std::string_view(buffer, got));
    }
}

} // namespace

OutputCapture OutputCapture::start() {
    auto state = std::make_unique<State>();
    state->file = create_capture_file();
    flush_streams();
    state->saved_out = save_standard(1, "saving standard output");
    state->saved_err = save_standard(2, "saving standard error");
    // From here on a failure must undo what was switched: the guard's destructor restores both streams.
    state->switched = true;
    OutputCapture guard(std::move(state));
    switch_standard(*guard.state_);
    return guard;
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
