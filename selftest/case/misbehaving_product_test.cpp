// Runs the test program against stand-ins for a broken product: one that hangs in a step, crashes, floods or
// explains itself on the listener's standard error, or is left running by a failed case. Whatever the
// product does, the run ends, says why, and leaves neither its sandbox home nor a product process behind.

#include "base/path.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "selftest/junit_schemas.hpp"
#include "tests/schedule.hpp"
#include "vesk/os.hpp"

#include "program_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::ProgramRun;
using standin::record_of;
using standin::run_program;

const std::string case_name = "stream_and_hook_check_deliver_exactly_once";

#ifdef _WIN32
const std::string daemon_named = "(standin_vesk.exe)"; // the job tells a process's image, not its arguments
const std::string crash_named = "send: ended by exception 0xC0000005 (access violation)";
const std::string crash_exit_code = "  left: -1073741819\n";
const std::string executable_suffix = ".exe";
#else
const std::string daemon_named = "(standin_vesk daemon)";
const std::string crash_named = "send: killed by signal 11 (SIGSEGV)";
const std::string crash_exit_code = "  left: -1\n";
const std::string executable_suffix;
#endif

// One process of the stand-in, as it recorded itself.
struct Recorded {
    std::string file; // every/COMMAND-PID.json
    std::int64_t pid = 0;
    std::string home;
};

std::vector<Recorded> recorded_processes(const fs::path &records) {
    std::vector<Recorded> processes;
    if (!fs::exists(records / "every")) {
        return processes;
    }
    for (const auto &entry : fs::directory_iterator(records / "every")) {
        // A process ended while it wrote its record leaves a .tmp file, never a half-written record.
        if (entry.path().extension() != ".json") {
            continue;
        }
        const nlohmann::json record = nlohmann::json::parse(platform::read_file(entry.path()));
        processes.push_back({base::utf8_of(entry.path().filename()), record["pid"].get<std::int64_t>(),
                             record["env"]["HOME"]});
    }
    return processes;
}

// Once the program has ended, no home it gave the product exists, and no product process runs. An ended
// process can take a moment to be gone from the system's tables after the program that ended it has ended
// itself, so each is asked every 20 ms until a common limit of 20 s.
void expect_nothing_left(const fs::path &records) {
    const std::vector<Recorded> processes = recorded_processes(records);
    ASSERT_FALSE(processes.empty()) << "the stand-in recorded no process";
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (const Recorded &process : processes) {
        EXPECT_FALSE(fs::exists(base::path_from_utf8(process.home)))
            << process.file << ": its home is still there: " << process.home;
        while (vesk::os::process_running(process.pid) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(vesk::os::process_running(process.pid))
            << process.file << ": pid " << process.pid << " still runs";
    }
}

std::size_t recorded_count(const fs::path &records, const std::string &command) {
    std::size_t count = 0;
    for (const Recorded &process : recorded_processes(records)) {
        count += process.file.starts_with(command + "-") ? 1U : 0U;
    }
    return count;
}

// The failure held back from one run in the text report: from its heading to the next run's, or to the list
// of failures that ends the section.
std::string failure_of(const std::string &report, const std::string &run_name) {
    const std::size_t start = report.find("---- " + run_name + " stdout ----\n");
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t next = report.find("\n---- ", start + 1);
    const std::size_t list = report.find("\nfailures:\n", start);
    return report.substr(start, std::min(next, list) - start);
}

// A real consumer of JUnit XML, xmllint, validates the report against the schema that dashboards rely on. It
// is a host tool: the Linux builds run it.
void expect_valid_junit(const std::string &document) {
#ifdef _WIN32
    static_cast<void>(document);
#else
    ASSERT_STRNE(XMLLINT, "")
        << "xmllint not found: run scripts/install-deps.sh --tests (package libxml2-utils)";
    const platform::TempDir scratch = platform::TempDir::create();
    const fs::path report = scratch.path() / "report.xml";
    platform::write_file(report, document);
    EXPECT_EQ(selftest::junit_schema_errors(report), "") << document;
#endif
}

TEST(TimeLimit, EndsAHungStepWithACompleteReportAndLeavesNothingBehind) {
    const struct {
        const char *scenario;
        std::vector<std::string> args;
        std::vector<std::string> report_has;
        bool junit;
    } rows[] = {
        {"hook_hangs",
         {"--timeout", "5", "-Zunstable-options", "--format", "junit"},
         {"timed out after 5 s in step: running the hook check", R"(failures="1" tests="1")",
          "</testsuites>"},
         true},
        {"send_hangs",
         {"--timeout", "2.5", "-Zunstable-options"},
         {"timed out after 2.5 s in step: sending the message", "test result: FAILED. 0 passed; 1 failed;"},
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.scenario);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, row.scenario, records.path(), row.args);
        EXPECT_EQ(run.exit_code, 101) << run.report;
        for (const std::string &expected : row.report_has) {
            EXPECT_NE(run.out.find(expected), std::string::npos) << "missing: " << expected << "\n"
                                                                 << run.report;
        }
        if (row.junit) {
            expect_valid_junit(run.out);
        }
        // The case's thread, left behind, fails once its processes are ended: that says nothing more.
        EXPECT_EQ(run.err.find("' failed at "), std::string::npos) << run.err;
        expect_nothing_left(records.path());
    }
}

