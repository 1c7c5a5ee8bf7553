// Runs programs built on the harness as child processes and judges exit status, which cases ran, and the
// report: the demo program for every role of the command line, the real relay_duel for its registration.

#include "base/path.hpp"
#include "harness/failure_rate.hpp"
#include "harness/report.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "runner/cases.hpp"
#include "selftest/junit_schemas.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Environment = std::vector<std::pair<std::string, std::string>>;

// The fields stand in the order in which run() fills them by position. Two of them have the same
// type, so swapping out and err here, or in that return, would still compile and exchange the
// streams in every check.
struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`, each passed as one argument, and `env` set over the inherited environment;
// standard input is the null device, standard output and standard error are captured apart.
ChildRun run(const std::string &program, const std::vector<std::string> &args, const Environment &env = {}) {
    // The command is built field by field and no shell is involved, so an argument with spaces,
    // quotes or an empty string needs no quoting by the tests.
    platform::Command command;
    command.program = program;
    command.arguments = args;
    command.env = env;
    // A child that reads its input meets end of file at once instead of waiting on the terminal
    // the tests were started from.
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    // This blocks until the child has ended, so a test may hand a hanging case to run() only
    // together with --timeout. The interrupt test, which must act while its child is alive, starts
    // the child itself instead.
    platform::Output output = platform::Child::start(command).wait_with_output();
    return {output.exit_code, std::move(output.out), std::move(output.err)};
}

// Order and repeats are lost in the set: a case that runs three times under --repeat leaves three
// trace lines but one entry here. Comparing with such a set proves which cases ran, not how often.
std::set<std::string> lines_of(const fs::path &path) {
    std::set<std::string> lines;
    // A demo in which no case ran never creates its trace file. Returning an empty set for a
    // missing file lets such a run be compared with an empty `ran`, and lets wait_for_trace poll
    // before the file exists.
    if (!fs::exists(path)) {
        return lines;
    }
    std::istringstream file(platform::read_file(path));
    for (std::string line; std::getline(file, line);) {
        lines.insert(line);
    }
    return lines;
}

// Tags balance, one root element, and no raw '<' or stray '&' in text: enough to catch a broken document.
::testing::AssertionResult well_formed_xml(const std::string &xml) {
    std::vector<std::string> open;
    std::size_t roots = 0;
    // The XML declaration is stepped over because it has no closing tag: read as an element, `?xml
    // version="1.0"?` would be pushed on the stack and left open at the end.
    std::size_t i = xml.starts_with("<?xml") ? xml.find("?>") + 2 : 0;
    while (i < xml.size()) {
        if (xml[i] == '&') {
            const std::size_t semicolon = xml.find(';', i);
            // The semicolon may stand at most six characters after the '&'. `&quot;` puts it at
            // five and `&#10;` at four, so the references the reports use pass, while a bare '&'
            // in prose is caught unless a ';' happens to follow closely.
            if (semicolon == std::string::npos || semicolon - i > 6) {
                return ::testing::AssertionFailure() << "stray '&' at " << i;
            }
        }
        // An '&' that passed the check above also lands here and is stepped over as plain text, so
        // the characters of its reference are walked like all others.
        if (xml[i] != '<') {
            ++i;
            continue;
        }
        // Taking the first '>' as the end of the tag relies on attribute values having theirs
        // written as `&gt;`, which the escaping test below asks of xml_escaped.
        const std::size_t end = xml.find('>', i);
        if (end == std::string::npos) {
            return ::testing::AssertionFailure() << "unclosed tag at " << i;
        }
        const std::string tag = xml.substr(i + 1, end - i - 1);
        // A '<' here means the tag before it was never closed: `<a <b>` is read as the single tag
        // `a <b`.
        if (tag.find('<') != std::string::npos) {
            return ::testing::AssertionFailure() << "'<' inside a tag at " << i;
        }
        const bool closing = tag.starts_with("/");
        const bool empty = tag.ends_with("/");
        // The search for the name's end starts at 1 so that the leading slash of a closing tag is
        // not taken for it. `testcase name="x"` gives `testcase`, `skipped/` gives `skipped`, and
        // `/testcase` finds no end, so the rest of the tag is the name.
        const std::string name =
            tag.substr(closing ? 1 : 0, tag.find_first_of(" />", 1) - (closing ? 1U : 0U));
        if (closing) {
            // The stack makes nesting strict: a closing tag must match the element opened last, so
            // `<a><b></a></b>` is refused at `</a>` although the tags balance in number.
            if (open.empty() || open.back() != name) {
                return ::testing::AssertionFailure() << "</" << name << "> closes nothing open";
            }
            open.pop_back();
        } else {
            // An element that begins while nothing is open is a root. Self-closing ones count as
            // well, though they are not pushed, so `<a/><b/>` has two roots.
            roots += open.empty() ? 1U : 0U;
            if (!empty) {
                open.push_back(name);
            }
        }
        i = end + 1;
    }
    // An empty text has no root and fails here too, so a program that printed nothing cannot pass
    // for one that wrote a report.
    if (!open.empty() || roots != 1) {
        return ::testing::AssertionFailure() << open.size() << " elements left open, " << roots << " roots";
    }
    return ::testing::AssertionSuccess();
}

// Selects the check made on standard output as a whole, beyond the text fragments a row looks for:
// parsing line by line for JSON, tag balance for JUnit XML.
enum class Document { none, json_lines, junit_xml };

// One run of the demo and what must come of it. Rows are written by position and may stop after
// the last field they need; a row that needs a later field writes `{}` or Document::none for those
// in between. A new field therefore belongs at the end, with a default.
struct Row {
    // GoogleTest makes this the last part of the test's name, so it must be unique among the rows
    // and hold letters, digits and underscores only.
    const char *label;
    std::vector<std::string> args; // "{dir}" is replaced by the test's scratch folder
    int status;
    // The cases whose functions were entered, whether they passed or failed. The comparison is for
    // equality, so a case that ran without being listed fails the row as surely as one that is
    // missing.
    std::set<std::string> ran;
    // Each text is searched for on its own, so the order of two entries proves nothing. Lines that
    // must follow one another have to be joined in one entry, as the list_filtered row does.
    std::vector<std::string> out_has = {};
    std::vector<std::string> out_lacks = {};
    // Naming any text here in a row with status 101 and an empty `ran` also switches on the check
    // for a refused command line: two lines of error and an empty standard output.
    std::vector<std::string> err_has = {};
    Document document = Document::none;
    // When this is filled, the test reads results.log in the scratch folder, so the row's
    // arguments must send the log to `{dir}/results.log`. When it is empty no log is opened, which
    // suits the row whose log cannot be written.
    std::vector<std::string> log_has = {};
};

// GoogleTest finds this overload through the namespace of Row, so the two must stay together.
// Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const Row &row, std::ostream *out) {
    *out << row.label;
}

// expected_failure_happens belongs here although it calls fail: its message "boom expected here"
// contains the "boom expected" that its descriptor asks for. ignored_for_a_reason is in neither
// set, since a plain run does not enter it.
const std::set<std::string> passing = {"expected_failure_happens", "names_its_thread_long_enough",
                                       "passes_quietly_with_output", "second_thread_output_held_back"};
// expected_failure_wrong_text does fail, but with "boom with other words", which lacks the text
// its descriptor asks for, so the harness counts it as a failure.
const std::set<std::string> failing = {"check_eq_fails", "expected_failure_wrong_text",
                                       "throws_runtime_error"};

// The rows below call this while they are being initialised. That works because objects at
// namespace scope in one source file are initialised from top to bottom, so `passing` and
// `failing` must stay above `rows`, as must the two strings that follow.
std::set<std::string> all_but_ignored() {
    std::set<std::string> names = passing;
    names.insert(failing.begin(), failing.end());
    return names;
}

// The counts add up to the demo's eight cases, 4 + 3 + 1. A case added to its default list changes
// this line, one of the two sets above and the numbers in many rows.
const std::string full_run = "4 passed; 3 failed; 1 ignored; 0 measured; 0 filtered out";
// The common end of the refusal for options that need -Z. Each row puts the option's own name
// before it, so a message about a different option does not satisfy the row.
const std::string gated = "is only accepted with -Z unstable-options";

