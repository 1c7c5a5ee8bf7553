#pragma once
// Runs a build of the test program aimed at the scriptable stand-in for vesk, and reads what the stand-in
// recorded: shared by the tests that judge the program's runs against it.

#include "base/path.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace standin {

struct ProgramRun {
    int exit_code = -1;
    std::string report; // standard output, then standard error
    std::string out;
    std::string err;
    std::filesystem::path records;
};

// The test program built against the stand-in runs with the scenario selected through its environment,
// which it passes on to every product process unchanged.
inline ProgramRun run_program(const std::string &program, const std::string &scenario,
                              const std::filesystem::path &records, const std::vector<std::string> &args = {},
                              const std::vector<std::pair<std::string, std::string>> &extra_env = {}) {
    platform::Command command;
    command.program = program;
    command.arguments = args;
    command.env = {{"STANDIN_SCENARIO", scenario},
                   {"STANDIN_RECORD_DIR", base::utf8_of(records)},
                   {"STANDIN_MARKER", "inherited as it is"},
                   {"KOV_HOME", "/nowhere/replaced-by-the-sandbox"}};
    command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    platform::Output output = platform::Child::start(command).wait_with_output();
    return {output.exit_code, output.out + output.err, std::move(output.out), std::move(output.err), records};
}

// The run ended with `exit_code`, and its report holds each of `expected`.
inline void expect_ended(const ProgramRun &run, int exit_code, const std::vector<std::string> &expected) {
    EXPECT_EQ(run.exit_code, exit_code) << run.report;
    for (const std::string &text : expected)
        EXPECT_NE(run.report.find(text), std::string::npos) << "missing: " << text << "\n" << run.report;
}

// The record of the latest run of `command` ("listen" for the listener).
inline nlohmann::json record_of(const std::filesystem::path &records, const std::string &command) {
    return nlohmann::json::parse(platform::read_file(records / (command + ".json")));
}

} // namespace standin