TEST(MisbehavingProduct, CrashedSendIsNamedInEveryFailureAndNoProcessOutlivesTheRun) {
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run = run_program(RELAY_DUEL_STANDIN, "send_crashes", records.path(), {"--repeat", "5"});
    EXPECT_EQ(run.exit_code, 101) << run.report;
    EXPECT_NE(run.report.find("test result: FAILED. 0 passed; 5 failed;"), std::string::npos) << run.report;
    for (int iteration = 1; iteration <= 5; ++iteration) {
        const std::string failure = failure_of(run.report, case_name + "#" + std::to_string(iteration));
        const std::string &shown = failure.empty() ? run.report : failure;
        EXPECT_NE(failure.find("send must exit 0; stderr: "), std::string::npos) << shown;
        EXPECT_NE(failure.find("\n" + crash_named + "\n"), std::string::npos) << shown;
        EXPECT_NE(failure.find(crash_exit_code), std::string::npos) << shown;
    }
    // Each run's listener, left running by its failed case, is gone with the sends.
    EXPECT_EQ(recorded_count(records.path(), "listen"), 5U);
    EXPECT_EQ(recorded_count(records.path(), "send"), 5U);
    expect_nothing_left(records.path());
}

TEST(MisbehavingProduct, ListenerStandardErrorIsReadWhileItRunsAndEndsTheFailure) {
    const struct {
        const char *scenario;
        int exit_code;
        std::vector<std::string> report_has;
    } rows[] = {
        // Its own account of why nothing arrived follows the fixed text of the verdict.
        {"listener_diagnoses",
         101,
         {"stream_count=0 hook_count=0",
          "\nlistener stderr:\n0 message(s) delivered, 1 claimed first by another consumer"}},
        // 256 KiB before it delivers, more than a pipe holds: it never blocks on a pipe nobody reads.
        {"listener_floods_stderr", 0, {"test result: ok. 1 passed; 0 failed;"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.scenario);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, row.scenario, records.path());
        expect_ended(run, row.exit_code, row.report_has);
        expect_nothing_left(records.path());
    }
}

// Whatever a product prints, the count stays exact over all of it and the report keeps only the ends of each
// text: a JUnit report that any reader accepts, far below the size of the flood.
TEST(MisbehavingProduct, FloodsKeepTheCountExactAndTheReportSmall) {
    constexpr std::size_t flood_bytes = 8 << 20;
    constexpr std::size_t report_bound = 256 * 1024;
    const std::string cut = " bytes cut ...]";
    const struct {
        const char *scenario;
        int exit_code;
        std::vector<std::string> report_has;
    } rows[] = {
        {"flood_lines_then_twice", 101, {"stream_count=2 hook_count=0", "stream stdout: &quot;ffff", cut}},
        // The token at the end of a line of 8 MiB.
        {"flood_one_line", 0, {R"(failures="0" tests="1")"}},
        {"hook_floods_stdout", 101, {"stream_count=1 hook_count=1", "hook stdout: &quot;ffff", cut}},
        {"send_floods_stderr", 101, {"send must exit 0; stderr: ffff", cut}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.scenario);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, row.scenario, records.path(),
                                           {"-Zunstable-options", "--format", "junit"},
                                           {{"STANDIN_FLOOD_BYTES", std::to_string(flood_bytes)}});
        expect_ended(run, row.exit_code, row.report_has);
        EXPECT_LT(run.out.size(), report_bound);
        EXPECT_LT(run.err.size(), report_bound);
        expect_valid_junit(run.out);
        expect_nothing_left(records.path());
    }
}