// Expected values follow from the demo's eight default cases in name order. `F.Fi...F` reads:
// check_eq_fails F, expected_failure_happens dot, expected_failure_wrong_text F,
// ignored_for_a_reason i, three dots for names_its, passes_quietly and second_thread,
// throws_runtime_error F. In the JSON listing, end_col 27 is 1 plus the 26 characters of the name.
// With --repeat 3 and two selected cases, 6 runs are announced, while the 6 filtered out are
// counted in cases, not in runs.
const Row rows[] = {
    {"no_arguments",
     {},
     101,
     all_but_ignored(),
     {"\nrunning 8 tests\n", "test check_eq_fails ... FAILED\n", "test passes_quietly_with_output ... ok\n",
      "test ignored_for_a_reason ... ignored, needs a network\n", "test result: FAILED. " + full_run,
      "failures:\n    check_eq_fails\n    expected_failure_wrong_text\n    throws_runtime_error\n"},
     {"demo: stdout of a passing case", "demo: stderr of a passing case", "second thread of a passing case",
      "\x1b[", "failure rate"}},
    {"substring_filter",
     {"second_thread"},
     0,
     {"second_thread_output_held_back"},
     {"running 1 test\n", "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out"}},
    {"filter_matching_nothing",
     {"no_case_has_this"},
     0,
     {},
     {"running 0 tests\n", "0 passed; 0 failed; 0 ignored; 0 measured; 8 filtered out"}},
    {"two_filters",
     {"passes_quietly", "happens"},
     0,
     {"passes_quietly_with_output", "expected_failure_happens"},
     {"2 passed; 0 failed"}},
    {"exact_with_part_of_a_name", {"--exact", "passes_quietly"}, 0, {}, {"8 filtered out"}},
    {"exact_with_whole_name",
     {"passes_quietly_with_output", "--exact"},
     0,
     {"passes_quietly_with_output"},
     {"1 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out"}},
    {"skip_repeated",
     {"--skip", "check_eq", "--skip=expected", "--skip", "throws"},
     0,
     {"names_its_thread_long_enough", "passes_quietly_with_output", "second_thread_output_held_back"},
     {"3 passed; 0 failed; 1 ignored; 0 measured; 4 filtered out"}},
    {"ignored_only",
     {"--ignored"},
     0,
     {"ignored_for_a_reason"},
     {"test ignored_for_a_reason ... ok\n", "1 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out"}},
    {"include_ignored",
     {"--include-ignored", "--skip", "fails", "--skip", "wrong", "--skip", "throws"},
     0,
     {"expected_failure_happens", "ignored_for_a_reason", "names_its_thread_long_enough",
      "passes_quietly_with_output", "second_thread_output_held_back"},
     {"5 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"}},
    {"ignored_and_include_ignored",
     {"--ignored", "--include-ignored"},
     101,
     {},
     {},
     {"running"},
     {"'--ignored' and '--include-ignored' exclude each other", "--help"}},
    {"list",
     {"--list"},
     0,
     {},
     {"check_eq_fails: test\n", "ignored_for_a_reason: test\n", "\n8 tests, 0 benchmarks\n"},
     {"running"}},
    {"list_filtered",
     {"--list", "thread"},
     0,
     {},
     {"names_its_thread_long_enough: test\nsecond_thread_output_held_back: test\n\n2 tests, 0 benchmarks\n"}},
    {"list_terse",
     {"--list", "--format", "terse"},
     0,
     {},
     {"passes_quietly_with_output: test\n"},
     {"benchmarks"}},
    {"two_threads_with_capture",
     {"--test-threads", "2"},
     101,
     all_but_ignored(),
     {full_run},
     {"demo: stdout of a passing case"}},
    {"two_threads_without_capture",
     {"--test-threads=2", "--nocapture"},
     101,
     all_but_ignored(),
     {full_run, "demo: stdout of a passing case"}},
    {"zero_threads", {"--test-threads", "0"}, 101, {}, {}, {"running"}, {"'--test-threads'", "'0'"}},
    {"non_numeric_threads", {"--test-threads=x"}, 101, {}, {}, {"running"}, {"'--test-threads'", "'x'"}},
    {"missing_value", {"--test-threads"}, 101, {}, {}, {"running"}, {"'--test-threads' needs a value"}},
    {"nocapture",
     {"--nocapture", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {"demo: stdout of a passing case\n"},
     {"---- passes_quietly_with_output stdout ----", "successes:"},
     {"demo: stderr of a passing case\n"}},
    {"show_output",
     {"--show-output", "second_thread"},
     0,
     {"second_thread_output_held_back"},
     {"\nsuccesses:\n\n---- second_thread_output_held_back stdout ----\n",
      "demo: second thread of a passing case\n", "demo: second thread's stderr\n",
      "successes:\n    second_thread_output_held_back\n"}},
    {"quiet",
     {"-q"},
     101,
     all_but_ignored(),
     {"running 8 tests\nF.Fi...F\n", full_run},
     {"test passes_quietly_with_output ... ok"}},
    {"terse", {"--format", "terse"}, 101, all_but_ignored(), {"running 8 tests\nF.Fi...F\n", full_run}},
    {"pretty", {"--format=pretty", "--quiet", "passes"}, 0, {"passes_quietly_with_output"}, {"\n.\n"}},
    {"color_always",
     {"--color", "always", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {"... \x1b[32mok\x1b[0m\n", "test result: \x1b[32mok\x1b[0m. 1 passed"}},
    {"color_never",
     {"--color=never", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {"... ok\n"},
     {"\x1b["}},
    {"color_bogus",
     {"--color", "bogus"},
     101,
     {},
     {},
     {"running"},
     {"'--color'", "'bogus'", "auto, always, never"}},
    {"format_bogus", {"--format", "xml"}, 101, {}, {}, {}, {"'--format'", "pretty, terse, json, junit"}},
    {"bench", {"--bench"}, 0, {}, {"0 passed; 0 failed; 8 ignored; 0 measured; 0 filtered out"}},
    {"logfile",
     {"--logfile", "{dir}/results.log", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {"test passes_quietly_with_output ... ok"},
     {},
     {},
     Document::none,
     {"test passes_quietly_with_output ... ok\n", "test result: ok. 1 passed"}},
    {"logfile_unwritable",
     {"--logfile={dir}/missing/results.log"},
     101,
     {},
     {},
     {"running"},
     {"'--logfile'", "missing/results.log"}},
    {"help",
     {"--help"},
     0,
     {},
     {"Usage: ", "--test-threads N", "--repeat N", "-Z unstable-options"},
     {"running"}},
    {"help_short", {"-h", "passes"}, 0, {}, {"Usage: "}},
    {"unknown_option",
     {"--frobnicate"},
     101,
     {},
     {},
     {"running"},
     {"unrecognised option '--frobnicate'", "--help"}},
    {"flag_given_a_value", {"--exact=yes"}, 101, {}, {}, {}, {"'--exact' takes no value"}},
    {"option_twice", {"--list", "--list"}, 101, {}, {}, {}, {"'--list' given more than once"}},
    {"unstable_bogus", {"-Z", "everything"}, 101, {}, {}, {}, {"'-Z'", "'everything'", "unstable-options"}},
    {"json_without_z", {"--format", "json"}, 101, {}, {}, {}, {"'--format json' " + gated}},
    {"junit_without_z", {"--format=junit"}, 101, {}, {}, {}, {"'--format junit' " + gated}},
    {"shuffle_without_z", {"--shuffle"}, 101, {}, {}, {}, {"'--shuffle' " + gated}},
    {"shuffle_seed_without_z", {"--shuffle-seed", "7"}, 101, {}, {}, {}, {"'--shuffle-seed' " + gated}},
    {"report_time_without_z", {"--report-time"}, 101, {}, {}, {}, {"'--report-time' " + gated}},
    {"explore_without_z", {"--explore-schedules"}, 101, {}, {}, {}, {"'--explore-schedules' " + gated}},
    {"schedule_seed_without_z", {"--schedule-seed=9"}, 101, {}, {}, {}, {"'--schedule-seed' " + gated}},
    {"schedule_seed_not_a_number",
     {"-Zunstable-options", "--schedule-seed", "0x5c"},
     101,
     {},
     {},
     {},
     {"option '--schedule-seed' needs a whole number from 0 to 18446744073709551615, got '0x5c'"}},
    {"explore_and_replay",
     {"-Zunstable-options", "--explore-schedules", "--schedule-seed", "9"},
     101,
     {},
     {},
     {"running"},
     {"'--explore-schedules' and '--schedule-seed' exclude each other"}},
    {"ensure_time_without_z", {"--ensure-time"}, 101, {}, {}, {}, {"'--ensure-time' " + gated}},
    {"fail_fast_without_z", {"--fail-fast"}, 101, {}, {}, {}, {"'--fail-fast' " + gated}},
    {"in_process_without_z",
     {"--force-run-in-process"},
     101,
     {},
     {},
     {},
     {"'--force-run-in-process' " + gated}},
    {"exclude_should_fail_without_z",
     {"--exclude-should-fail"},
     101,
     {},
     {},
     {},
     {"'--exclude-should-fail' " + gated}},
    {"json_run",
     {"-Z", "unstable-options", "--format", "json"},
     101,
     all_but_ignored(),
     {R"({ "type": "suite", "event": "started", "test_count": 8 })",
      R"({ "type": "test", "name": "passes_quietly_with_output", "event": "ok" })",
      R"("name": "ignored_for_a_reason", "event": "ignored", "message": "needs a network")",
      R"("event": "failed", "passed": 4, "failed": 3, "ignored": 1)",
      R"(three is not zero\n  left: 3\n right: 0)"},
     {},
     {},
     Document::json_lines},
    {"json_list",
     {"--list", "--format=json", "-Zunstable-options"},
     0,
     {},
     {R"("name": "passes_quietly_with_output", "ignore": false, "ignore_message": "", "source_path": "selftest/harness/demo_cases.cpp", "start_line": 1, "start_col": 1, "end_line": 1, "end_col": 27 })",
      R"("ignore": true, "ignore_message": "needs a network")",
      R"("tests": 8, "benchmarks": 0, "total": 8, "ignored": 1)"},
     {},
     {},
     Document::json_lines},
    {"junit_run",
     {"--format", "junit", "-Z", "unstable-options"},
     101,
     all_but_ignored(),
     {R"(failures="3" tests="8" skipped="1")", R"(name="ignored_for_a_reason" time="0.000"><skipped/>)",
      "three is not zero&#10;  left: 3&#10; right: 0",
      // The failure's text holds its message and the held-back output, for dashboards that read only it.
      R"(right: 0">assertion `left == right` failed: three is not zero&#10;  left: 3&#10; right: 0&#10;&#10;)"
      "demo: second thread of a failing case&#10;",
      R"(<testcase classname="harness_demo" name="passes_quietly_with_output" time=")"},
     {"demo: stdout of a passing case"},
     {},
     Document::junit_xml},
    {"shuffle", {"-Zunstable-options", "--shuffle"}, 101, all_but_ignored(), {"shuffle seed: ", full_run}},
    {"shuffle_seed",
     {"-Zunstable-options", "--shuffle-seed=7", "-q"},
     101,
     all_but_ignored(),
     {"running 8 tests\nshuffle seed: 7\n", full_run}},
    {"report_time",
     {"-Zunstable-options", "--report-time", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {"test passes_quietly_with_output ... ok <0."}},
    {"ensure_time",
     {"-Zunstable-options", "--ensure-time", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {"test passes_quietly_with_output ... ok <0."}},
    {"fail_fast",
     {"-Zunstable-options", "--fail-fast"},
     101,
     {"check_eq_fails"},
     {"0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"}},
    {"force_run_in_process",
     {"-Zunstable-options", "--force-run-in-process", "passes"},
     0,
     {"passes_quietly_with_output"},
     {"1 passed"}},
    {"exclude_should_fail",
     {"-Zunstable-options", "--exclude-should-fail"},
     101,
     {"check_eq_fails", "names_its_thread_long_enough", "passes_quietly_with_output",
      "second_thread_output_held_back", "throws_runtime_error"},
     {"3 passed; 2 failed; 1 ignored; 0 measured; 2 filtered out"}},
    {"repeat",
     {"--repeat", "3", "passes_quietly", "check_eq"},
     101,
     {"check_eq_fails", "passes_quietly_with_output"},
     {"running 6 tests\n", "test check_eq_fails#1 ... FAILED\n", "test check_eq_fails#3 ... FAILED\n",
      "test passes_quietly_with_output#2 ... ok\n", "---- check_eq_fails#2 stdout ----\n",
      "failures:\n    check_eq_fails#1\n    check_eq_fails#2\n    check_eq_fails#3\n",
      "test result: FAILED. 3 passed; 3 failed; 0 ignored; 0 measured; 6 filtered out",
      "failure rate of check_eq_fails: 3 of 3 runs failed; at most 100% at 95% confidence "
      "(Clopper-Pearson)\n",
      "failure rate of passes_quietly_with_output: 0 of 3 runs failed; at most 63.2% at 95% confidence "
      "(Clopper-Pearson)\n"},
     {"test check_eq_fails ... "}},
    {"repeat_zero", {"--repeat", "0"}, 101, {}, {}, {"running"}, {"'--repeat'", "'0'"}},
    {"repeat_not_a_number", {"--repeat=many"}, 101, {}, {}, {"running"}, {"'--repeat'", "'many'"}},
    // The runs are made one by one as they start: a huge count starts at once...
    {"repeat_largest_starts_at_once",
     {"--repeat", "1000000000000000", "-Zunstable-options", "--fail-fast", "check_eq"},
     101,
     {"check_eq_fails"},
     {"running 1000000000000000 tests\n", "test check_eq_fails#1 ... FAILED\n", "1 failed;"},
     {"check_eq_fails#2"}},
    // ...but more runs than a program can keep for its report are refused before any starts.
    {"repeat_beyond_what_a_report_holds",
     {"--repeat", "18446744073709551615", "check_eq"},
     101,
     {},
     {},
     {"running"},
     {"--repeat 18446744073709551615 makes more runs than the ",
      " one program can report (each run's result is kept for the report at the end)"}},
    {"repeat_json",
     {"--repeat", "20", "-Zunstable-options", "--format", "json", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {R"({ "type": "suite", "event": "started", "test_count": 20 })",
      R"({ "type": "test", "name": "passes_quietly_with_output#20", "event": "ok" })",
      R"("failure_rates": [{"name":"passes_quietly_with_output","runs":20,"failed":0,"bound":0.139108)",
      R"("confidence":0.95,"method":"Clopper-Pearson"}] })"},
     {},
     {},
     Document::json_lines},
    {"repeat_junit",
     {"--repeat", "2", "--format=junit", "-Zunstable-options", "check_eq"},
     101,
     {"check_eq_fails"},
     {R"(failures="2" tests="2")", R"(<testcase classname="harness_demo" name="check_eq_fails#1")",
      R"(<testcase classname="harness_demo" name="check_eq_fails#2")"},
     {},
     {},
     Document::junit_xml},
    {"junit_show_output",
     {"--format=junit", "-Zunstable-options", "--show-output", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {R"(name="passes_quietly_with_output" time=")", "<system-out>demo: stdout of a passing case&#10;demo: "
                                                     "stderr of a passing case&#10;</system-out></testcase>"},
     {},
     {},
     Document::junit_xml},
    {"everything_after_double_dash_filters", {"--", "--list"}, 0, {}, {"running 0 tests", "8 filtered out"}},
    {"timeout_without_z", {"--timeout", "5"}, 101, {}, {}, {}, {"'--timeout' " + gated}},
    {"timeout_zero", {"-Zunstable-options", "--timeout=0"}, 101, {}, {}, {"running"}, {"'--timeout'", "'0'"}},
    {"timeout_not_a_number",
     {"-Zunstable-options", "--timeout", "5s"},
     101,
     {},
     {},
     {"running"},
     {"'--timeout' needs a number of seconds greater than 0", "'5s'"}},
    {"timeout_not_reached",
     {"-Zunstable-options", "--timeout", "600", "passes_quietly"},
     0,
     {"passes_quietly_with_output"},
     {"1 passed; 0 failed"}},
};

// Holds no state of its own; it exists to hand one Row to each instance of the test, so rows
// cannot influence one another through it.
class CommandLineTest : public ::testing::TestWithParam<Row> {};

// Turns one row into one child process and checks it from several sides: exit status, the trace
// the cases left, fragments of both streams, then the document and the log where the row asks for
// them. The checks go on after a failure, so one run shows everything that is wrong with a row.
TEST_P(CommandLineTest, EndsWithTheExpectedStatusCasesAndReport) {
    const Row &row = GetParam();
    // A folder for each row makes sure that the trace and the log start out missing. With a shared
    // one, cases traced by an earlier row would turn up in this row's set.
    const platform::TempDir scratch = platform::TempDir::create();
    std::vector<std::string> args;
    // The argument is copied because the row is constant and the placeholder is replaced in place.
    // Only the first `{dir}` of an argument is replaced, and 5 is the length of that placeholder.
    for (std::string arg : row.args) {
        if (const auto at = arg.find("{dir}"); at != std::string::npos) {
            arg.replace(at, 5, base::utf8_of(scratch.path()));
        }
        args.push_back(arg);
    }
    const fs::path trace = scratch.path() / "trace";
    const ChildRun result = run(HARNESS_DEMO, args, {{"HARNESS_DEMO_TRACE", base::utf8_of(trace)}});
    const std::string context = "stdout:\n" + result.out + "\nstderr:\n" + result.err;

    EXPECT_EQ(result.status, row.status) << context;
    // The trace is written by the case functions themselves, so this does not depend on the
    // report: a case that ran but was left out of the report, or was reported without running,
    // shows up here.
    EXPECT_EQ(lines_of(trace), row.ran) << context;
    for (const std::string &text : row.out_has) {
        EXPECT_NE(result.out.find(text), std::string::npos) << "missing: " << text << "\n" << context;
    }
    for (const std::string &text : row.out_lacks) {
        EXPECT_EQ(result.out.find(text), std::string::npos) << "present: " << text << "\n" << context;
    }
    for (const std::string &text : row.err_has) {
        EXPECT_NE(result.err.find(text), std::string::npos) << "missing: " << text << "\n" << context;
    }
    // Status 101 alone does not tell a refusal from a run with failing cases. Together with an
    // empty trace and text expected on standard error it does, so rows such as format_bogus get
    // the check for an empty standard output without asking for it.
    if (row.status == 101 && row.ran.empty() && !row.err_has.empty()) {
        // A refused command line: one error line naming the option, then the hint.
        EXPECT_EQ(std::ranges::count(result.err, '\n'), 2) << result.err;
        EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
        EXPECT_EQ(result.out, "");
    }
    if (row.document == Document::json_lines) {
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // Each line is one whole JSON document: an object that names its event.
            const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            // Parsing was told not to throw, so broken JSON arrives as a discarded value, for
            // which is_object() is false. The bad line is then printed by this check and the loop
            // goes on. An empty line fails in the same way.
            EXPECT_TRUE(event.is_object() && event.contains("type") && event.contains("event")) << line;
        }
    }
    if (row.document == Document::junit_xml) {
        EXPECT_TRUE(well_formed_xml(result.out)) << result.out;
    }
    if (!row.log_has.empty()) {
        const std::string log = platform::read_file(scratch.path() / "results.log");
        for (const std::string &text : row.log_has) {
            EXPECT_NE(log.find(text), std::string::npos) << "log lacks: " << text << "\n" << log;
        }
        // The log is meant for reading as a plain file, so it must hold no terminal colour
        // sequences.
        EXPECT_EQ(log.find("\x1b["), std::string::npos);
    }
}

// Labels instead of GoogleTest's running numbers keep a row's test name stable when rows are added
// above it, and let one row be picked by name.
INSTANTIATE_TEST_SUITE_P(Demo, CommandLineTest, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row> &row_info) {
                             return std::string(row_info.param.label);
                         });

// Where `needle` starts in `file`: line and column, counted from 1.
std::pair<std::size_t, std::size_t> position_in(const fs::path &file, std::string_view needle,
                                                bool at_line_start) {
    // Tests look positions up in the source as it is now instead of writing down line numbers, so
    // moving code about in that file does not break them. The first match wins, so the needle must
    // not occur earlier, for instance in a comment.
    std::istringstream source(platform::read_file(file));
    std::size_t number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        const std::size_t at = line.find(needle);
        // With at_line_start only a match in the first column counts, which leaves out indented
        // calls and comments that mention the same text and finds the definition.
        if (at != std::string::npos && (!at_line_start || at == 0)) {
            return {number, at + 1};
        }
    }
    return {0, 0};
}

TEST(CaptureTest, FailureShowsHeldBackTextMessageAndPosition) {
    const ChildRun result = run(HARNESS_DEMO, {"check_eq_fails", "throws_runtime_error"});
    ASSERT_EQ(result.status, 101) << result.out;

    const auto [line, column] = position_in(DEMO_SOURCE, "harness::check_eq(3, 0", false);
    // The search text must be kept in step with the call in the demo: if the arguments there
    // change, it stops here rather than in a puzzling mismatch further down.
    ASSERT_NE(line, 0U);
    // Compilers place a call's column on its name or on its opening parenthesis.
    // Shown with the build platform's separator.
    const std::string at_line = "thread 'check_eq_fails' failed at " +
                                base::utf8_of(fs::path("selftest") / "harness" / "demo_cases.cpp") + ":" +
                                std::to_string(line) + ":";
    const std::size_t found = result.out.find(at_line);
    ASSERT_NE(found, std::string::npos) << result.out;
    // std::stoul reads the digits right after the line's colon and stops at the first character
    // that is not a digit, so the rest of the report does not matter.
    const std::size_t shown_column = std::stoul(result.out.substr(found + at_line.size()));
    // The found position is where `harness::` starts. Nine characters on stands the name
    // `check_eq`, and eight more on, at 17, its opening parenthesis; one of the three is accepted
    // whichever compiler built the demo.
    EXPECT_TRUE(shown_column == column || shown_column == column + 9 || shown_column == column + 17)
        << shown_column;

    EXPECT_NE(result.out.find("---- check_eq_fails stdout ----\ndemo: second thread of a failing case\n"),
              std::string::npos);
    EXPECT_NE(
        result.out.find(":\nassertion `left == right` failed: three is not zero\n  left: 3\n right: 0\n"),
        std::string::npos)
        << result.out;
    // Text from a second thread is held back and shown with the case, in the order it was written.
    const std::size_t second = result.out.find("demo: second thread of a failing case\n");
    const std::size_t before = result.out.find("demo: before the check\n");
    const std::size_t failed = result.out.find("thread 'check_eq_fails' failed");
    // A missing text gives npos, the largest value, so the first comparison fails if the thread's
    // line is absent and the second if "before the check" is. The failure line is already known to
    // be there from the assertion on its position above.
    EXPECT_LT(second, before);
    EXPECT_LT(before, failed);
    // The colon follows "failed" directly: an exception that escapes the case carries no source
    // position, unlike the failed check above, whose line reads "failed at" with a file, line and
    // column.
    EXPECT_NE(
        result.out.find("thread 'throws_runtime_error' failed:\nuncaught exception: demo runtime error\n"),
        std::string::npos)
        << result.out;
    // What a failing case printed is shown inside the report on standard output, so nothing may
    // leak to standard error.
    EXPECT_EQ(result.err, "");
}

TEST(CaptureTest, ExpectedFailureWithOtherTextFailsWithANote) {
    // The filter matches two cases with the same expected text, "boom expected". One fails with
    // that text and counts as passed, the other fails with different words, and the status 101
    // comes from that second one alone.
    const ChildRun result = run(HARNESS_DEMO, {"expected_failure"});
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.out.find("test expected_failure_happens ... ok\n"), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("note: the failure message did not contain the expected text\n"
                        "  failure message: \"boom with other words\"\n    expected text: \"boom expected\""),
        std::string::npos)
        << result.out;
}

TEST(CaptureTest, CaseThreadIsNamedAfterTheCaseWithinTheOsLimit) {
    // The case passes, so its output would be held back and dropped; --nocapture is what makes the
    // printed thread name visible.
    const ChildRun result = run(HARNESS_DEMO, {"--nocapture", "names_its_thread"});
    EXPECT_EQ(result.status, 0);
#ifdef _WIN32
    // A thread description holds the whole name.
    const std::string shown = "thread name: names_its_thread_long_enough\n";
#else
    // Linux keeps 15 bytes of a thread's name.
    const std::string shown = "thread name: names_its_threa\n";
#endif
    EXPECT_NE(result.out.find(shown), std::string::npos) << result.out;
}

// A program built on the harness takes its arguments and variables as UTF-8 on every platform (Windows hands
// main's argv and getenv the ANSI code page, which holds no Japanese and no emoji).
TEST(ExitTest, NonAsciiArgumentsAndVariablesReachTheProgramWhole) {
    const platform::TempDir scratch = platform::TempDir::create();
    // The name mixes UTF-8 sequences of two, three and four bytes, so a conversion that copes with
    // accents but not with characters beyond the basic plane is still noticed.
    const fs::path folder =
        scratch.path() / base::path_from_utf8("dossier \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
    // The folder must exist before the run: a log in a missing folder is refused, as the
    // logfile_unwritable row expects.
    fs::create_directory(folder);
    const fs::path log = folder / "results.log";
    const fs::path trace = folder / "trace";
    const ChildRun result = run(HARNESS_DEMO, {"--logfile", base::utf8_of(log), "passes_quietly"},
                                {{"HARNESS_DEMO_TRACE", base::utf8_of(trace)}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The trace path travels in an environment variable and the log path in an argument, so the
    // two checks tell which of the two ways damaged the name.
    EXPECT_EQ(lines_of(trace), std::set<std::string>{"passes_quietly_with_output"});
    ASSERT_TRUE(fs::exists(log)) << result.err;
    EXPECT_NE(platform::read_file(log).find("test passes_quietly_with_output ... ok\n"), std::string::npos);
}

TEST(ExitTest, EscapingExceptionFromTheHarnessMainGives101) {
    // The variable makes the demo's own main function throw before it calls test_main. The
    // exception therefore has to be dealt with in run_main, and the filter, which alone would end
    // with status 0, has no effect.
    const ChildRun result = run(HARNESS_DEMO, {"passes_quietly"}, {{"HARNESS_DEMO_THROW", "1"}});
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.err.find("thrown from the harness main"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("running"), std::string::npos);
}

TEST(ExitTest, FailedReportOrListingWriteGives101) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that refuses writes as /dev/full does (NUL accepts everything)";
#else
    // The one place a shell is needed: to open /dev/full as the demo's standard output.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"passes_quietly"}, {"--list"}}) {
        // For `sh -c`, the first argument after the script becomes $0 and the rest $@, so the
        // demo's path and arguments reach it without being quoted into the script. With exec the
        // demo replaces the shell, and the status seen is its own.
        std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" >/dev/full", HARNESS_DEMO};
        shell_args.insert(shell_args.end(), args.begin(), args.end());
        const ChildRun result = run("/bin/sh", shell_args);
        // Both command lines end with 0 when their output can be written, as the rows above show,
        // so 101 can only come from the refused write. One covers the report, the other the
        // listing.
        EXPECT_EQ(result.status, 101) << args.front();
        EXPECT_NE(result.err.find("error: writing the"), std::string::npos) << result.err;
    }
#endif
}

TEST(FailureRateTest, ExactBinomialLimitWithAndWithoutFailures) {
    // Each row holds the limit to seven decimals. For 0 of 1 it is 1 - 0.05 = 0.95. For 1 of 20 it
    // is the p at which (1-p)^20 + 20p(1-p)^19 falls to 0.05, about 0.0077 + 0.0423 at p = 0.2161.
    // When every run failed the limit is 1.
    const struct {
        std::size_t failed;
        std::size_t runs;
        double upper;
        std::string_view method;
    } bounds[] = {
        // Nothing failed: 1 - 0.05^(1/runs), below the rule of three's 3/runs (1 for a single run).
        {0, 20, 0.1391083, "Clopper-Pearson"},
        {0, 1, 0.95, "Clopper-Pearson"},
        {0, 3, 0.6315969, "Clopper-Pearson"},
        {0, 3000, 0.0009981, "Clopper-Pearson"},
        {20, 20, 1.0, "Clopper-Pearson"},
        // One-sided 95 % limits: P(X <= failed) = 0.05 at p = upper, computed apart with exact binomial sums.
        {1, 20, 0.2161062, "Clopper-Pearson"},
        {6, 20, 0.5078184, "Clopper-Pearson"},
        {1, 3, 0.8646496, "Clopper-Pearson"},
        {5, 1000, 0.0104841, "Clopper-Pearson"},
    };
    for (const auto &row : bounds) {
        const harness::FailureRateBound bound = harness::failure_rate_bound(row.failed, row.runs);
        // The tolerance is wider than the rounding of the table's seventh decimal, yet tight
        // enough that an approximation such as 3/runs fails: for 3000 runs that gives 0.001
        // instead of 0.0009981.
        EXPECT_NEAR(bound.upper, row.upper, 1e-6) << row.failed << " of " << row.runs;
        EXPECT_EQ(bound.method, row.method) << row.failed << " of " << row.runs;
    }
}

// A real consumer of JUnit XML: xmllint validates every report against the schemas that dashboards rely on,
// including one classname and name pair per testcase and a failure's text. Linux only: xmllint is a host
// tool.
TEST(JunitTest, SchemaValidatorAcceptsTheReportsAndRefusesADuplicatedCase) {
#ifdef _WIN32
    GTEST_SKIP() << "xmllint runs on the build host; the Linux builds run this test";
#else
    // An empty path means the build found no xmllint. That fails the test instead of skipping it,
    // so a host without the tool does not look like one on which the reports were validated.
    ASSERT_STRNE(XMLLINT, "") << "xmllint not found: run scripts/install-deps.sh --tests (package libxml2-utils)";
    const platform::TempDir scratch = platform::TempDir::create();
    // The sets vary what a schema might object to: a skipped case, names with a `#1` suffix next
    // to captured output, and a run without capture. check_eq_fails runs in all three, so each is
    // expected to end with 101.
    const std::vector<std::string> runs[] = {
        {},
        {"--repeat", "3", "--show-output"},
        {"--include-ignored", "--nocapture"},
    };
    for (const std::vector<std::string> &extra : runs) {
        // The path is the same in every round, so the check also needs the log of the round before
        // to be replaced: two documents in one file would have two roots and be refused.
        const fs::path report = scratch.path() / "report.xml";
        std::vector<std::string> args = {"-Zunstable-options", "--format", "junit", "--logfile",
                                         base::utf8_of(report)};
        args.insert(args.end(), extra.begin(), extra.end());
        const ChildRun demo = run(HARNESS_DEMO, args);
        ASSERT_EQ(demo.status, 101) << demo.err;
        EXPECT_EQ(selftest::junit_schema_errors(report), "");
    }

    // The uniqueness rule is live: the same report with one name repeated is refused.
    const ChildRun demo =
        run(HARNESS_DEMO, {"-Zunstable-options", "--format", "junit", "--repeat", "2", "passes"});
    // "passes" selects one case, so its two runs are named `...#1` and `...#2`. Replacing `#2"` by
    // `#1"`, closing quote included, gives both the same name within the attribute and leaves the
    // rest of the report as it was.
    std::string duplicated = demo.out;
    duplicated.replace(duplicated.find("#2\""), 3, "#1\"");
    const fs::path broken = scratch.path() / "duplicated.xml";
    platform::write_file(broken, duplicated);
    const std::string refused = selftest::junit_schema_errors(broken);
    // These are xmllint's words for a broken uniqueness rule. Looking for them makes sure that the
    // document is refused for the repeated name and not for some damage done by the edit.
    EXPECT_NE(refused.find("Duplicate key-sequence"), std::string::npos) << refused;
#endif
}

// --ensure-time fails a case that passed but overran its critical time limit (0.1 s for a unit case), while
// --report-time alone only shows the time; a case within its limit passes either way (the ensure_time row).
TEST(EnsureTime, FailsAPassingCaseThatOverranItsCriticalLimit) {
    // The selected case sleeps 150 ms against a limit of 0.1 s and then returns success. Its
    // result is the same in all three rows, so the change from 0 to 101 comes from --ensure-time
    // alone.
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out_has;
    } limits[] = {
        {{"--report-time"}, 0, {"test overruns_its_time_limit ... ok <", "1 passed; 0 failed"}},
        {{"--ensure-time"},
         101,
         {"test overruns_its_time_limit ... FAILED <",
          "---- overruns_its_time_limit stdout ----\nnote: the case overran its critical time limit of "
          "0.100s\n",
          "failures:\n    overruns_its_time_limit\n", "0 passed; 1 failed"}},
        {{"--ensure-time", "--format", "json"},
         101,
         {R"("name": "overruns_its_time_limit", "event": "failed", "exec_time": )",
          R"("message": "time limit exceeded")"}},
    };
    for (const auto &row : limits) {
        std::vector<std::string> args = {"-Zunstable-options", "overruns"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // HARNESS_DEMO_EDGES makes the demo run its list of edge cases. Without it the filter
        // would match nothing in the default list, and the first row would see status 0 for the
        // wrong reason.
        const ChildRun result = run(HARNESS_DEMO, args, {{"HARNESS_DEMO_EDGES", "1"}});
        const std::string context =
            row.args.front() + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
        EXPECT_EQ(result.status, row.status) << context;
        for (const std::string &text : row.out_has) {
            EXPECT_NE(result.out.find(text), std::string::npos) << "missing: " << text << "\n" << context;
        }
    }
}

// The order the cases ran in, as the pretty report's "test NAME ... " lines show it.
std::vector<std::string> run_order(const std::string &report) {
    // Reads the order from the report, since the trace helper gives a set, which has lost it. The
    // case's name lies between the five characters of "test " and the first " ... ": in "test
    // check_eq_fails ... FAILED" the dots start at 19, so 14 characters are taken from 5.
    std::vector<std::string> order;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        // The second condition keeps out the closing line: "test result: FAILED. 4 passed; ..."
        // also begins with "test " but has no " ... " in it.
        if (line.starts_with("test ") && line.find(" ... ") != std::string::npos) {
            order.push_back(line.substr(5, line.find(" ... ") - 5));
        }
    }
    return order;
}

// One seed gives one order, run after run; the order is a real shuffle of the cases, and another seed gives
// another one.
TEST(Shuffle, TheSameSeedGivesTheSameOrderTwice) {
    // The lambda returns a value, so it can use EXPECT but not ASSERT, which leaves the function
    // with a bare return. The seed must also be printed, since that line is what lets someone
    // repeat an order.
    const auto order_for = [](const std::string &seed) {
        const ChildRun result = run(HARNESS_DEMO, {"-Zunstable-options", "--shuffle-seed", seed});
        EXPECT_NE(result.out.find("shuffle seed: " + seed + "\n"), std::string::npos) << result.out;
        return run_order(result.out);
    };
    const std::vector<std::string> sorted = run_order(run(HARNESS_DEMO, {}).out);
    // All eight cases are expected, the ignored one as well, because it has a line of its own in
    // the report. The assertion also guards the comparisons below, which would mean little on
    // empty lists.
    ASSERT_EQ(sorted.size(), 8U);
    ASSERT_TRUE(std::ranges::is_sorted(sorted));

    const std::vector<std::string> first = order_for("7");
    EXPECT_EQ(order_for("7"), first);
    // The seeds are fixed, so this gives the same answer on every run. Should the shuffle itself
    // be changed, eight cases have 40320 orders, and a chance match with the sorted order or
    // between seeds 7 and 8 is unlikely but possible.
    EXPECT_NE(first, sorted);
    std::vector<std::string> same_cases = first;
    // Sorting the shuffled list must give back the sorted one, which proves that the shuffle
    // neither lost a case nor ran one twice.
    std::ranges::sort(same_cases);
    EXPECT_EQ(same_cases, sorted);
    EXPECT_NE(order_for("8"), first);
}

// The report's two escapers over what a case may print: control bytes, markup, and ill-formed UTF-8, of which
// each maximal ill-formed subpart becomes one U+FFFD.
TEST(ReportEscaping, JsonAndXmlWriteEveryByteInAValidForm) {
    using namespace std::string_literals;
    // The UTF-8 bytes of U+FFFD, the replacement character, used on the expected side for
    // everything a format cannot carry.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char *label;
        // A std::string and not a char pointer, because one row holds a NUL byte. The `s` suffix
        // on that literal keeps its whole length, where a conversion from a pointer would stop at
        // the NUL.
        std::string raw;
        // json_string returns a complete JSON string with its quotes, so they are part of this
        // column; xml_escaped returns bare text for the caller to place, so the next column has
        // none.
        std::string json;
        std::string xml;
    } escapes[] = {
        {"plain", "plain text", R"("plain text")", "plain text"},
        {"line breaks and tab", "a\tb\rc\nd", R"("a\tb\rc\nd")", "a&#9;b&#13;c&#10;d"},
        {"other control bytes", "nul\0 soh\x01 esc\x1b[0m us\x1f"s,
         R"("nul\u0000 soh\u0001 esc\u001b[0m us\u001f")",
         "nul" + fffd + " soh" + fffd + " esc" + fffd + "[0m us" + fffd},
        {"delete, allowed in both", "del\x7f", "\"del\x7f\"", "del\x7f"},
        {"markup", R"(<a b='c'>&"</a>)", R"("<a b='c'>&\"</a>")",
         "&lt;a b=&apos;c&apos;&gt;&amp;&quot;&lt;/a&gt;"},
        {"backslash", R"(C:\dir)", R"("C:\\dir")", R"(C:\dir)"},
        {"well-formed multi-byte", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        {"lead byte without its continuation", "\xC3(", "\"" + fffd + "(\"", fffd + "("},
        {"bytes never in UTF-8", "\xFF\xFE", "\"" + fffd + fffd + "\"", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd},
        {"overlong", "\xC0\xAF", "\"" + fffd + fffd + "\"", fffd + fffd},
        {"cut short at the end", "ab\xE6\x97", "\"ab" + fffd + "\"", "ab" + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\"",
         fffd + fffd + fffd + fffd},
    };
    // The number of replacements follows from which prefixes could still become valid. After ED
    // only 80 to 9F may follow, so ED A0 80 breaks at once into three single bytes and gives
    // three. E6 97 is a sound start that merely ends too early, so it is one subpart and gives
    // one.
    for (const auto &row : escapes) {
        EXPECT_EQ(harness::json_string(row.raw), row.json) << row.label;
        EXPECT_EQ(harness::xml_escaped(row.raw), row.xml) << row.label;
    }
}

// A case that prints far more, and fails with a far longer message, than a report holds: every format keeps
// the ends of each, cut with the marker between them, and stays small enough for any reader.
TEST(ReportBound, LongOutputAndMessageAreCutInEveryFormat) {
    const Environment edges = {{"HARNESS_DEMO_EDGES", "1"}};
    // The case writes 8192 lines of 1024 bytes, 8 MiB, and a message of 1 MiB. A report below 256
    // KiB therefore shows that both were cut, and leaves room for formats that hold the message
    // more than once.
    constexpr std::size_t bound = 256 * 1024;
    // The output ends with the failure as the harness announced it; the message on its own is shown by the
    // machine-readable formats.
    const std::vector<const char *> output_ends = {"OUT-START", "MSG-END", " bytes cut ...]"};
    // MSG-START is asked for only where the message stands on its own. In the pretty report the
    // message is the tail of the captured output, so its beginning lies in the middle that is cut
    // away. The marker is matched without its number, which depends on how much was cut.
    const std::vector<const char *> both_ends = {"OUT-START", "MSG-START", "MSG-END", " bytes cut ...]"};
    // An empty format means the default, pretty, and is also used that way for the trace label
    // below.
    const struct {
        std::vector<std::string> format;
        std::vector<const char *> parts;
    } forms[] = {{{}, output_ends},
                 {{"-Zunstable-options", "--format", "json"}, both_ends},
                 {{"-Zunstable-options", "--format", "junit"}, both_ends}};
    for (const auto &[format, parts] : forms) {
        SCOPED_TRACE(format.empty() ? "pretty" : format.back());
        const platform::TempDir scratch = platform::TempDir::create();
        const fs::path log = scratch.path() / "report.log";
        std::vector<std::string> args = format;
        args.insert(args.end(), {"--logfile", base::utf8_of(log), "floods_and_fails_at_length"});
        const ChildRun result = run(HARNESS_DEMO, args, edges);
        EXPECT_EQ(result.status, 101) << result.err;
        const std::string logged = platform::read_file(log);
        // The log and standard output are checked alike, so a limit applied to one of them alone
        // would be noticed.
        for (const std::string *report : {&result.out, &logged}) {
            EXPECT_LT(report->size(), bound);
            for (const char *part : parts)
                EXPECT_NE(report->find(part), std::string::npos) << part << "\n" << report->substr(0, 2000);
        }
        // The flood must not escape by the other stream either, whatever the format.
        EXPECT_LT(result.err.size(), bound);
#ifndef _WIN32
        // xmllint can judge the JUnit form alone, so the other two formats end their round here.
        if (format.empty() || format.back() != "junit")
            continue;
        ASSERT_STRNE(XMLLINT, "") << "xmllint not found: run scripts/install-deps.sh --tests (package libxml2-utils)";
        EXPECT_EQ(selftest::junit_schema_errors(log), "");
#endif
    }
}

// A case that prints control bytes, markup and ill-formed UTF-8 and fails with a message holding them: each
// line of the JSON report is a valid document that reads back the replaced text, and the JUnit report is a
// well-formed UTF-8 document with no character that XML forbids.
TEST(ReportEscaping, OddBytesFromACaseLeaveValidReports) {
    const std::string fffd = "\xEF\xBF\xBD";
    const Environment edges = {{"HARNESS_DEMO_EDGES", "1"}};

    const ChildRun json = run(HARNESS_DEMO, {"-Zunstable-options", "--format", "json", "odd_bytes"}, edges);
    EXPECT_EQ(json.status, 101) << json.err;
    // Filled from the one event that describes the failed case. The type is compared as well,
    // because the closing event of the suite also says "failed" but carries neither the message
    // nor the captured output.
    std::optional<nlohmann::json> failed;
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        if (event["type"] == "test" && event["event"] == "failed") {
            failed = event;
        }
    }
    ASSERT_TRUE(failed.has_value()) << json.out;
    // Reading the value back undoes the escaping, so the control byte 0x02 and the quotes return
    // unchanged. The three ill-formed bytes ED A0 80 come back as three replacement characters.
    EXPECT_EQ((*failed)["message"], "odd \x02 \"quoted\" " + fffd + fffd + fffd + " end");
    // A search and not a comparison, because the captured output continues with the harness's own
    // failure text. In C3 28 the first byte is replaced and the second, a plain '(', survives; FF
    // gives one replacement.
    EXPECT_NE((*failed)["stdout"].get<std::string>().find("out \x01\x1b[0m\t<tag> & " + fffd + "( " + fffd +
                                                          " caf\xC3\xA9\n"),
              std::string::npos)
        << (*failed)["stdout"];

    const ChildRun junit = run(HARNESS_DEMO, {"-Zunstable-options", "--format", "junit", "odd_bytes"}, edges);
    EXPECT_EQ(junit.status, 101) << junit.err;
    EXPECT_TRUE(text::is_valid_utf8(junit.out)) << junit.out;
    // The cast matters: where char is signed, the bytes of é are negative and would count as below
    // 0x20. Line feeds between elements are allowed, but a raw tab is not, since the escaper
    // writes it as `&#9;`.
    EXPECT_TRUE(std::ranges::none_of(junit.out, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\n';
    })) << junit.out;
    EXPECT_TRUE(well_formed_xml(junit.out)) << junit.out;
    // Compare with the JSON message above: the byte 0x02 is lost here and becomes a replacement
    // character, as XML cannot hold it.
    EXPECT_NE(junit.out.find(R"(message="odd )" + fffd + R"( &quot;quoted&quot; )" + fffd + fffd + fffd +
                             " end\">"),
              std::string::npos)
        << junit.out;
    EXPECT_NE(junit.out.find("out " + fffd + fffd + "[0m&#9;&lt;tag&gt; &amp; " + fffd + "( " + fffd +
                             " caf\xC3\xA9&#10;"),
              std::string::npos)
        << junit.out;
#ifndef _WIN32
    // A real XML parser agrees.
    ASSERT_STRNE(XMLLINT, "") << "xmllint not found: run scripts/install-deps.sh --tests (package libxml2-utils)";
    const platform::TempDir scratch = platform::TempDir::create();
    const fs::path report = scratch.path() / "report.xml";
    // The report was taken from standard output, while the validator reads a file.
    platform::write_file(report, junit.out);
    EXPECT_EQ(selftest::junit_schema_errors(report), "");
#endif
}

