// Runs the test program against a scriptable stand-in for vesk and judges its exit status and report, and
// what reached the product: arguments, environment, standard input and the sandbox's seeded files.

#include "base/path.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "tests/relay_duel.hpp"
#include "text/utf8.hpp"

#include "hex.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using standin::ProgramRun;
using standin::record_of;
using standin::run_program;
using standin::unhex;

struct Scenario {
    const char *name;
    int exit_code;
    std::vector<std::string> report_contains;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Scenario. Without it a failing row would be printed as raw bytes.
void PrintTo(const Scenario &scenario, std::ostream *out) {
    *out << scenario.name;
}

// The parameterised tests register under "Outcomes/ScenarioTest", so the plain TEST cases below
// can use the suite name ScenarioTest without clashing with this fixture.
class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, EndsWithTheExpectedStatusAndReport) {
    const Scenario &scenario = GetParam();
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run = run_program(RELAY_DUEL_STANDIN, scenario.name, records.path());

    // No using declaration names expect_ended; it is found because its first argument is a standin
    // type.
    expect_ended(run, scenario.exit_code, scenario.report_contains);
    // The sandbox home is gone once the program has ended, whatever the outcome.
    const nlohmann::json listener = record_of(records.path(), "listen");
    // The home's path is known here only from the HOME the listener recorded, so each row in the
    // table, failing ones included, must get as far as starting the listener.
    EXPECT_FALSE(fs::exists(base::path_from_utf8(listener["env"]["HOME"].get<std::string>())));
}

// Stops at the fixed prefix of the token, since rows match substrings and what follows the prefix
// is not known here.
const std::string token_line = "[racesender] RACE_TOKEN_body_";

// A run passes when the stream and hook counts add up to 1: "both" gives 1+1 and "stream_twice"
// 2+0, so each exits 101, as does "neither" with 0+0. The report quotes captured output with
// newlines escaped, hence "\\n" inside the quotes and a real "\n" between the two entries;
// "crlf_both" also expects no carriage return before the escaped newline. An empty session id
// counts as present, while a number or an array in its place is reported as a missing field.
// GoogleTest needs the row names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ScenarioTest,
    ::testing::Values(
        Scenario{"stream_only", 0, {"1 passed; 0 failed"}}, Scenario{"hook_only", 0, {"1 passed; 0 failed"}},
        Scenario{
            "both", 101, {"exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)"}},
        Scenario{"neither", 101, {"stream_count=0 hook_count=0", "stream stdout: \"\"\nhook stdout: \"\""}},
        Scenario{"stream_twice", 101, {"stream_count=2 hook_count=0", "stream stdout: \"" + token_line}},
        Scenario{"late", 0, {"1 passed; 0 failed"}}, Scenario{"ignores_stop", 0, {"1 passed; 0 failed"}},
        Scenario{"ill_formed_first", 101, {"stream_count=0 hook_count=0", "stream stdout: \"\"\n"}},
        Scenario{"crlf", 0, {"1 passed; 0 failed"}},
        Scenario{"crlf_both",
                 101,
                 {"stream stdout: \"listening\\n" + token_line, "\\n\"\nhook stdout: \"" + token_line}},
        Scenario{"info_missing", 101, {"info.json missing: "}},
        Scenario{"info_not_json", 101, {"info.json parse: "}},
        Scenario{"info_trailing_text", 101, {"info.json parse: "}},
        Scenario{"info_array", 101, {"session_id field missing"}},
        Scenario{"info_number_id", 101, {"session_id field missing"}},
        Scenario{"info_no_member", 101, {"session_id field missing"}},
        Scenario{"empty_session_id", 0, {"1 passed; 0 failed"}},
        Scenario{"odd_session_id", 0, {"1 passed; 0 failed"}},
        Scenario{"send_exits_3",
                 101,
                 {"send must exit 0; stderr: send refused: \xEF\xBF\xBD\xEF\xBF\xBD broken\n"}},
        Scenario{"hook_exits_2", 101, {"hook-check must always exit 0"}},
        Scenario{"hook_floods_stderr", 0, {"1 passed; 0 failed"}},
        Scenario{"send_waits_on_listener", 0, {"1 passed; 0 failed"}},
        Scenario{"listener_ends_at_once", 0, {"1 passed; 0 failed"}}),
    [](const ::testing::TestParamInfo<Scenario> &param) { return std::string(param.param.name); });

