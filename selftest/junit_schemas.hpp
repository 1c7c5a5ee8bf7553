#pragma once
// A real consumer of the JUnit report: xmllint (libxml2-utils, a host tool that the Linux builds run) checks a
// report against our schema of what the harness writes (junit.xsd) and against the common JUnit schema that CI
// tools hold reports to (junit-10.xsd). Needs the compile definitions ${junit_validation_definitions}.

#include "base/path.hpp"
#include "platform/process.hpp"

#include <filesystem>
#include <string>

namespace selftest {

// What xmllint said of the report in `document` against each schema that refused it, the schema named;
// empty when both accept it.
inline std::string junit_schema_errors(const std::filesystem::path &document) {
    std::string errors;
    for (const char *schema : {JUNIT_SCHEMA, JUNIT_COMMON_SCHEMA}) {
        platform::Command command;
        command.program = XMLLINT;
        command.arguments = {"--noout", "--schema", schema, base::utf8_of(document)};
        command.stdin_mode = platform::Stdio::null;
        command.stdout_mode = platform::Stdio::pipe;
        command.stderr_mode = platform::Stdio::pipe;
        const platform::Output check = platform::Child::start(command).wait_with_output();
        if (check.exit_code != 0)
            errors += std::string(schema) + " refused it:\n" + check.out + check.err;
    }
    return errors;
}

} // namespace selftest
