#pragma once
// Commands that start the probe child (probe.cpp lists its actions).

#include "platform/process.hpp"

#include <string>
#include <vector>

namespace probe {

// The probe with `arguments`, standard input from the null device, output and error piped.
inline platform::Command command(std::vector<std::string> arguments) {
    platform::Command command;
    command.program = PROBE_PATH;
    command.arguments = std::move(arguments);
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    return command;
}

inline platform::Output run(const platform::Command &command) {
    return platform::Child::start(command).wait_with_output();
}

} // namespace probe