// The descriptor is compared with the text of the source it describes, so a position or name that
// no longer fits the function is noticed whenever either side changes.
TEST(RunnerTest, DescriptorNamesTheCaseFunctionWhereItIsDefined) {
    const harness::CaseDescriptor &descriptor = runner::delivery_case;
    const std::string_view name = "stream_and_hook_check_deliver_exactly_once";
    const auto [line, column] =
        position_in(CASE_SOURCE, "void stream_and_hook_check_deliver_exactly_once()", true);
    ASSERT_NE(line, 0U) << "no definition of the case function at the start of a line in " << CASE_SOURCE;

    EXPECT_EQ(descriptor.name, name);
    EXPECT_EQ(descriptor.source_path, base::utf8_of(fs::path("tests") / "relay_duel.cpp"));
    EXPECT_EQ(descriptor.start_line, line);
    // The definition starts in column 1 and "void " is five characters, so the name starts in
    // column 6.
    EXPECT_EQ(descriptor.start_col, column + 5); // past "void "
    EXPECT_EQ(descriptor.end_line, line);
    // The end column is exclusive: the name has 42 characters, so the range runs from 6 to 48, on
    // the same line.
    EXPECT_EQ(descriptor.end_col, descriptor.start_col + name.size());
    EXPECT_FALSE(descriptor.ignore);
    // The message must be absent, not merely empty, for a case that is not ignored.
    EXPECT_FALSE(descriptor.ignore_message.has_value());
    EXPECT_EQ(descriptor.expected, harness::ExpectedOutcome::completes);
    EXPECT_FALSE(descriptor.compile_fail);
    EXPECT_FALSE(descriptor.no_run);
    EXPECT_EQ(descriptor.kind, harness::CaseKind::integration);
    EXPECT_EQ(descriptor.entry, &runner::invoke_case);
}

