#pragma once
// What the capture backends (capture_posix.cpp, capture_win32.cpp) share with capture.cpp, which holds the
// capture's life: the record of an active capture, and the primitives each backend supplies.

#include "base/unique.hpp"
#include "harness/os_services.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace harness::sys {

// A C runtime descriptor that this process owns; closed once.
using Fd = base::UniqueCrtFd;

struct OutputCapture::State {
    base::UniqueNativeHandle file; // the capture file, open for reading at any offset
    Fd saved_out;                  // the standard descriptors from before the switch; invalid where there
    Fd saved_err;                  // was none (Windows without a console)
    bool switched = false;         // the standard streams point into the file
};

// ---- Supplied by each backend ----

// A new, empty capture file that no child process inherits and that goes away with its last handle.
base::UniqueNativeHandle create_capture_file();

// A copy of standard descriptor `fd` (1 or 2) to put back later; invalid where the process has none there.
// Throws std::system_error naming `what`.
Fd save_standard(int fd, const char *what);

// Points both standard streams (descriptors 1 and 2, and on Windows the standard handles) into the file.
// Throws std::system_error.
void switch_standard(const OutputCapture::State &state);

// Puts the saved standard descriptors back, and closes the ones that were not there; never throws.
void put_back_standard(OutputCapture::State &state) noexcept;

// Reads at most `size` bytes of the file at `offset`, leaving its shared position alone; 0 at its end.
// Throws std::system_error.
std::size_t read_captured_at(const OutputCapture::State &state, std::uint64_t offset, char *buffer,
                             std::size_t size);

} // namespace harness::sys