TEST(ScenarioTest, HookInputCarriesTheSessionIdUnescaped) {
    const struct {
        const char *scenario;
        std::string session_id;
    } rows[] = {{"empty_session_id", ""}, {"odd_session_id", "a\"b\\c"}};
    // Each row gets its own record directory, so the hook record read below can't be one left by
    // the previous row.
    for (const auto &row : rows) {
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, row.scenario, records.path());
        // Stops here on failure, because a run that ended early may have left no hook record to
        // parse.
        ASSERT_EQ(run.exit_code, 0) << run.report;
        const nlohmann::json hook = record_of(records.path(), "hook-check");
        const std::string input = unhex(hook["stdin_hex"].get<std::string>());
        EXPECT_EQ(input, "{\"session_id\":\"" + row.session_id + "\"}");
        // The fixed text around the id is 17 characters: 15 up to and including the opening quote
        // of the value, then the closing quote and brace. The odd id has 5 characters, so its
        // input is 22 long; escaping its quote and backslash would make it 24.
        EXPECT_EQ(input.size(), row.session_id.size() + 17);
        EXPECT_EQ(hook["env"]["VESK_SESSION_ID"], row.session_id);
    }
}

TEST(ScenarioTest, ProductSeesTheSandboxArgumentsAndInputs) {
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run = run_program(RELAY_DUEL_STANDIN, "stream_only", records.path());
    ASSERT_EQ(run.exit_code, 0) << run.report;

    const nlohmann::json listen = record_of(records.path(), "listen");
    const nlohmann::json send = record_of(records.path(), "send");
    const nlohmann::json hook = record_of(records.path(), "hook-check");
    const nlohmann::json stop = record_of(records.path(), "stop");
    const std::string home = listen["env"]["HOME"];
    // The name differs from run to run, so it is taken from the listener's own arguments and then
    // required, unchanged, in the send and stop calls.
    const std::string name = listen["args"][1];
    EXPECT_EQ(name.rfind("relay_duel_", 0), 0U) << name;

    // The whole argument array is compared, so an added, dropped or reordered argument fails as
    // well.
    EXPECT_EQ(listen["args"], nlohmann::json({"poll", name, "listen", "--setup", "--pulse-interval", "10"}));
    EXPECT_EQ(send["args"], nlohmann::json({"send", name, "racesender"}));
    EXPECT_EQ(hook["args"], nlohmann::json({"hook-check"}));
    EXPECT_EQ(stop["args"], nlohmann::json({"stop", name}));

    // All four processes must share one home, or the hook and stop calls would look at other state
    // than the listener's. KOV_HOME is the telling check: run_program sets it to a /nowhere path,
    // which the program must replace, while STANDIN_MARKER must come through untouched.
    for (const auto *record : {&listen, &send, &hook, &stop}) {
        const nlohmann::json &env = (*record)["env"];
        EXPECT_EQ(env["HOME"], home);
        EXPECT_EQ(env["USERPROFILE"], home);
        EXPECT_EQ(env["KOV_HOME"], base::utf8_of(base::path_from_utf8(home) / ".kov"));
        EXPECT_EQ(env["STANDIN_MARKER"], "inherited as it is");
    }
    // The listener is started without a session id; the hook call must get the same id in its
    // environment as in its standard input, checked below.
    EXPECT_FALSE(listen["env"].contains("VESK_SESSION_ID"));
    EXPECT_EQ(hook["env"]["VESK_SESSION_ID"], "session-1");

    const std::string token = unhex(send["stdin_hex"]);
    EXPECT_EQ(token.rfind("RACE_TOKEN_body_", 0), 0U) << token;
    EXPECT_EQ(token.back(), '\n');
    // The first newline is also the last character, so the token is sent as exactly one line.
    EXPECT_EQ(token.find('\n'), token.size() - 1);
    EXPECT_EQ(unhex(hook["stdin_hex"]), R"({"session_id":"session-1"})");
    EXPECT_EQ(unhex(stop["stdin_hex"]), "");

    // Before the listener's first run the home holds the host settings and the seed, and no state.
    EXPECT_FALSE(listen["kov_existed"].get<bool>());
    // Compares the full top-level listing, so any other entry in the fresh home fails the test.
    EXPECT_EQ(listen["top_level"], nlohmann::json({".claude"}));
    EXPECT_EQ(unhex(listen["files"]["settings.json"]), relay_duel::host_settings_text(STANDIN_PATH));
    EXPECT_EQ(unhex(listen["files"]["LIVE_AGENT_IDS.json"]), relay_duel::live_agent_ids_seed);
}