TEST(RunnerTest, ListingAndEmptySelectionOfTheRealProgram) {
    const ChildRun listing = run(RELAY_DUEL, {"--list"});
    EXPECT_EQ(listing.status, 0);
    // Compared as a whole, so any extra line the program prints when listing breaks it. It also
    // fixes the singular, "1 test", where the demo's listing has "8 tests".
    EXPECT_EQ(listing.out, "stream_and_hook_check_deliver_exactly_once: test\n\n1 test, 0 benchmarks\n");

    const ChildRun none = run(RELAY_DUEL, {"no_such_case"});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("0 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"), std::string::npos)
        << none.out;
}

// The probe build of relay_duel starts a product that leaves a marker file: listing and an empty selection
// must leave none, while a real run (the check that the probe works) does, and fails since the probe is no
// product.
TEST(RunnerTest, ListingAndEmptySelectionStartNoProduct) {
    const platform::TempDir scratch = platform::TempDir::create();
    const fs::path marker = scratch.path() / "started";
    const Environment env = {{"HARNESS_PROBE_MARKER", base::utf8_of(marker)}};
    // Each of the four leaves no case to run in its own way: listing, a filter without a match, a
    // skip that hits "hook" in the only name, and --ignored, which finds nothing since the case is
    // not ignored.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--list"}, {"no_such_case"}, {"--skip", "hook"}, {"--ignored"}}) {
        const ChildRun result = run(RELAY_DUEL_PROBE, args, env);
        EXPECT_EQ(result.status, 0) << args.front() << "\n" << result.out;
        EXPECT_FALSE(fs::exists(marker)) << args.front();
    }
    // This run comes last because it creates the marker; ahead of the loop it would make every
    // check there fail. It also gives those checks their worth, by showing that a started product
    // does leave the file.
    const ChildRun result = run(RELAY_DUEL_PROBE, {"exactly_once"}, env);
    EXPECT_EQ(result.status, 101) << result.out;
    // The case does not wait for a product that fails it: on a busy machine the probe writes its marker after
    // the case has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends as soon as the file appears, so the full minute is spent only when the marker
    // does not come. The expectation after the loop decides, whichever way the loop ended.
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));
    // The text stops before the path separator that follows "tests", so it fits on every platform.
    EXPECT_NE(result.out.find("thread 'stream_and_hook_check_deliver_exactly_once' failed at tests"),
              std::string::npos)
        << result.out;
}

