#pragma once
// What the capture backends (capture_posix.cpp, capture_win32.cpp) share with capture.cpp, which holds the
// capture's life: the record of an active capture, and the primitives each backend supplies.

#include "base/unique.hpp"
#include "harness/os_services.hpp"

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

// Puts the standard streams back as they were before the switch, once; never throws. (Backend.)
void restore(OutputCapture::State &state) noexcept;

// Everything the capture file holds, whatever its shared position. Throws std::system_error. (Backend.)
std::string read_captured(const OutputCapture::State &state);

} // namespace harness::sys
