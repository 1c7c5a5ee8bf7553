#pragma once
// What the process backends supply to the logic that process.cpp shares between them.

#include "platform/process.hpp"

#include <string>
#include <string_view>

namespace platform::detail {

// The signal's name ("SIGSEGV"), or empty where the platform has no such signal or the number is unknown.
std::string_view signal_name(int number) noexcept;

// True once children::refuse_new() has been called. A backend checks it under its registry's lock, in the
// same hold as the start it guards, so that no start slips past children::end_running().
bool new_children_refused() noexcept;

// How the children's registry describes a child: "pid 4711 (vesk poll a listen)".
std::string describe_child(std::uint32_t id, const Command &command);

} // namespace platform::detail
