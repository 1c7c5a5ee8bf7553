#pragma once
// Commands that start the probe child (probe.cpp lists its actions), and the reading of its output.

#include "platform/process.hpp"
#include "probe_codes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace probe {

// The probe with `arguments`, standard input from `input` (the null device unless told), output and error
// piped.
inline platform::Command command(std::vector<std::string> arguments,
                                 platform::Stdio input = platform::Stdio::null) {
    platform::Command command;
    command.program = PROBE_PATH;
    command.arguments = std::move(arguments);
    command.stdin_mode = input;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    return command;
}

inline platform::Output run(const platform::Command &command) {
    return platform::Child::start(command).wait_with_output();
}

// The items that args and env write, each ended by a NUL byte.
inline std::vector<std::string> items(const std::string &out) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
        items.push_back(out.substr(start, end - start));
    EXPECT_EQ(start, out.size()) << "output does not end with a NUL byte";
    return items;
}

} // namespace probe