// A user whose name has an accent has a temporary folder like this one: the real case passes in it, writes
// the log file of a non-ASCII name given on the command line, and leaves nothing else there or beside it.
TEST(RunnerTest, RealRunInANonAsciiTemporaryFolderWithANonAsciiLogFile) {
    const platform::TempDir scratch = platform::TempDir::create();
    // The temporary folder lies one level inside the scratch folder, so the walk at the end also
    // sees anything the program wrote beside it.
    const fs::path temp = scratch.path() / base::path_from_utf8("temp \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    fs::create_directory(temp);
    const std::string log_name = "journal-\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC.txt";
    const fs::path log = temp / base::path_from_utf8(log_name);
    // Setting all three covers Windows, which uses TMP and TEMP, and POSIX systems, which use
    // TMPDIR, with one list.
    const Environment env = {
        {"TEMP", base::utf8_of(temp)}, {"TMP", base::utf8_of(temp)}, {"TMPDIR", base::utf8_of(temp)}};
    const ChildRun result = run(RELAY_DUEL, {"--logfile", base::utf8_of(log)}, env);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_TRUE(fs::exists(log));
    EXPECT_NE(platform::read_file(log).find("stream_and_hook_check_deliver_exactly_once"), std::string::npos)
        << platform::read_file(log);
    std::vector<std::string> left;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(scratch.path()))
        left.push_back(base::utf8_of(fs::relative(entry.path(), scratch.path())));
    // Directory entries come in no fixed order, so they are sorted before the comparison. The
    // folder sorts ahead of the log inside it, because its name is the beginning of the log's
    // path.
    std::sort(left.begin(), left.end());
    // Exactly two entries may remain, the folder made by this test and the requested log, so a
    // forgotten temporary file fails the test and is named in the output.
    EXPECT_EQ(left,
              (std::vector<std::string>{base::utf8_of(temp.filename()),
                                        base::utf8_of(temp.filename() / base::path_from_utf8(log_name))}));
}