// A temporary folder that cannot be used is named in the error, with the OS's reason, whether the first thing
// made in it is the capture file or (under --nocapture) the sandbox home.
TEST(TemporaryFolder, AnUnusableOneIsNamedWithTheReason) {
    const platform::TempDir scratch = platform::TempDir::create();
    const fs::path missing = scratch.path() / "missing";
    const fs::path file = scratch.path() / "a file";
    platform::write_file(file, "not a folder");
    // Another user reaches the read-only folder through the scratch folder.
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path read_only = scratch.path() / "read-only";
    fs::create_directory(read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
#ifdef _WIN32
    // GetTempPathW takes TMP first, then TEMP. Windows gives a folder no read-only state that stops a file.
    const std::vector<std::string> variables = {"TMP", "TEMP"};
    const struct {
        fs::path folder;
        std::string reason;
    } rows[] = {{missing, "(Windows error 3)"}, {file, "(Windows error "}};
#else
    const std::vector<std::string> variables = {"TMPDIR"};
    const struct {
        fs::path folder;
        std::string reason;
    } rows[] = {
        {missing, "No such file or directory"}, {file, "Not a directory"}, {read_only, "Permission denied"}};
#endif
    for (const auto &row : rows) {
        for (const bool capture : {true, false}) {
            SCOPED_TRACE(base::utf8_of(row.folder) + (capture ? "" : " --nocapture"));
            std::vector<std::pair<std::string, std::string>> env;
            for (const std::string &variable : variables)
                env.emplace_back(variable, base::utf8_of(row.folder));
            std::vector<std::string> args;
            if (!capture)
                args.push_back("--nocapture");
            std::string program = RELAY_DUEL_STANDIN;
#ifndef _WIN32
            // The owner of the process may write anywhere: the read-only folder stops only another user.
            if (row.folder == read_only && ::geteuid() == 0) {
                args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
                program = "/usr/bin/setpriv";
                if (!fs::exists(program)) {
                    std::cout << "skipped: a read-only folder stops no process of root without setpriv\n";
                    continue;
                }
            }
#endif
            const platform::TempDir records = platform::TempDir::create();
            const ProgramRun run = run_program(program, "stream_only", records.path(), args, env);
            const std::string made =
                capture ? "creating the capture file " : "cannot create a temporary folder ";
            expect_ended(run, 101, {made, base::utf8_of(row.folder), row.reason});
            const std::size_t named = run.report.find(made);
            EXPECT_NE(run.report.find(base::utf8_of(row.folder), named), std::string::npos) << run.report;
        }
    }
}

// A failed case leaves its listener running, as a failing case does not stop its children; the program ends
// it after the case and says so.
TEST(MisbehavingProduct, ListenerLeftRunningByAFailedCaseIsEndedAndNamed) {
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run = run_program(RELAY_DUEL_STANDIN, "hook_exits_2", records.path());
    EXPECT_EQ(run.exit_code, 101) << run.report;
    const nlohmann::json listener = record_of(records.path(), "listen");
    std::string command_line = "standin_vesk" + executable_suffix;
    for (const auto &argument : listener["args"]) {
        command_line += " " + argument.get<std::string>();
    }
    const std::string note = "note: ended 1 process(es) that " + case_name + " left running: pid " +
                             std::to_string(listener["pid"].get<std::int64_t>()) + " (" + command_line +
                             ")\n";
    EXPECT_NE(run.err.find(note), std::string::npos) << "missing: " << note << "\n" << run.report;
    EXPECT_NE(failure_of(run.out, case_name).find(note), std::string::npos) << "missing: " << note << "\n"
                                                                            << run.report;
    expect_nothing_left(records.path());
}

// A listener that starts a daemon, which leaves the listener's process group and session, keeps its output
// open and writes below KOV_HOME until killed: the run ends whatever the daemon does; each daemon is ended
// and named in its own run's note before the run's sandbox goes, so that it cannot write the sandbox back.
TEST(MisbehavingProduct, DaemonOfTheListenerIsEndedAndNamedBeforeItsSandboxGoes) {
    const struct {
        const char *label;
        const char *scenario;
        std::vector<std::string> args;
        int runs;
        std::vector<std::string> report_has;
    } rows[] = {
        {"output held open",
         "listener_daemonises",
         {},
         1,
         {"the listener exited with code 0, but its standard output stayed open"}},
        {"time limit",
         "daemonises_hook_hangs",
         {"--timeout", "5", "-Zunstable-options"},
         1,
         {"timed out after 5 s in step: running the hook check\nlistener stderr:\nlistener started a "
          "daemon"}},
        {"each run of --repeat", "listener_daemonises", {"--repeat", "3"}, 3, {"0 passed; 3 failed;"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, row.scenario, records.path(), row.args);
        expect_ended(run, 101, row.report_has);
        std::vector<std::int64_t> daemons;
        for (const Recorded &process : recorded_processes(records.path())) {
            if (process.file.starts_with("daemon-"))
                daemons.push_back(process.pid);
        }
        ASSERT_EQ(daemons.size(), static_cast<std::size_t>(row.runs)) << run.report;
        for (const std::int64_t pid : daemons) {
            const std::string named = "pid " + std::to_string(pid) + " " + daemon_named;
            EXPECT_NE(run.err.find(named), std::string::npos) << "missing: " << named << "\n" << run.report;
#ifdef __linux__
            // Linux tells who holds a pipe: the daemon, named where the failure says what held the run.
            if (row.scenario == std::string("listener_daemonises")) {
                const std::string held = "stayed open, held by " + named;
                EXPECT_NE(run.out.find(held), std::string::npos) << "missing: " << held << "\n" << run.report;
            }
#endif
        }
        expect_nothing_left(records.path());
    }
}

// Schedule exploration: a run holds the listener still from before the send until its schedule lets it go.

// The seed of the schedule that lets the listener go `release` after the hook check starts, which starts as
// the send ends.
std::string seed_releasing(relay_duel::schedule::Micros release) {
    return std::to_string(relay_duel::schedule::encode({release, relay_duel::schedule::Micros{0}}));
}

// The property that says where an exploring run put its two consumers, on this machine.
std::string placement() {
#ifdef _WIN32
    return "not placed apart: the system places them";
#else
    const std::vector<unsigned> processors = platform::allowed_processors();
    if (processors.size() < 2)
        return "not placed apart: one processor only";
    return "listener on " + std::to_string(processors[0]) + ", hook check on " +
           std::to_string(processors[1]);
#endif
}

// A product whose consumers each claim by copying the message out: its fault shows only when the listener
// comes to the message while the hook check's copy is under way, which the schedule of a seed brings about.
// The report shows the failure, the schedule and its seed in every format.
TEST(Exploration, AFixedSeedMeetsTheRaceAndTheReportShowsItsSchedule) {
    const std::string seed = seed_releasing(relay_duel::schedule::release_span);
    const std::string schedule = "release +250000us after the hook check starts, gap +0us";
    const struct {
        const char *format;
        std::vector<std::string> report_has;
    } rows[] = {
        {"pretty",
         {"stream_count=1 hook_count=1 last_hook_count=0 (expected total=1)",
          "schedule: seed " + seed + ", " + schedule +
              "; replay it with -Z unstable-options --schedule-seed " + seed,
          "FAILED (schedule_seed: " + seed + "; schedule: " + schedule +
              "; held: 1 process(es); processors: " + placement() +
              "; last_hook_check: 0 delivered; delivered_by: both)"}},
        {"json",
         {R"("event": "failed")", R"("properties": {"schedule_seed":")" + seed + R"(","schedule":")" +
                                      schedule + "\",\"held\":\"1 process(es)\",\"processors\":\"" +
                                      placement() +
                                      R"(","last_hook_check":"0 delivered","delivered_by":"both"})"}},
        {"junit",
         {"</failure><system-out>schedule_seed: " + seed + "&#10;schedule: " + schedule +
              "&#10;held: 1 process(es)&#10;processors: " + placement() +
              "&#10;last_hook_check: 0 delivered&#10;delivered_by: both&#10;&#10;",
          "--schedule-seed " + seed}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.format);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run =
            run_program(RELAY_DUEL_STANDIN, "claims_by_copy", records.path(),
                        {"-Zunstable-options", "--schedule-seed", seed, "--format", row.format});
        expect_ended(run, 101, row.report_has);
        if (std::string(row.format) == "junit") {
            expect_valid_junit(run.out);
        }
        expect_nothing_left(records.path());
    }
}

// A run that leaves the listener free keeps the send on the listener's processor, so that the listener, woken
// by the send, meets what the send has half done (a message written in place) as on a machine of few
// processors; and the report says so. A sound product passes.
TEST(Exploration, AFreeListenerSharesItsProcessorWithTheSend) {
    const std::string seed = std::to_string(relay_duel::schedule::encode(
        {relay_duel::schedule::Micros{0}, relay_duel::schedule::Micros{0}, true}));
    const std::vector<unsigned> processors = platform::allowed_processors();
    const std::string send = processors.size() < 2
                                 ? "where the system puts it: one processor only"
                                 : "on the listener's processor, " + std::to_string(processors[0]);
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run = run_program(RELAY_DUEL_STANDIN, "stream_only", records.path(),
                                       {"-Zunstable-options", "--schedule-seed", seed, "--format", "json"});
    expect_ended(run, 0,
                 {"listener never held", R"("send":")" + send + R"(")", R"("delivered_by":"stream")"});
    expect_nothing_left(records.path());
}

// A run whose reader closes before the listener's release: the line that the listener's output then refuses
// must go back to the hook checks. A product that drops it loses the message, which the verdict shows with
// the count of the hook check after the listener's end; one that puts it back passes, whichever hook check
// delivers it.
TEST(Exploration, AReaderThatClosesFindsALineDroppedAndPassesOnePutBack) {
    const std::string seed = std::to_string(relay_duel::schedule::encode(
        {relay_duel::schedule::Micros{-5'000}, relay_duel::schedule::Micros{0}, false, true}));
    const std::string closed = "reader: closed before the release, after 0 byte(s) of output";
    const platform::TempDir dropping = platform::TempDir::create();
    const ProgramRun lost = run_program(RELAY_DUEL_STANDIN, "drops_refused_line", dropping.path(),
                                        {"-Zunstable-options", "--schedule-seed", seed});
    expect_ended(lost, 101,
                 {"stream_count=0 hook_count=0 last_hook_count=0 (expected total=1)",
                  "last hook stdout: \"\"", "its reader closed first", closed,
                  "last_hook_check: 0 delivered; delivered_by: neither"});
    expect_nothing_left(dropping.path());

    const platform::TempDir putting_back = platform::TempDir::create();
    const ProgramRun sound = run_program(RELAY_DUEL_STANDIN, "stream_only", putting_back.path(),
                                         {"-Zunstable-options", "--schedule-seed", seed, "--repeat", "3"});
    expect_ended(sound, 0, {"3 passed; 0 failed", closed});
    EXPECT_EQ(sound.report.find("delivered_by: stream"), std::string::npos) << sound.report;
    expect_nothing_left(putting_back.path());
}

// A run that pauses the listener after its release and asks for a stop meanwhile: a listener paused between
// taking the message and printing it must still print it (or put it back). One that completes the message
// without printing it, since a stop came, loses it; one that prints it passes.
TEST(Exploration, APauseWithAStopFindsALineSwallowedAndPassesOnePrinted) {
    // Let go 5 ms before the hook check starts; the listener takes the message within a millisecond, so 15 ms
    // later it is on its way to printing it.
    const std::string seed = std::to_string(
        relay_duel::schedule::encode({relay_duel::schedule::Micros{-5'000}, relay_duel::schedule::Micros{0},
                                      false, false, relay_duel::schedule::Micros{15'000}}));
    const std::string schedule = "held again +15000us after its release while a stop is asked for";
    const platform::TempDir swallowing = platform::TempDir::create();
    const ProgramRun lost = run_program(RELAY_DUEL_STANDIN, "swallows_at_stop", swallowing.path(),
                                        {"-Zunstable-options", "--schedule-seed", seed});
    expect_ended(lost, 101,
                 {"stream_count=0 hook_count=0 last_hook_count=0 (expected total=1)", schedule,
                  "pause: held ", "delivered_by: neither"});
    expect_nothing_left(swallowing.path());

    const platform::TempDir printing = platform::TempDir::create();
    const ProgramRun sound = run_program(RELAY_DUEL_STANDIN, "slow_delivery", printing.path(),
                                         {"-Zunstable-options", "--schedule-seed", seed, "--repeat", "2"});
    expect_ended(sound, 0, {"2 passed; 0 failed", schedule, "delivered_by: stream"});
    expect_nothing_left(printing.path());

    // A pause of none holds the listener again at once, however long the case takes to come to it: such a
    // run meets its pause, never misses it.
    const std::string at_once = std::to_string(
        relay_duel::schedule::encode({relay_duel::schedule::Micros{-5'000}, relay_duel::schedule::Micros{0},
                                      false, false, relay_duel::schedule::Micros{0}}));
    const platform::TempDir stopping = platform::TempDir::create();
    const ProgramRun stopped =
        run_program(RELAY_DUEL_STANDIN, "slow_delivery", stopping.path(),
                    {"-Zunstable-options", "--schedule-seed", at_once, "--repeat", "2"});
    expect_ended(stopped, 0,
                 {"2 passed; 0 failed", "held again +0us after its release while a stop is asked for",
                  "pause: held "});
    EXPECT_EQ(stopped.report.find("could_not_meet"), std::string::npos) << stopped.report;
    expect_nothing_left(stopping.path());
}

// A run that pauses the listener after it took the message and runs the hook check meanwhile: a claim of a
// listener held still is still its own. A hook check that takes it for one left behind delivers the message
// a second time; one that leaves it passes.
TEST(Exploration, APauseWithTheHookCheckFindsAHeldClaimTakenAndPassesOneLeft) {
    const std::string seed = std::to_string(relay_duel::schedule::encode(
        {relay_duel::schedule::Micros{-5'000}, relay_duel::schedule::Micros{0}, false, false,
         relay_duel::schedule::Micros{15'000}, relay_duel::schedule::PauseMeets::hook_check}));
    const std::string schedule = "held again +15000us after its release while the hook check runs";
    const platform::TempDir stealing = platform::TempDir::create();
    const ProgramRun doubled = run_program(RELAY_DUEL_STANDIN, "steals_held_claim", stealing.path(),
                                           {"-Zunstable-options", "--schedule-seed", seed});
    expect_ended(doubled, 101,
                 {"stream_count=1 hook_count=1 last_hook_count=0 (expected total=1)", schedule,
                  "pause: held ", ", the hook check started after 30 ms of it", "delivered_by: both"});
    expect_nothing_left(stealing.path());

    const platform::TempDir leaving = platform::TempDir::create();
    const ProgramRun sound = run_program(RELAY_DUEL_STANDIN, "slow_delivery", leaving.path(),
                                         {"-Zunstable-options", "--schedule-seed", seed, "--repeat", "2"});
    expect_ended(sound, 0, {"2 passed; 0 failed", schedule, "delivered_by: stream"});
    expect_nothing_left(leaving.path());
}

// The pause that exploring runs draw: the listener paused after it took the message, a stop asked for and
// the hook check run meanwhile. A listener paused past its claim must still print the message, whatever the
// stop, and its claim is still its own: one that completes the message without printing it loses it, a hook
// check that takes the held claim delivers it a second time, and a listener that prints it passes.
TEST(Exploration, APauseWithAStopAndTheHookCheckFindsEitherFaultAndPassesOnePrinted) {
    const std::string seed = std::to_string(relay_duel::schedule::encode(
        {relay_duel::schedule::Micros{-5'000}, relay_duel::schedule::Micros{0}, false, false,
         relay_duel::schedule::Micros{15'000}, relay_duel::schedule::PauseMeets::stop_and_hook_check}));
    const std::string schedule =
        "held again +15000us after its release while a stop is asked for and the hook check runs";
    const std::string pause = " ms while a stop was asked for, the hook check started after 30 ms of it";
    const struct {
        const char *mode;
        int exit_code;
        std::vector<std::string> report_has;
    } rows[] = {
        {"swallows_at_stop",
         101,
         {"stream_count=0 hook_count=0 last_hook_count=0 (expected total=1)", "delivered_by: neither"}},
        {"steals_held_claim",
         101,
         {"stream_count=1 hook_count=1 last_hook_count=0 (expected total=1)", "delivered_by: both"}},
        {"slow_delivery", 0, {"2 passed; 0 failed", "delivered_by: stream"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, row.mode, records.path(),
                                           {"-Zunstable-options", "--schedule-seed", seed, "--repeat", "2"});
        std::vector<std::string> expected = row.report_has;
        expected.insert(expected.end(), {schedule, pause});
        expect_ended(run, row.exit_code, expected);
        expect_nothing_left(records.path());
    }
}

// Exploring runs against a product that always delivers on its stream: every run passes and says who
// delivered and on which schedule, and the summary says that the race was never met.
TEST(Exploration, EachRunReportsWhoDeliveredAndTheRunsAreSummed) {
    const platform::TempDir records = platform::TempDir::create();
    const ProgramRun run =
        run_program(RELAY_DUEL_STANDIN, "stream_only", records.path(),
                    {"-Zunstable-options", "--explore-schedules", "--repeat", "3", "--format", "json"});
    expect_ended(run, 0,
                 {R"("summaries": {"schedule exploration":"schedule exploration: the race was met in 0 of 3 )"
                  R"(run(s) (no crossover found yet)",
                  "delivered by the stream 3, by the hook check 0, by both 0, by neither 0"});
    std::size_t reported = 0;
    std::istringstream lines(run.out);
    for (std::string event; std::getline(lines, event);) {
        if (!event.starts_with(R"({ "type": "test")") || event.find(R"("event": "ok")") == std::string::npos)
            continue;
        EXPECT_NE(event.find(R"("delivered_by":"stream")"), std::string::npos) << event;
        // The seed a run reports replays its schedule.
        const std::size_t seed_at = event.find(R"("schedule_seed":")");
        ASSERT_NE(seed_at, std::string::npos) << event;
        const std::string seed = event.substr(seed_at + 17, event.find('"', seed_at + 17) - seed_at - 17);
        const std::string schedule =
            relay_duel::schedule::describe(relay_duel::schedule::decode(std::stoull(seed)));
        EXPECT_NE(event.find(R"("schedule":")" + schedule + "\""), std::string::npos) << event;
        ++reported;
    }
    EXPECT_EQ(reported, 3U) << run.out;
    expect_nothing_left(records.path());

    // The JUnit report of such a round: the summary a property of the suite, each run's properties in its
    // output, as the common schema allows.
    const platform::TempDir junit_records = platform::TempDir::create();
    const ProgramRun junit =
        run_program(RELAY_DUEL_STANDIN, "stream_only", junit_records.path(),
                    {"-Zunstable-options", "--explore-schedules", "--repeat", "2", "--format", "junit"});
    expect_ended(
        junit, 0,
        {R"(<properties><property name="schedule exploration" value="schedule exploration: the race )",
         "<system-out>schedule_seed: "});
    expect_valid_junit(junit.out);
}

// A seed that holds no schedule is refused with the command line, as any bad option value is, before
// anything starts.
TEST(Exploration, ASeedThatHoldsNoScheduleIsAUsageError) {
    for (const std::string seed : {"42", "1", "18446744073709551615"}) {
        SCOPED_TRACE(seed);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, "stream_only", records.path(),
                                           {"-Zunstable-options", "--schedule-seed", seed});
        EXPECT_EQ(run.exit_code, 101) << run.report;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("error: option '--schedule-seed': schedule seed " + seed +
                                        " holds no schedule\nTry '"))
            << run.err;
        EXPECT_TRUE(fs::is_empty(records.path())) << "a product process was started";
    }
}

// The properties of each passing run of a JSON report, one line of JSON text each.
std::vector<std::string> passed_runs(const std::string &report) {
    std::vector<std::string> runs;
    std::istringstream lines(report);
    for (std::string event; std::getline(lines, event);) {
        if (event.starts_with(R"({ "type": "test")") && event.find(R"("event": "ok")") != std::string::npos)
            runs.push_back(event);
    }
    return runs;
}

// The summary of exploring runs of which `unmet` of `runs` could not meet the race, all for `reason`.
std::string summary_of_unmet(std::size_t unmet, std::size_t runs, const std::string &reason) {
    if (unmet == runs)
        return "no run could meet the race, in " + std::to_string(runs) + " run(s): " + reason + " (" +
               std::to_string(unmet) + ");";
    return "could not meet the race in " + std::to_string(unmet) + " run(s): " + reason + " (" +
           std::to_string(unmet) + ");";
}

// Exploring runs of sound products whose runs cannot all meet the race: each pass, each that could not says
// why, and the summary counts them by that reason and never as met.
TEST(Exploration, RunsThatCouldNotMeetTheRacePassAndSayWhy) {
    // The send waits on its listener (it takes a lock that only a running listener hands over): a send
    // awaited while the listener is held lets it go at the hold's limit. A hook check that starts while the
    // send still runs (a negative gap) lets the listener go before the send has to end.
    const std::string blocked = "the hold blocked the send: the listener was let go after 2000 ms";
    const platform::TempDir blocking_records = platform::TempDir::create();
    const ProgramRun single = run_program(
        RELAY_DUEL_STANDIN, "send_waits_on_listener", blocking_records.path(),
        {"-Zunstable-options", "--schedule-seed", seed_releasing(relay_duel::schedule::Micros{0})});
    expect_ended(single, 0, {"1 passed; 0 failed", "could_not_meet: " + blocked});
    expect_nothing_left(blocking_records.path());

    const struct {
        const char *scenario;
        std::string reason;
        bool (*cannot_meet)(const std::string &run); // nullptr: whether it could is the run's to say
    } rows[] = {
        {"send_waits_on_listener", blocked,
         [](const std::string &run) {
             return run.find("listener never held") == std::string::npos &&
                    run.find(", gap -") == std::string::npos;
         }},
        {"listener_ends_at_once", "the listener had ended before the hook check started", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.scenario);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run = run_program(RELAY_DUEL_STANDIN, row.scenario, records.path(),
                                           {"-Zunstable-options", "--explore-schedules", "--repeat", "6",
                                            "--format", "json", "--timeout", "60"});
        expect_ended(run, 0, {R"("passed": 6)"});
        const std::vector<std::string> runs = passed_runs(run.out);
        ASSERT_EQ(runs.size(), 6U) << run.out;
        std::size_t unmet = 0;
        for (const std::string &one : runs) {
            const bool said = one.find(R"("could_not_meet":")" + row.reason + "\"") != std::string::npos;
            if (row.cannot_meet != nullptr) {
                EXPECT_EQ(said, row.cannot_meet(one)) << one;
            }
            EXPECT_EQ(said, one.find(R"("could_not_meet":)") != std::string::npos) << one;
            unmet += said ? 1U : 0U;
        }
        if (unmet == 0) {
            EXPECT_EQ(run.out.find("could not meet the race"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find(summary_of_unmet(unmet, runs.size(), row.reason)), std::string::npos)
                << run.out;
        }
        expect_nothing_left(records.path());
    }
}

#ifdef __linux__
// The cgroups that programs which have ended left in this process's cgroup v2 (the case makes one per
// exploring listener, named relay_duel-PROGRAM-LISTENER, and removes it once nothing runs in it).
std::vector<std::string> cgroups_left_behind() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string mount_point;
    for (std::string line; mount_point.empty() && std::getline(mounts, line);) {
        const std::size_t dash = line.find(" - cgroup2 ");
        std::istringstream fields(line.substr(0, dash));
        std::string field;
        for (int number = 1; dash != std::string::npos && number <= 5 && fields >> field; ++number) {
        }
        mount_point = dash == std::string::npos ? std::string() : field;
    }
    std::ifstream groups("/proc/self/cgroup");
    std::string own;
    for (std::string line; std::getline(groups, line);) {
        if (line.starts_with("0::"))
            own = line.substr(3);
    }
    std::vector<std::string> left;
    std::error_code error;
    if (mount_point.empty())
        return left;
    for (fs::directory_iterator entry(mount_point + own, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with("relay_duel-"))
            continue;
        const std::int64_t program = std::stoll(name.substr(11));
        if (!vesk::os::process_running(program))
            left.push_back(entry->path().string());
    }
    return left;
}
#else
std::vector<std::string> cgroups_left_behind() {
    return {};
}
#endif

#if defined(__linux__) || defined(_WIN32)
// A product reached directly, or through a launcher that does not exec it (a shim, a supervisor, a script
// that starts it in a session of its own or in the background and ends): the hold holds the listener, and
// the launcher that started it with it. A schedule that lets the listener go 250 ms after the hook check
// starts makes a product that claims by copy deliver twice, however it is reached; a sound product passes.
// Nothing is left running, stopped or frozen, and no cgroup is left behind. Linux, where a launcher that has
// ended is reached only through the listener's cgroup, which this machine makes as root; Windows, through the
// job of the listener (there "new_session" launches as "waits").
TEST(Exploration, AHoldReachesTheListenerBehindALauncher) {
    const std::string seed = seed_releasing(relay_duel::schedule::release_span);
    // "": no launcher, the listener alone in what a hold reaches.
    for (const std::string launch : {"", "waits", "new_session", "background"}) {
        SCOPED_TRACE("launch: " + launch);
#ifndef _WIN32
        if (launch == "background" && ::geteuid() != 0) {
            std::cout << "not run for a launcher that ends: no cgroup of its own without root\n";
            continue;
        }
#endif
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun broken =
            run_program(RELAY_DUEL_STANDIN, "claims_by_copy", records.path(),
                        {"-Zunstable-options", "--schedule-seed", seed}, {{"STANDIN_LAUNCH", launch}});
        // A launcher that leaves the listener in the background is held with it while it has not ended yet:
        // one process or two, as the machine's speed has it.
        const std::string held = launch.empty()           ? "held: 1 process(es)"
                                 : launch == "background" ? "held: "
                                                          : "held: 2 process(es)";
        expect_ended(broken, 101, {"stream_count=1 hook_count=1", held});
        expect_nothing_left(records.path());

        const platform::TempDir sound_records = platform::TempDir::create();
        const ProgramRun sound = run_program(RELAY_DUEL_STANDIN, "stream_only", sound_records.path(),
                                             {"-Zunstable-options", "--explore-schedules", "--repeat", "3"},
                                             {{"STANDIN_LAUNCH", launch}});
        expect_ended(sound, 0, {"3 passed; 0 failed"});
        EXPECT_EQ(sound.out.find("the listener had ended"), std::string::npos) << sound.out;
        expect_nothing_left(sound_records.path());
    }
    EXPECT_EQ(cgroups_left_behind(), std::vector<std::string>{});
}
#endif

#ifdef __linux__
// An exploring run keeps its sandbox home in memory, in /dev/shm, unless TMPDIR names a folder: that it
// honours. An empty TMPDIR names none.
TEST(Exploration, TheHomeIsInMemoryUnlessTmpdirNamesAFolder) {
    if (::access("/dev/shm", W_OK | X_OK) != 0)
        GTEST_SKIP() << "/dev/shm is no folder this test may write in";
    const platform::TempDir chosen = platform::TempDir::create();
    const struct {
        std::string tmpdir;
        fs::path home_in;
    } rows[] = {{"", "/dev/shm"}, {chosen.path().string(), chosen.path()}};
    for (const auto &row : rows) {
        SCOPED_TRACE("TMPDIR=" + row.tmpdir);
        const platform::TempDir records = platform::TempDir::create();
        const ProgramRun run =
            run_program(RELAY_DUEL_STANDIN, "stream_only", records.path(),
                        {"-Zunstable-options", "--explore-schedules"}, {{"TMPDIR", row.tmpdir}});
        expect_ended(run, 0, {"1 passed"});
        for (const Recorded &process : recorded_processes(records.path()))
            EXPECT_EQ(fs::path(process.home).parent_path(), row.home_in) << process.file;
        expect_nothing_left(records.path());
    }
}

#endif

// The listener held still when the run fails, reaches its time limit (a send that hangs holds it for no
// longer than the hold's limit) or (interrupt_test.sh) is interrupted: it is let go and ended with the run,
// and nothing is left behind, stopped or not.
TEST(Exploration, AHeldListenerIsLetGoWhateverEndsTheRun) {
    const std::string seed = seed_releasing(relay_duel::schedule::release_span);
    const struct {
        const char *scenario;
        std::vector<std::string> args;
        std::vector<std::string> report_has;
    } rows[] = {
        {"send_exits_3", {}, {"send must exit 0; stderr: send refused:"}},
        {"send_hangs",
         {"--timeout", "3"},
         {"timed out after 3 s in step: sending the message",
          "schedule: seed " + seed +
              ", release +250000us after the hook check starts, gap +0us; replay it "
              "with -Z unstable-options --schedule-seed " +
              seed}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.scenario);
        const platform::TempDir records = platform::TempDir::create();
        std::vector<std::string> args = {"-Zunstable-options", "--schedule-seed", seed};
        args.insert(args.end(), row.args.begin(), row.args.end());
        platform::Command command;
        command.program = RELAY_DUEL_STANDIN;
        command.arguments = args;
        command.env = {{"STANDIN_SCENARIO", row.scenario},
                       {"STANDIN_RECORD_DIR", base::utf8_of(records.path())}};
        command.stdin_mode = platform::Stdio::null;
        command.stdout_mode = platform::Stdio::pipe;
        command.stderr_mode = platform::Stdio::pipe;
        platform::Child program = platform::Child::start(command);
        const platform::Output output = program.wait_with_output();
        const ProgramRun run{output.exit_code, output.out + output.err, output.out, output.err,
                             records.path()};
        expect_ended(run, 101, row.report_has);
        expect_ended(run, 101, {"FAILED (schedule_seed: " + seed + "; "});
        expect_nothing_left(records.path());
    }
}

} // namespace
