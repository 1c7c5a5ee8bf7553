#include "harness/capture_backend.hpp"

#include <cstdio>
#include <iostream>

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

} // namespace harness::sys
