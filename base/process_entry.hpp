#pragma once
// What a program receives from whoever starts it, as UTF-8: its arguments and its environment. On Windows
// both are read as UTF-16 and converted once here; main's argv and getenv would give them in the ANSI
// code page, losing what it cannot hold.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The program's arguments, its own name first. On POSIX these are `argv` as given; on Windows `argc` and
// `argv` are ignored and the arguments come from the UTF-16 command line, split as the C runtime splits it.
std::vector<std::string> program_arguments(int argc, char **argv);

// The value of environment variable `name`, std::nullopt when it is not set. Names compare as the platform
// compares them (without regard to case on Windows).
std::optional<std::string> environment_variable(std::string_view name);

} // namespace base
