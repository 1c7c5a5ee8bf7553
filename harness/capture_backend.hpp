#pragma once
// What the capture backends share: flushing the process's streams and C runtime descriptors.

#include "base/unique.hpp"

namespace harness::sys {

// Flushes the C and C++ standard streams, so that what was written before a switch of the standard
// descriptors lands where it was meant to. Never throws.
void flush_streams() noexcept;

// A C runtime descriptor that this process owns; closed once.
using Fd = base::UniqueCrtFd;

} // namespace harness::sys