// Waits, at most a minute, until the demo's trace file holds `name`: the case got as far as its hang.
bool wait_for_trace(const fs::path &trace, const std::string &name) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The whole file is read again on every round. A line caught half written is simply a
    // different text, so it cannot be taken for the name, and the next round sees it complete.
    while (!lines_of(trace).contains(name)) {
        // The clock is looked at only after a failed search, so the trace is examined at least
        // once, however slow the machine is.
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A case that never ends: under --timeout the program still ends, with status 101 and a complete report in
// every format that names the time-out, the step and what the case printed; later iterations never start.
TEST(TimeLimit, EndsTheProgramWithACompleteReportWhileTheCaseStillRuns) {
    const std::string stopped = "timed out after 0.5 s in step: waiting for what never comes";
    // In the first form the case is listed as `hangs_in_a_step#1`, but the thread's line says
    // `hangs_in_a_step`: the number belongs to the run's name in the report, while the thread is
    // named after the case.
    const struct {
        std::vector<std::string> args;
        Document document;
        std::vector<std::string> out_has;
    } forms[] = {
        {{},
         Document::none,
         {"running 3 tests\n", "test hangs_in_a_step#1 ... FAILED\n",
          "---- hangs_in_a_step#1 stdout ----\ndemo: before the hang\nthread 'hangs_in_a_step' " + stopped +
              "\n",
          "test result: FAILED. 0 passed; 1 failed;"}},
        {{"--format", "json"},
         Document::json_lines,
         {R"("name": "hangs_in_a_step#1", "event": "failed")", stopped,
          R"("event": "failed", "passed": 0, "failed": 1)"}},
        {{"--format", "junit"},
         Document::junit_xml,
         {R"(failures="1" tests="1")", R"(<failure type="assert" message=")" + stopped + "\">"}},
    };
    for (const auto &form : forms) {
        const platform::TempDir scratch = platform::TempDir::create();
        const fs::path log = scratch.path() / "results.log";
        // Three runs are requested and announced, but the first hangs until the limit ends the
        // program. The closing counts therefore hold one failure, and the JUnit report has
        // tests="1".
        std::vector<std::string> args = {"-Zunstable-options", "--timeout",       "0.5", "--repeat", "3",
                                         "--logfile",          base::utf8_of(log)};
        args.insert(args.end(), form.args.begin(), form.args.end());
        // run() can wait for this child only because the time limit ends it; a limit that did not
        // work would hang this test instead of failing it.
        const ChildRun result = run(
            HARNESS_DEMO, args,
            {{"HARNESS_DEMO_HANG", "1"}, {"HARNESS_DEMO_TRACE", base::utf8_of(scratch.path() / "trace")}});
        const std::string context = "stdout:\n" + result.out + "\nstderr:\n" + result.err;
        EXPECT_EQ(result.status, 101) << context;
        for (const std::string &text : form.out_has) {
            EXPECT_NE(result.out.find(text), std::string::npos) << "missing: " << text << "\n" << context;
        }
        EXPECT_EQ(result.out.find("hangs_in_a_step#2"), std::string::npos) << context;
        if (form.document == Document::junit_xml) {
            EXPECT_TRUE(well_formed_xml(result.out)) << result.out;
        }
        // The log must hold the reason as well: the program ends while a case is still running,
        // and the file has to be complete by then, not just standard output.
        EXPECT_NE(platform::read_file(log).find(stopped), std::string::npos) << platform::read_file(log);
    }
}