// How one run of the case ended, as a report shows it.
struct ShownRun {
    // Stays false when the report doesn't name the run or, in JUnit, names it more than once; the
    // other fields then mean nothing.
    bool shown = false;
    // True for a failure of any kind, a late listener included.
    bool failed = false;
    // The case waits a fixed 500 ms for the listener to start before it reads the listener's info file; on a
    // machine under load (Wine, sanitizers, parallel builds) a run can fail there, before it sends anything.
    bool listener_late = false;
    bool delivered_twice = false;
};

// Both causes are tied to a failed verdict, so matching text in a passing run is ignored. Only one
// delivery on each side counts as double here; two on the stream, "stream_count=2 hook_count=0",
// would leave delivered_twice false.
ShownRun judged(bool shown, bool failed, const std::string &text) {
    return {shown, failed, failed && text.find("info.json missing: ") != std::string::npos,
            failed && text.find("stream_count=1 hook_count=1") != std::string::npos};
}

// A run in the text report: its verdict line, and for a failure the output held back from it.
ShownRun shown_in_text(const std::string &report, const std::string &run_name) {
    // The " ... " after the name keeps run "#1" from matching the heading of "#10".
    const std::string heading = "test " + run_name + " ... ";
    const std::size_t at = report.find(heading);
    const bool failed = at != std::string::npos && report.compare(at + heading.size(), 7, "FAILED\n") == 0;
    const std::string section = "---- " + run_name + " stdout ----\n";
    const std::size_t start = report.find(section);
    // The section ends at the first blank line. If there is none, the subtraction from npos still
    // gives a huge length, and substr cuts it at the end of the report.
    const std::string output =
        start == std::string::npos ? std::string() : report.substr(start, report.find("\n\n", start) - start);
    return judged(at != std::string::npos, failed, output);
}

// A run in the JUnit report: its <testcase> element, once.
ShownRun shown_in_junit(const std::string &report, const std::string &classname,
                        const std::string &run_name) {
    const std::string open = "<testcase classname=\"" + classname + "\" name=\"" + run_name + "\"";
    const std::size_t at = report.find(open);
    // A repeated element is treated like a missing one, so the caller's check on shown rejects
    // both.
    if (at == std::string::npos || report.find(open, at + 1) != std::string::npos) {
        return {};
    }
    // Reaches to the next <testcase, or to the end of the report for the last run, so a failure is
    // not credited to the wrong run.
    const std::string element = report.substr(at, report.find("<testcase", at + 1) - at);
    return judged(true, element.find("<failure") != std::string::npos, element);
}

// The stand-in delivers every third message sent to it twice. Walking the runs in order, counting the runs
// that got as far as sending, each third such run must fail by a double delivery and every other one pass.
void expect_every_third_send_delivered_twice(const std::vector<ShownRun> &runs) {
    std::size_t sends = 0;
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const ShownRun &run = runs[index];
        const std::string which = "run #" + std::to_string(index + 1);
        ASSERT_TRUE(run.shown) << which;
        // A late run sent nothing, so it must not advance the count. If run 2 is late, runs 1, 3
        // and 4 are sends 1, 2 and 3, and run 4 is the one that must fail.
        if (run.listener_late) {
            continue;
        }
        ++sends;
        EXPECT_EQ(run.failed, sends % 3 == 0) << which;
        EXPECT_EQ(run.delivered_twice, sends % 3 == 0) << which;
    }
    // With fewer than three sends no double delivery would fall due, and the loop would pass
    // without having tested one.
    EXPECT_GE(sends, 3U) << "too few runs got as far as sending to judge the stand-in";
}

