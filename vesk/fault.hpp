#pragma once
// Fault points: places where a test build of vesk can be paused, crashed or made to fail, so that tests
// can hit a timing window on purpose. The product links fault_none.cpp, where every point does nothing;
// only the test executable `vesk_fault_injected` links fault_injection.cpp, which obeys VESK_FAULT.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::fault {

// Marks the place named `name` (e.g. "delivered": a line is printed and its claim not yet completed).
void point(std::string_view name);

// True when the test build is told to make the OS refuse what point `name` asks of it (e.g. "watch": a
// change notification).
bool refused(std::string_view name);

// How many bytes of a write of `size` bytes to `path` succeed before the disk counts as full; `size` when
// the write goes through whole.
std::size_t writable(const std::filesystem::path &path, std::size_t size);

// The system clock's seconds since 1970 as the test build is told to set them (a stepped clock), or
// nullopt: the real clock.
std::optional<std::int64_t> clock_seconds();

} // namespace vesk::fault
