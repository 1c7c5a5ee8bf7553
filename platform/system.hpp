#pragma once
// Facts about this process and the clocks it reads.

#include <cstdint>
#include <string>

namespace platform {

// An unsigned 128-bit number. `__extension__` keeps -Wpedantic quiet about the GCC/Clang built-in type.
__extension__ typedef unsigned __int128 uint128;

// This process's id.
std::uint32_t current_process_id() noexcept;

// Whole nanoseconds since 1970-01-01 00:00:00 UTC at the wall clock's own resolution; 0 before then.
uint128 wall_clock_nanoseconds() noexcept;

// Decimal digits of an unsigned 128-bit number, no sign, no leading zeros.
std::string to_decimal(uint128 value);

} // namespace platform