// The time limit bounds the whole program: when making the report hangs too (here the case's description of
// its stop never returns), the program still ends, at the allowance past the limit, and says why.
TEST(TimeLimit, AReportThatCannotBeMadeEndsTheProgramAtTheAllowance) {
    const platform::TempDir scratch = platform::TempDir::create();
    // The demo registers a description callback that blocks for ever. The report needs its text,
    // so the ordinary way out gets stuck at the limit, and only the bound on making the report,
    // two seconds after the 0.5 s limit, can end the process.
    const ChildRun result = run(HARNESS_DEMO, {"-Zunstable-options", "--timeout", "0.5"},
                                {{"HARNESS_DEMO_HANG_DESCRIBE", "1"},
                                 {"HARNESS_DEMO_TRACE", base::utf8_of(scratch.path() / "trace")}});
    EXPECT_EQ(result.status, 101) << result.out << result.err;
    EXPECT_NE(result.err.find("error: the run did not end within 2 s of the time limit; ending now\n"),
              std::string::npos)
        << result.err;
    // The case writes its trace after registering the callback and just before it blocks. Without
    // this check, a program that was slow to start and ran into the limit too early could pass for
    // the situation meant here.
    EXPECT_NE(platform::read_file(scratch.path() / "trace").find("hangs_and_so_does_its_description"),
              std::string::npos)
        << "the case never started";
}

