// The probe child refuses a command line it cannot carry out as a whole, before it does anything: a test
// that misspells an action, or asks for one that this platform lacks, then fails plainly instead of
// passing on a probe that silently did less.

#include "probe.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Probe, RefusesTheWholeCommandLineAtAnyFaultAndNamesIt) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"out", "3", "no-such-action"}, "unknown action 'no-such-action'"},
        {{"out", "3", "exit"}, "action 'exit' needs a number from -2147483648 to 2147483647 after it"},
        {{"out", "3", "exit", "4294967296"},
         "action 'exit' needs a number from -2147483648 to 2147483647, not '4294967296'"},
        {{"out", "-1"}, "action 'out' needs a number from 0 to"},
        {{"sleep", "1x"}, "action 'sleep' needs a number from 0 to 86400000, not '1x'"},
        {{"err", ""}, "action 'err' needs a number"},
    };
#ifdef _WIN32
    for (const char *posix_only : {"ppid", "fds", "sigpipe", "signal"})
        cases.push_back({{"out", "3", posix_only},
                         "action '" + std::string(posix_only) + "' is not available on this platform"});
#endif
    for (const Case &row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.arguments));
        const platform::Output output = probe::run(probe::command(row.arguments));
        EXPECT_EQ(output.exit_code, probe::bad_command);
        EXPECT_EQ(output.out, "") << "the probe ran part of a refused command line";
        EXPECT_NE(output.err.find("probe: " + row.message), std::string::npos) << output.err;
    }
}

} // namespace
