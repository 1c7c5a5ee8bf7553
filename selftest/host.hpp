#pragma once
// What the self-tests need to know about the system they run on.

#include "base/process_entry.hpp"
#include "base/unique.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace host {

// True when this Windows program runs under Wine rather than on Windows; false elsewhere.
bool under_wine() noexcept;

// Sets `name` in this process's environment (from which children inherit) to `value`, or removes it when
// `value` is empty; false when the system refuses. Throws std::invalid_argument for text that Windows
// cannot hold (not UTF-8, or a NUL).
bool set_variable(const std::string &name, const std::optional<std::string> &value);

// Sets an environment variable of this process for one scope and puts the old value (or its absence) back
// when the scope ends, also when a test's assertion or an exception leaves it early.
class ScopedVariable {
  public:
    ScopedVariable(std::string name, const std::string &value)
        : name_(std::move(name)), old_(base::environment_variable(name_)) {
        EXPECT_TRUE(set_variable(name_, value)) << "cannot set " << name_;
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;
    ~ScopedVariable() { EXPECT_TRUE(set_variable(name_, old_)) << "cannot restore " << name_; }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// How many bytes the pipe whose reading end is `read_end` (a file descriptor, a HANDLE) holds before a
// writer has to wait. Throws std::system_error.
std::size_t pipe_capacity(base::NativeHandle read_end);

// True when process `id` is held still: stopped (state T in /proc/ID/stat) on Linux; on Windows, every
// thread of it suspended (its suspend count above 0). Throws std::system_error when it cannot be told.
bool process_held(std::uint32_t id);

} // namespace host