// An interrupt while a case hangs: the case is reported as interrupted in its step, and the program then
// ends by that very signal. Windows delivers console events to a console's processes only; the suite that
// drives relay_duel under Wine covers Ctrl+C there.
TEST(Interrupt, FailsTheCaseReportsAndEndsByTheSignal) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so the rest is compiled on Windows but not run there.
    GTEST_SKIP() << "a console control event cannot be aimed at one child here";
#endif
    const platform::TempDir scratch = platform::TempDir::create();
    const fs::path trace = scratch.path() / "trace";
    // run() returns only when its child has ended, but the signal must be sent in between, so the
    // command is set up by hand.
    platform::Command command;
    command.program = HARNESS_DEMO;
    command.env = {{"HARNESS_DEMO_HANG", "1"}, {"HARNESS_DEMO_TRACE", base::utf8_of(trace)}};
    command.stdin_mode = platform::Stdio::null;
    // Files, not pipes, take the output: nobody reads while the test waits for the trace, and a
    // file cannot fill up and block the child. They can also be read after the child has died.
    command.stdout_mode = platform::Stdio::file;
    command.stdout_file = base::utf8_of(scratch.path() / "out");
    command.stderr_mode = platform::Stdio::file;
    command.stderr_file = base::utf8_of(scratch.path() / "err");
    platform::Child demo = platform::Child::start(command);
    // The demo traces its name after printing its line and naming its step, so from here on the
    // interrupt finds both in place. A signal sent earlier might arrive before the step that the
    // report must name.
    ASSERT_TRUE(wait_for_trace(trace, "hangs_in_a_step"));
    demo.interrupt();
    demo.wait();
    const std::string out = platform::read_file(scratch.path() / "out");
    ASSERT_TRUE(demo.ending().has_value());
    // Ending by the signal itself, not with status 101, lets a calling shell or script see that
    // the run was interrupted and stop as well.
    EXPECT_EQ(demo.ending()->describe(), "killed by signal 2 (SIGINT)") << out;
    EXPECT_NE(
        out.find("thread 'hangs_in_a_step' interrupted by SIGINT in step: waiting for what never comes\n"),
        std::string::npos)
        << out;
    // The summary must be in the file although a signal ended the process, which shows that the
    // report was finished before the program let the signal end it.
    EXPECT_NE(out.find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos) << out;
}

} // namespace
