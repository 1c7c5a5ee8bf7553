#pragma once
// vesk's command line: parsing, help texts and the mapping of errors to exit statuses.

#include <string>
#include <vector>

namespace vesk {

inline constexpr const char *version = "0.1.0";

// Runs the command that `arguments` (without the program name) select; returns the exit status: 0 on
// success, 1 when the command failed, 2 for a bad command line or input. Errors go to standard error.
int run_command_line(const std::vector<std::string> &arguments) noexcept;

} // namespace vesk