// Stress mode against a product that delivers every third message twice (counted across runs, so which runs
// double-deliver is fixed) and against a sound one.
TEST(StressTest, RepeatCountsTheFailedRunsBoundsTheRateAndNamesEachRun) {
    const std::string name = "stream_and_hook_check_deliver_exactly_once";
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run =
        run_program(RELAY_DUEL_STANDIN, "double_every_third", records.path(), {"--repeat", "20"});
    EXPECT_EQ(run.exit_code, 101) << run.report;
    EXPECT_NE(run.report.find("running 20 tests\n"), std::string::npos) << run.report;
    std::vector<ShownRun> shown;
    for (int iteration = 1; iteration <= 20; ++iteration) {
        shown.push_back(shown_in_text(run.report, name + "#" + std::to_string(iteration)));
    }
    expect_every_third_send_delivered_twice(shown);
    // Counts late runs along with double deliveries, as the program's own totals do.
    const auto failed = static_cast<std::size_t>(std::ranges::count(shown, true, &ShownRun::failed));
    EXPECT_NE(run.report.find("test result: FAILED. " + std::to_string(20 - failed) + " passed; " +
                              std::to_string(failed) + " failed;"),
              std::string::npos)
        << run.report;
    const std::string bound =
        "failure rate of " + name + ": " + std::to_string(failed) + " of 20 runs failed; at most ";
    EXPECT_NE(run.report.find(bound), std::string::npos) << run.report;
    // Holds only when no run was late: 20 sends give 6 double deliveries, whereas one late run
    // gives 19 sends, still 6 doubles, and 7 failures. With other totals the percentage is left
    // unchecked.
    if (failed == 6) {
        // The exact one-sided binomial upper limit for 6 failures in 20 runs is 0.5078.
        EXPECT_NE(run.report.find(bound + "50.8% at 95% confidence (Clopper-Pearson)\n"), std::string::npos)
            << run.report;
    }

    const platform::TempDir junit_records = platform::TempDir::create();
    const ProgramRun junit = run_program(RELAY_DUEL_STANDIN, "double_every_third", junit_records.path(),
                                         {"--repeat", "20", "-Zunstable-options", "--format", "junit"});
    EXPECT_EQ(junit.exit_code, 101) << junit.report;
    EXPECT_NE(junit.report.find(R"(tests="20")"), std::string::npos) << junit.report;
    shown.clear();
    for (int iteration = 1; iteration <= 20; ++iteration) {
        shown.push_back(
            shown_in_junit(junit.report, "relay_duel_standin", name + "#" + std::to_string(iteration)));
    }
    expect_every_third_send_delivered_twice(shown);

    const platform::TempDir sound_records = platform::TempDir::create();
    const ProgramRun sound =
        run_program(RELAY_DUEL_STANDIN, "stream_only", sound_records.path(), {"--repeat", "5"});
    std::size_t late = 0;
    for (int iteration = 1; iteration <= 5; ++iteration) {
        const ShownRun one = shown_in_text(sound.report, name + "#" + std::to_string(iteration));
        // A late listener is the one excuse for a failure against the sound product.
        EXPECT_TRUE(one.shown && (!one.failed || one.listener_late)) << iteration << "\n" << sound.report;
        late += one.listener_late ? 1U : 0U;
    }
    // A single late run turns the overall result into a failure, so the clean summary can be
    // required only when there was none.
    if (late == 0) {
        EXPECT_EQ(sound.exit_code, 0) << sound.report;
        EXPECT_NE(sound.report.find("test result: ok. 5 passed; 0 failed;"), std::string::npos)
            << sound.report;
        // With no failures in 5 runs the upper limit p solves (1 - p)^5 = 0.05, which gives
        // 0.4507, shown as 45.1%.
        EXPECT_NE(
            sound.report.find("0 of 5 runs failed; at most 45.1% at 95% confidence (Clopper-Pearson)\n"),
            std::string::npos)
            << sound.report;
    } else {
        EXPECT_EQ(sound.exit_code, 101) << sound.report;
    }
}

TEST(ScenarioTest, MissingProductFailsTheCaseAtItsStart) {
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run = run_program(RELAY_DUEL_MISSING_PRODUCT, "stream_only", records.path());
    EXPECT_EQ(run.exit_code, 101) << run.report;
    EXPECT_NE(run.report.find("spawn failed: "), std::string::npos) << run.report;
    EXPECT_TRUE(fs::is_empty(records.path()));
}

} // namespace
