#pragma once
// What the self-tests need to know about the system they run on.

#include "base/unique.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace host {

// True when this Windows program runs under Wine rather than on Windows; false elsewhere.
bool under_wine() noexcept;

// Sets `name` in this process's environment (from which children inherit) to `value`, or removes it when
// `value` is empty; false when the system refuses. Throws std::invalid_argument for text that Windows
// cannot hold (not UTF-8, or a NUL).
bool set_variable(const std::string &name, const std::optional<std::string> &value);

// How many bytes the pipe whose reading end is `read_end` (a file descriptor, a HANDLE) holds before a
// writer has to wait. Throws std::system_error.
std::size_t pipe_capacity(base::NativeHandle read_end);

} // namespace host
