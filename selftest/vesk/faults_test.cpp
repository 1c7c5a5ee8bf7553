// vesk under faults, one fixture per fault class: damaged or planted state, links, a full disk, kills and
// termination requests at chosen points. Timing windows are hit on purpose through the fault points of
// `vesk_fault_injected` (vesk/fault_injection.cpp): the test waits for "paused at POINT" on the child's
// standard error, then acts.

#include "vesk_run.hpp"

#include "base/path.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include "base/windows.hpp"

#include <aclapi.h>
#else
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::size_t entries_in(const fs::path &folder) {
    std::error_code error;
    if (!fs::exists(folder, error))
        return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The messages queued in a state folder: the entries of its new/ without the hidden names, which are no
// messages (the markers of the numbers taken).
std::size_t queued_in(const fs::path &state_folder) {
    std::size_t count = 0;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(state_folder / "new", error))
        count += base::utf8_of(entry.path().filename()).starts_with('.') ? 0u : 1u;
    return count;
}

std::string read_or_empty(const fs::path &path) {
    std::error_code error;
    return fs::exists(path, error) ? platform::read_file(path) : std::string();
}

// Polls `condition` (a file seen, a line printed) until it holds; false after `limit`, which only a broken
// product reaches.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A home of its own per test, with the agent host's live-agent list; vesk's state below it.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home() / ".claude");
        platform::write_file(live_agents_path(), R"({"ids":["other-program"],"last_used":"other-program"})");
        env_ = {{"HOME", base::utf8_of(home())},
                {"USERPROFILE", base::utf8_of(home())},
                {"KOV_HOME", base::utf8_of(kov())}};
    }

    fs::path home() const { return dir_.path(); }
    fs::path kov() const { return home() / ".kov"; }
    fs::path state(const std::string &name) const { return kov() / "veskery" / name; }
    fs::path live_agents_path() const { return home() / ".claude" / "LIVE_AGENT_IDS.json"; }
    nlohmann::json live_agents() const {
        return nlohmann::json::parse(platform::read_file(live_agents_path()));
    }
    std::string session_of(const std::string &name) const {
        return nlohmann::json::parse(platform::read_file(state(name) / "info.json")).at("session_id");
    }
    // The session of listener `name`'s last run, or empty while its info.json is missing or half written.
    std::string session_of_or_empty(const std::string &name) const {
        try {
            return session_of(name);
        } catch (const std::exception &) {
            return {};
        }
    }

    platform::Command command(const char *program, const std::vector<std::string> &arguments,
                              const Env &extra) const {
        platform::Command command;
        command.program = program;
        command.arguments = arguments;
        command.env = env_;
        command.env.insert(command.env.end(), extra.begin(), extra.end());
        return command;
    }

    // Runs vesk to its end with `input` on standard input (an input that vesk did not read is no error: a
    // refused command may exit before it reads).
    platform::Output run(const std::vector<std::string> &arguments, const std::string &input = {},
                         const Env &extra = {}, const char *program = VESK_PATH) const {
        Env env = env_;
        env.insert(env.end(), extra.begin(), extra.end());
        return vesk_run::run(program, arguments, env, input);
    }

    platform::Output send(const std::string &name, const std::string &body, const Env &extra = {},
                          const char *program = VESK_PATH) const {
        return run({"send", name, "s"}, body + "\n", extra, program);
    }

    platform::Output hook_check(const std::string &session, const char *program = VESK_PATH,
                                const Env &extra = {}) const {
        Env env = extra;
        env.emplace_back("VESK_SESSION_ID", session);
        return run({"hook-check"}, R"({"session_id":")" + session + R"("})", env, program);
    }

    // A child whose standard output and error go to files named after `label` in the home, so that a test
    // can read what it printed so far (and, for the stream, across several runs).
    platform::Child start(const std::string &label, const std::vector<std::string> &arguments,
                          const Env &extra = {}, const char *program = VESK_PATH,
                          bool own_group = false) const {
        platform::Command c = command(program, arguments, extra);
        c.stdin_mode = platform::Stdio::null;
        c.stdout_mode = c.stderr_mode = platform::Stdio::file;
        c.stdout_file = base::utf8_of(home() / (label + ".out"));
        c.stderr_file = base::utf8_of(home() / (label + ".err"));
        c.own_process_group = own_group;
        return platform::Child::start(c);
    }
    std::string out_of(const std::string &label) const { return read_or_empty(home() / (label + ".out")); }
    std::string err_of(const std::string &label) const { return read_or_empty(home() / (label + ".err")); }

    // Waits until `listener`, a run of listener `name`, has announced itself: its info.json names its pid,
    // and with `registered`, its session id is listed live.
    bool announced(const std::string &name, platform::Child &listener, bool registered = true) const {
        return eventually([&] {
            try {
                const nlohmann::json info =
                    nlohmann::json::parse(platform::read_file(state(name) / "info.json"));
                if (info.at("pid") != listener.id())
                    return false;
                const nlohmann::json ids = live_agents()["ids"];
                return !registered || std::find(ids.begin(), ids.end(), info.at("session_id")) != ids.end();
            } catch (const std::exception &) {
                return false;
            }
        });
    }

    // Starts listener `name` and waits until it has announced itself.
    platform::Child listen(const std::string &name, const Env &extra = {}, const char *program = VESK_PATH,
                           const std::vector<std::string> &more = {}) {
        std::vector<std::string> arguments{"poll", name, "listen", "--setup"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        platform::Child child = start("listener-" + name, arguments, extra, program);
        EXPECT_TRUE(announced(name, child)) << err_of("listener-" + name);
        return child;
    }

    // A listener that ran and was stopped, as after a finished session.
    std::string prepare_stopped(const std::string &name) {
        platform::Child listener = listen(name);
        const std::string session = session_of(name);
        EXPECT_EQ(run({"stop", name}).exit_code, 0);
        EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
        return session;
    }

    // Waits until child `label` has reached fault point `point`.
    bool paused_at(const std::string &label, const std::string &point) const {
        return eventually([&] {
            const std::vector<std::string> lines = lines_of(err_of(label)); // CR LF on Windows
            return std::find(lines.begin(), lines.end(), "vesk-fault: paused at " + point) != lines.end();
        });
    }

    // The names in listener `name`'s folder of stop requests that end with `suffix`.
    std::vector<std::string> stop_files(const std::string &name, const std::string &suffix) const {
        std::vector<std::string> found;
        std::error_code error;
        for (const fs::directory_entry &entry : fs::directory_iterator(state(name) / "stops", error)) {
            if (const std::string file = base::utf8_of(entry.path().filename()); file.ends_with(suffix))
                found.push_back(file);
        }
        return found;
    }

    platform::TempDir dir_ = platform::TempDir::create();
    Env env_;
};

TEST_F(Faults, NameStartingWithADotIsServedLikeAnyOther) {
    const std::string session = prepare_stopped(".x");
    ASSERT_EQ(send(".x", "dotted").exit_code, 0);
    const platform::Output hook = hook_check(session);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "[s] dotted\n") << hook.err;
    EXPECT_EQ(queued_in(state(".x")), 0u);
}

// Another session's hook check meets listener M's damaged record: it notes it and moves on; M keeps
// running, receives, and can still be stopped.
TEST_F(Faults, DamagedRecordOfAnotherListenerIsOnlySkipped) {
    struct Damage {
        const char *label;
        std::function<void(const fs::path &info)> apply;
    };
    const std::vector<Damage> damages = {
        {"truncated", [](const fs::path &info) { fs::resize_file(info, 20); }},
        {"not an object", [](const fs::path &info) { platform::write_file(info, "[1,2]"); }},
        {"names another listener",
         [](const fs::path &info) {
             nlohmann::json record = nlohmann::json::parse(platform::read_file(info));
             record["name"] = "impostor";
             platform::write_file(info, record.dump());
         }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.label);
        platform::Child listener = listen("m");
        damage.apply(state("m") / "info.json");
        const std::string damaged = platform::read_file(state("m") / "info.json");

        const platform::Output hook = hook_check("someone-else");
        EXPECT_EQ(hook.exit_code, 0);
        EXPECT_EQ(hook.out, "");
        EXPECT_NE(hook.err.find("skipping listener m"), std::string::npos) << hook.err;
        EXPECT_EQ(platform::read_file(state("m") / "info.json"), damaged);
        EXPECT_EQ(entries_in(state("m") / "bad"), 0u);

        const std::string body = std::string("after damage: ") + damage.label;
        ASSERT_EQ(send("m", body).exit_code, 0);
        EXPECT_TRUE(eventually([&] {
            return out_of("listener-m").find("[s] " + body + "\n") != std::string::npos;
        })) << err_of("listener-m");
        EXPECT_EQ(listener.try_wait(), std::nullopt);

        const platform::Output stopped = run({"stop", "m"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
    }
}

// Links planted inside the state tree are refused and nothing outside it is read, created or moved.
TEST_F(Faults, SymbolicLinksInsideTheStateAreRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "creating symbolic links needs a privilege that Windows test accounts lack";
#else
    const std::string session = prepare_stopped("home");
    const fs::path outside = home() / "outside";
    fs::create_directories(outside / "a");
    platform::write_file(outside / "a" / "info.json", platform::read_file(state("home") / "info.json"));
    platform::write_file(outside / "secret",
                         R"({"id":"x","sender":"thief","body":"secret","queued_at_ns":1})");
    const auto outside_entries = [&] {
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(outside))
            names.push_back(base::utf8_of(entry.path()));
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = outside_entries();

    // A listener folder that is a link: skipped by every hook check, refused by listen and send.
    fs::create_directory_symlink(outside / "a", state("evil"));
    platform::Output outcome = hook_check("someone-else");
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_NE(outcome.err.find("skipping listener evil"), std::string::npos) << outcome.err;
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"poll", "evil", "listen", "--setup"},
          std::vector<std::string>{"stop", "evil"}}) {
        outcome = run(arguments);
        EXPECT_EQ(outcome.exit_code, 1) << arguments.front();
        EXPECT_NE(outcome.err.find("symbolic link"), std::string::npos) << outcome.err;
    }
    outcome = send("evil", "x");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("symbolic link"), std::string::npos) << outcome.err;

    // A spool folder that is a link, and a lock file that is a link.
    fs::remove_all(state("home") / "tmp");
    fs::create_directory_symlink(outside, state("home") / "tmp");
    outcome = send("home", "x");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("symbolic link"), std::string::npos) << outcome.err;
    fs::remove(state("home") / "tmp");
    fs::remove(state("home") / "lock");
    fs::create_symlink(outside / "lock", state("home") / "lock");
    outcome = run({"poll", "home", "listen"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("symbolic link"), std::string::npos) << outcome.err;

    // A message that is a link: set aside, its target never delivered.
    fs::create_symlink(outside / "secret", state("home") / "new" / "00000000000000000001.1.aa");
    outcome = hook_check(session);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(entries_in(state("home") / "bad"), 1u);
    EXPECT_TRUE(fs::is_symlink(state("home") / "bad" / "00000000000000000001.1.aa"));

    EXPECT_EQ(outside_entries(), before);
#endif
}

TEST_F(Faults, FullDiskFailsTheSendCleanlyAndSparesTheListener) {
    prepare_stopped("full");
    // The draft is half written when the disk fills up: the send fails, says so, and leaves nothing.
    const platform::Output failed =
        send("full", std::string(4000, 'b'), {{"VESK_FAULT", "full@"}}, VESK_FAULTY_PATH);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("nothing was queued"), std::string::npos) << failed.err;
    EXPECT_EQ(entries_in(state("full") / "tmp"), 0u);
    EXPECT_EQ(queued_in(state("full")), 0u);

    // Heartbeats that cannot be written: reported once, delivering goes on. Each failed heartbeat passes
    // the fault point "pulse-failed", which notes it on standard error (the resume file is there, so it
    // does not wait): that count tells when several have failed.
    const fs::path resume = home() / "resume";
    platform::write_file(resume, "");
    platform::Child listener = listen(
        "full",
        {{"VESK_FAULT", "full@pulse,pause@pulse-failed"}, {"VESK_FAULT_RESUME", base::utf8_of(resume)}},
        VESK_FAULTY_PATH, {"--pulse-interval", "0.01"});
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send("full", "m" + std::to_string(i)).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return lines_of(out_of("listener-full")).size() == 3; }))
        << out_of("listener-full");
    const auto failed_heartbeats = [&] {
        const std::vector<std::string> lines = lines_of(err_of("listener-full"));
        return std::count(lines.begin(), lines.end(), "vesk-fault: paused at pulse-failed");
    };
    ASSERT_TRUE(eventually([&] { return failed_heartbeats() >= 5; })) << err_of("listener-full");
    ASSERT_EQ(send("full", "m3").exit_code, 0);
    EXPECT_TRUE(eventually([&] { return lines_of(out_of("listener-full")).size() == 4; }));
    EXPECT_EQ(run({"stop", "full"}).exit_code, 0);
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
    const std::string err = err_of("listener-full");
    std::size_t reports = 0;
    for (const std::string &line : lines_of(err))
        reports += line.find("cannot write the heartbeat") != std::string::npos;
    EXPECT_EQ(reports, 1u) << err;
}

TEST_F(Faults, DraftsOfKilledSendersAreRemoved) {
    prepare_stopped("drafts");
    // Each sender is killed after its draft is written and before it is published: its draft stays behind
    // until the next send, which removes it, so drafts never pile up.
    for (int i = 0; i < 3; ++i) {
        const platform::Output killed =
            send("drafts", std::string(1000, 'k'), {{"VESK_FAULT", "crash@draft-written"}}, VESK_FAULTY_PATH);
        EXPECT_NE(killed.exit_code, 0);
        EXPECT_EQ(entries_in(state("drafts") / "tmp"), 1u);
    }
    ASSERT_EQ(send("drafts", "fine").exit_code, 0);
    EXPECT_EQ(entries_in(state("drafts") / "tmp"), 0u);
    EXPECT_EQ(queued_in(state("drafts")), 1u);

    // A hook check clears a dead sender's draft as well.
    send("drafts", "late", {{"VESK_FAULT", "crash@draft-written"}}, VESK_FAULTY_PATH);
    ASSERT_EQ(entries_in(state("drafts") / "tmp"), 1u);
    EXPECT_EQ(hook_check(session_of("drafts")).out, "[s] fine\n");
    EXPECT_EQ(entries_in(state("drafts") / "tmp"), 0u);
}

#ifndef _WIN32
// Runs `program` with `arguments` in a new pid namespace as process `pid` there, a number that no process
// on this host has, so that a pid in a file name means nothing to the host, as with a container.
std::vector<std::string> in_pid_namespace(int pid, const std::string &program,
                                          const std::vector<std::string> &arguments) {
    std::vector<std::string> line{
        "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
        // Not exec'd: the program must be a child, to get the next pid.
        R"(echo "$1" > /proc/sys/kernel/ns_last_pid || exit 125; shift; "$@"; exit $?)", "sh",
        std::to_string(pid - 1), program};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

// A pid that no process on this host has now.
int unused_pid() {
    for (int pid = 32000; pid > 300; --pid) {
        if (!fs::exists("/proc/" + std::to_string(pid)))
            return pid;
    }
    return 0;
}

// Empty when this machine lets the test make pid namespaces; otherwise why not.
std::string pid_namespaces_refused() {
    if (::geteuid() != 0)
        return "making pid namespaces needs root";
    if (!fs::exists("/usr/bin/unshare"))
        return "/usr/bin/unshare is missing";
    const platform::Output probe =
        vesk_run::run("/usr/bin/unshare", in_pid_namespace(unused_pid(), "/bin/true", {}), {});
    if (probe.exit_code != 0)
        return "unshare --pid --fork --mount-proc was refused: " + probe.err;
    return {};
}
#endif

// Writers in a pid namespace of their own (a container sharing the state folder) and on the host judge
// each other's files by their holds, which both see alike; a pid means nothing across the boundary.
TEST_F(Faults, WritersInAnotherPidNamespaceKeepTheirWork) {
#ifdef _WIN32
    GTEST_SKIP() << "pid namespaces are Linux's";
#else
    if (const std::string refused = pid_namespaces_refused(); !refused.empty())
        GTEST_SKIP() << refused;
    const std::string session = prepare_stopped("ns");

    // A sender paused with its draft written, as a pid that the host does not have, through a hook check
    // on the host, which sweeps tmp/.
    const fs::path resume = home() / "resume";
    platform::Child sender = [&] {
        platform::Command c =
            command("/usr/bin/unshare", in_pid_namespace(unused_pid(), VESK_FAULTY_PATH, {"send", "ns", "s"}),
                    {{"VESK_FAULT", "pause@draft-written"}, {"VESK_FAULT_RESUME", base::utf8_of(resume)}});
        c.stdin_mode = platform::Stdio::pipe;
        c.stdout_mode = c.stderr_mode = platform::Stdio::file;
        c.stdout_file = base::utf8_of(home() / "sender.out");
        c.stderr_file = base::utf8_of(home() / "sender.err");
        return platform::Child::start(c);
    }();
    sender.stdin_pipe()->write_all("from the namespace\n");
    sender.stdin_pipe()->close();
    ASSERT_TRUE(paused_at("sender", "draft-written")) << err_of("sender");
    const platform::Output hook = hook_check(session);
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_EQ(entries_in(state("ns") / "tmp"), 1u) << "the host's hook check removed a live writer's draft";
    platform::write_file(resume, "");
    EXPECT_EQ(sender.wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of("sender");
    EXPECT_EQ(hook_check(session).out, "[s] from the namespace\n");

    // A listener in a namespace, fed by the host: no send fails, each message comes once.
    platform::Command c =
        command("/usr/bin/unshare", in_pid_namespace(unused_pid(), VESK_PATH, {"poll", "ns", "listen"}), {});
    c.stdin_mode = platform::Stdio::null;
    c.stdout_mode = c.stderr_mode = platform::Stdio::file;
    c.stdout_file = base::utf8_of(home() / "listener-ns.out");
    c.stderr_file = base::utf8_of(home() / "listener-ns.err");
    platform::Child listener = platform::Child::start(c);
    ASSERT_TRUE(eventually([&] {
        return session_of_or_empty("ns") != session && !session_of_or_empty("ns").empty();
    })) << err_of("listener-ns");
    const int count = 60;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        const platform::Output sent = send("ns", "m" + std::to_string(i));
        EXPECT_EQ(sent.exit_code, 0) << "send " << i << ": " << sent.err;
        expected += "[s] m" + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(eventually([&] { return out_of("listener-ns").size() >= expected.size(); }))
        << out_of("listener-ns") << err_of("listener-ns");
    EXPECT_EQ(run({"stop", "ns"}).exit_code, 0);
    EXPECT_EQ(listener.wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of("listener-ns");
    EXPECT_EQ(out_of("listener-ns"), expected);
#endif
}

// Messages come in the order in which they were queued in the spool, whatever the senders' clocks say,
// after those that an earlier vesk queued under clock-stamped names; ids stay positive and queued_at_ns
// keeps the sender's clock, held to what it can hold rather than wrapped.
TEST_F(Faults, OrderAndIdsFollowTheSpoolNotTheSendersClocks) {
    const std::string session = prepare_stopped("clock");
    // Queued by an earlier vesk: the name is the clock stamp of a sender whose clock ran far ahead.
    const std::string old_id = "07258118400000000000.4242.00ff00ff00ff";
    platform::write_file(state("clock") / "new" / old_id,
                         R"({"id":")" + old_id + R"(","sender":"s","body":"queued by an older vesk",)" +
                             R"("queued_at_ns":7258118400000000000})" + "\n");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    struct Clock {
        const char *label;
        std::int64_t seconds;
        std::int64_t queued_at_ns; // as recorded
    };
    const std::vector<Clock> clocks = {
        {"a day behind", now - 86400, (now - 86400) * 1'000'000'000},
        {"in 1960", -315619200, -315619200LL * 1'000'000'000},
        {"in 2300", 10413792000, INT64_MAX},
        {"a year ahead", now + 31536000, (now + 31536000) * 1'000'000'000},
    };
    ASSERT_EQ(send("clock", "on time").exit_code, 0);
    std::string expected = "[s] queued by an older vesk\n[s] on time\n";
    for (const Clock &clock : clocks) {
        const platform::Output sent =
            send("clock", clock.label, {{"VESK_FAULT", "clock@" + std::to_string(clock.seconds)}},
                 VESK_FAULTY_PATH);
        ASSERT_EQ(sent.exit_code, 0) << clock.label << ": " << sent.err;
        expected += std::string("[s] ") + clock.label + "\n";
    }
    ASSERT_EQ(send("clock", "on time again").exit_code, 0);
    expected += "[s] on time again\n";

    // Names in sending order, each a positive number, and above the older vesk's.
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(state("clock") / "new")) {
        if (const std::string name = base::utf8_of(entry.path().filename()); !name.starts_with('.'))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), clocks.size() + 3);
    EXPECT_EQ(names.front(), old_id);
    for (std::size_t i = 1; i < names.size(); ++i) {
        const nlohmann::json message =
            nlohmann::json::parse(platform::read_file(state("clock") / "new" / names[i]));
        EXPECT_EQ(message.at("id"), names[i]);
        EXPECT_TRUE(names[i].size() > 20 && std::all_of(names[i].begin(), names[i].begin() + 20, ::isdigit) &&
                    names[i][20] == '.')
            << names[i];
        if (i >= 2 && i - 2 < clocks.size()) {
            EXPECT_EQ(message.at("body"), clocks[i - 2].label);
            EXPECT_EQ(message.at("queued_at_ns").get<std::int64_t>(), clocks[i - 2].queued_at_ns)
                << clocks[i - 2].label;
        }
    }
    const platform::Output hook = hook_check(session);
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_EQ(hook.out, expected);

    // A listener under a clock past 2262 records the year it reads.
    platform::Child listener = listen("clock", {{"VESK_FAULT", "clock@10413792000"}}, VESK_FAULTY_PATH);
    const nlohmann::json info = nlohmann::json::parse(platform::read_file(state("clock") / "info.json"));
    EXPECT_EQ(info.at("started_at").get<std::string>().substr(0, 11), "2300-01-01T") << info.dump();
    EXPECT_EQ(run({"stop", "clock"}).exit_code, 0);
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));

    // A clock beyond the years that a timestamp shows is refused by name, and nothing is left behind.
    const platform::Output refused =
        run({"poll", "clock", "listen"}, {}, {{"VESK_FAULT", "clock@400000000000"}}, VESK_FAULTY_PATH);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("the system clock reads 400000000000 s"), std::string::npos) << refused.err;
}

// A sender held still right after it has taken its number holds up no other sender: theirs are queued
// and delivered meanwhile, and once it goes on, its message comes too, once.
TEST_F(Faults, SenderHeldStillHoldsUpNoOther) {
    platform::Child listener = listen("still");
    const fs::path resume = home() / "resume";
    platform::Command c =
        command(VESK_FAULTY_PATH, {"send", "still", "held"},
                {{"VESK_FAULT", "pause@numbered"}, {"VESK_FAULT_RESUME", base::utf8_of(resume)}});
    c.stdin_mode = platform::Stdio::pipe;
    c.stdout_mode = platform::Stdio::null;
    c.stderr_mode = platform::Stdio::file;
    c.stderr_file = base::utf8_of(home() / "held.err");
    platform::Child held = platform::Child::start(c);
    held.take_stdin().write_all("from the held sender\n");
    ASSERT_TRUE(paused_at("held", "numbered")) << err_of("held");

    for (const char *body : {"first", "second"}) {
        const platform::Output sent = send("still", body);
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
    }
    EXPECT_TRUE(eventually([&] { return out_of("listener-still") == "[s] first\n[s] second\n"; }))
        << out_of("listener-still") << err_of("listener-still");

    platform::write_file(resume, "");
    EXPECT_EQ(held.wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of("held");
    EXPECT_TRUE(eventually([&] {
        return out_of("listener-still") == "[s] first\n[s] second\n[held] from the held sender\n";
    })) << out_of("listener-still");
    EXPECT_EQ(run({"stop", "still"}).exit_code, 0);
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
}

// The order rests on nothing that a damage can jam: whatever is lost of what records the numbers taken,
// or planted there, a send still succeeds and its message sorts after every message still queued. A state
// folder of the earlier vesk, which counted in the file `sequence`, goes on from its count.
TEST_F(Faults, NumberingGoesOnWhateverIsLostOrPlanted) {
    const std::string session = prepare_stopped("n");
    const fs::path queue = state("n") / "new";
    const auto markers = [&] {
        std::vector<fs::path> found;
        for (const fs::directory_entry &entry : fs::directory_iterator(queue)) {
            if (base::utf8_of(entry.path().filename()).starts_with('.'))
                found.push_back(entry.path());
        }
        return found;
    };
    struct Damage {
        const char *label;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages = {
        {"an earlier vesk's count",
         [&] { platform::write_file(state("n") / "sequence", "00000000000000000041\n"); }},
        {"the markers removed",
         [&] {
             for (const fs::path &marker : markers())
                 fs::remove(marker);
         }},
        {"a count that holds no number",
         [&] {
             platform::write_file(state("n") / "sequence", "garbage");
             for (const fs::path &marker : markers())
                 fs::remove(marker);
         }},
        {"names that only look like markers",
         [&] {
             platform::write_file(queue / ".123", "");
             platform::write_file(queue / ".99999999999999999999", "");
             platform::write_file(queue / ".0000000000000000000x", "");
         }},
    };
    std::string expected;
    std::string last_id;
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.label);
        damage.apply();
        const platform::Output sent = send("n", damage.label);
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        expected += std::string("[s] ") + damage.label + "\n";
        std::vector<std::string> ids;
        for (const fs::directory_entry &entry : fs::directory_iterator(queue)) {
            if (const std::string name = base::utf8_of(entry.path().filename()); !name.starts_with('.'))
                ids.push_back(name);
        }
        std::sort(ids.begin(), ids.end());
        ASSERT_FALSE(ids.empty());
        const nlohmann::json newest = nlohmann::json::parse(platform::read_file(queue / ids.back()));
        EXPECT_EQ(newest.at("body"), damage.label) << "the new message sorts before one queued earlier";
        EXPECT_GT(ids.back(), last_id);
        if (last_id.empty()) { // the first, after the earlier vesk's 41st
            EXPECT_EQ(ids.back().substr(0, 20), "10000000000000000042");
        }
        last_id = ids.back();
    }
    EXPECT_EQ(hook_check(session).out, expected);
    // Delivered, the queue is empty; the next number is still above those taken, and of the markers only
    // the highest is left, beside the planted names.
    ASSERT_EQ(send("n", "after delivery").exit_code, 0);
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(queue))
        names.push_back(base::utf8_of(entry.path().filename()));
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
    EXPECT_EQ(names.back().substr(0, 21), names[1].substr(1) + ".") << ::testing::PrintToString(names);
    EXPECT_GT(names.back(), last_id);
    EXPECT_EQ(hook_check(session).out, "[s] after delivery\n");
}

TEST_F(Faults, StartingListenerPrunesOnlyItsOwnDeadRuns) {
    std::vector<std::string> dead;
    for (int run = 0; run < 3; ++run) {
        platform::Child listener = listen("live");
        dead.push_back(session_of("live"));
        listener.kill();
        listener.wait();
    }
    // Only the last killed run's id is still listed: each start removed its predecessor's.
    nlohmann::json list = live_agents();
    EXPECT_EQ(list["ids"], nlohmann::json::array({"other-program", dead.back()}));

    platform::Child listener = listen("live");
    const std::string current = session_of("live");
    list = live_agents();
    EXPECT_EQ(list["ids"], nlohmann::json::array({"other-program", current}));
    EXPECT_EQ(list["last_used"], current);
    const platform::Output stopped = run({"stop", "live"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err << err_of("listener-live");
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
    EXPECT_EQ(live_agents()["ids"], nlohmann::json::array({"other-program"}));
}

// A hook check ended at a chosen point, as an agent host ends a slow hook at its time limit.
struct Ending {
    const char *point; // where the hook check is when it is ended
    bool force;        // kill by force, not a termination request
    int first_printed; // how often the first message appears in all, across both hook checks
};

class HookCheckEnded : public Faults, public ::testing::WithParamInterface<Ending> {};

TEST_P(HookCheckEnded, FinishesItsLineAndClaimOrLeavesThemForTheNext) {
    const Ending ending = GetParam();
    const std::string session = prepare_stopped("ended");
    ASSERT_EQ(send("ended", "first").exit_code, 0);
    ASSERT_EQ(send("ended", "second").exit_code, 0);

    platform::Child hook =
        start("hook", {"hook-check"},
              {{"VESK_SESSION_ID", session}, {"VESK_FAULT", std::string("pause@") + ending.point}},
              VESK_FAULTY_PATH, true);
    ASSERT_TRUE(paused_at("hook", ending.point)) << err_of("hook");
    if (ending.force) {
        hook.kill();
    } else {
        try {
            hook.terminate();
        } catch (const std::exception &error) {
            // Without a console (as for a test run under Wine from a script) there is nothing to aim a
            // console control event at.
            hook.kill();
            hook.wait();
            GTEST_SKIP() << "no console to send a termination request through: " << error.what();
        }
    }
    const std::optional<platform::ExitCode> code = hook.wait_for(10s);
    ASSERT_TRUE(code.has_value());
    if (!ending.force) {
        EXPECT_EQ(*code, 0);
    }

    const platform::Output next = hook_check(session);
    const std::string all = out_of("hook") + next.out;
    std::map<std::string, int> seen;
    for (const std::string &line : lines_of(all))
        ++seen[line];
    EXPECT_EQ(seen["[s] first"], ending.first_printed) << all;
    EXPECT_EQ(seen["[s] second"], 1) << all;
    EXPECT_EQ(entries_in(state("ended") / "cur"), 0u);
    EXPECT_EQ(hook_check(session).out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Points, HookCheckEnded,
    ::testing::Values(Ending{"claimed", false, 1}, Ending{"delivered", false, 1}, Ending{"claimed", true, 1},
                      // The documented window of a crash: printed, not yet marked done, printed again.
                      Ending{"delivered", true, 2}),
    [](const ::testing::TestParamInfo<Ending> &param) {
        return std::string(param.param.force ? "killed_" : "terminated_") + param.param.point;
    });

// `vesk stop` lands between a starting listener's lock and its first look at stop requests.
TEST_F(Faults, StopDuringStartUpIsNotLost) {
    prepare_stopped("starting");
    const fs::path resume = home() / "resume";
    platform::Child listener =
        start("listener", {"poll", "starting", "listen"},
              {{"VESK_FAULT", "pause@listener-locked"}, {"VESK_FAULT_RESUME", base::utf8_of(resume)}},
              VESK_FAULTY_PATH);
    ASSERT_TRUE(paused_at("listener", "listener-locked")) << err_of("listener");

    platform::Command c = command(VESK_PATH, {"stop", "starting"}, {});
    c.stdout_mode = c.stderr_mode = platform::Stdio::pipe;
    platform::Child stop = platform::Child::start(c);
    ASSERT_TRUE(eventually([&] { return !stop_files("starting", ".request").empty(); }));
    platform::write_file(resume, "");

    const platform::Output stopped = stop.wait_with_output();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
    EXPECT_NE(err_of("listener").find("a stop was requested"), std::string::npos) << err_of("listener");
}

// Requests left by stops that are gone (this vesk's, and the single file of an earlier one) do not end the
// next run, and it clears them.
TEST_F(Faults, StaleStopRequestDoesNotStopTheNextRun) {
    prepare_stopped("stale");
    platform::write_file(state("stale") / "stop-request", "12345\n");
    platform::write_file(state("stale") / "stop-taken", "12345\n");
    platform::write_file(state("stale") / "stops" / "p1-00.request", "");
    platform::write_file(state("stale") / "stops" / "p2-00.0123.taken", "");
    platform::Child listener = listen("stale");
    EXPECT_TRUE(stop_files("stale", "").empty()) << ::testing::PrintToString(stop_files("stale", ""));
    EXPECT_FALSE(fs::exists(state("stale") / "stop-request"));
    EXPECT_FALSE(fs::exists(state("stale") / "stop-taken"));
    ASSERT_EQ(send("stale", "still here").exit_code, 0);
    EXPECT_TRUE(eventually([&] { return out_of("listener-stale") == "[s] still here\n"; }))
        << err_of("listener-stale");
    EXPECT_EQ(listener.try_wait(), std::nullopt);
    EXPECT_EQ(run({"stop", "stale"}).exit_code, 0);
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
}

// A stop that gives up waiting says what happens next, and that is what happens: a request that the listener
// has not taken is withdrawn, so the listener goes on delivering once it runs again; a request that it has
// taken ends it as soon as it runs again. Never both, never a request left to fire later.
TEST_F(Faults, StopThatGivesUpSaysWhatHappensNext) {
    enum class Hold { sigstop, paused_before_taking, paused_after_taking };
    struct Held {
        const char *label;
        Hold hold;
    };
    std::vector<Held> cases = {{"paused before it looks for requests", Hold::paused_before_taking},
                               {"paused right after taking the request", Hold::paused_after_taking}};
#ifndef _WIN32
    cases.push_back({"held still by SIGSTOP", Hold::sigstop});
#endif
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Held &held = cases[i];
        SCOPED_TRACE(held.label);
        const std::string name = "held" + std::to_string(i);
        const std::string label = "listener-" + name;
        const fs::path resume = home() / (name + ".resume");
        const fs::path resume_stop = home() / (name + ".resume-stop");
        const Env paused_listener = {{"VESK_FAULT", held.hold == Hold::paused_before_taking
                                                        ? "pause@listener-locked"
                                                        : "pause@stop-taken"},
                                     {"VESK_FAULT_RESUME", base::utf8_of(resume)}};
        std::optional<platform::Child> listener;
        std::optional<platform::Child> stop;
        switch (held.hold) {
        case Hold::sigstop:
#ifndef _WIN32
            listener.emplace(listen(name));
            ASSERT_EQ(::kill(static_cast<pid_t>(listener->id()), SIGSTOP), 0) << std::strerror(errno);
            // Stopped for sure before the stop starts: /proc/PID/stat shows state T.
            ASSERT_TRUE(eventually([&] {
                const std::string stat = read_or_empty("/proc/" + std::to_string(listener->id()) + "/stat");
                const std::size_t end = stat.rfind(')');
                return end != std::string::npos && stat.compare(end, 4, ") T ") == 0;
            }));
#endif
            stop.emplace(start("stop-" + name, {"stop", name, "--wait", "0.05"}));
            break;
        case Hold::paused_before_taking:
            listener.emplace(
                start(label, {"poll", name, "listen", "--setup"}, paused_listener, VESK_FAULTY_PATH));
            ASSERT_TRUE(paused_at(label, "listener-locked")) << err_of(label);
            stop.emplace(start("stop-" + name, {"stop", name, "--wait", "0.05"}));
            break;
        case Hold::paused_after_taking:
            // The stop gives up at once but is held before it withdraws, until the listener has taken the
            // request.
            listener.emplace(listen(name, paused_listener, VESK_FAULTY_PATH));
            stop.emplace(start(
                "stop-" + name, {"stop", name, "--wait", "0.001"},
                {{"VESK_FAULT", "pause@stop-gives-up"}, {"VESK_FAULT_RESUME", base::utf8_of(resume_stop)}},
                VESK_FAULTY_PATH));
            ASSERT_TRUE(paused_at(label, "stop-taken")) << err_of(label);
            ASSERT_TRUE(paused_at("stop-" + name, "stop-gives-up")) << err_of("stop-" + name);
            platform::write_file(resume_stop, "");
            break;
        }
        EXPECT_EQ(stop->wait_for(20s), std::optional<platform::ExitCode>(1)) << err_of("stop-" + name);
        EXPECT_EQ(stop_files(name, ".request"), std::vector<std::string>{});
        const bool withdrawn = held.hold != Hold::paused_after_taking;
        EXPECT_NE(err_of("stop-" + name)
                      .find(withdrawn ? "did not stop within 50 ms; the stop request is withdrawn and the "
                                        "listener goes on running"
                                      : "did not stop within 1 ms, but it has taken the stop request and is "
                                        "stopping"),
                  std::string::npos)
            << err_of("stop-" + name);

#ifndef _WIN32
        if (held.hold == Hold::sigstop) {
            ASSERT_EQ(::kill(static_cast<pid_t>(listener->id()), SIGCONT), 0) << std::strerror(errno);
        }
#endif
        platform::write_file(resume, "");
        if (!withdrawn) {
            EXPECT_EQ(listener->wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of(label);
            EXPECT_NE(err_of(label).find("stops, as a stop was requested"), std::string::npos)
                << err_of(label);
            continue;
        }
        // Every delivery is preceded by a look for a stop request: a message printed shows that none stands.
        ASSERT_TRUE(announced(name, *listener)) << err_of(label);
        ASSERT_EQ(send(name, "still listening").exit_code, 0);
        EXPECT_TRUE(eventually([&] { return out_of(label) == "[s] still listening\n"; })) << err_of(label);
        EXPECT_EQ(listener->try_wait(), std::nullopt);
        const platform::Output stopped = run({"stop", name});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(listener->wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of(label);
    }
}

// Stops that run at once each ask for themselves, and each returns 0 once the listener has ended; none
// leaves a request behind. The listener is held in its start-up until every stop has asked, then all race
// for its end.
TEST_F(Faults, StopsAtOnceAllSucceed) {
    prepare_stopped("many");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path resume = home() / ("resume" + std::to_string(round));
        const std::string label = "listener" + std::to_string(round);
        platform::Child listener =
            start(label, {"poll", "many", "listen"},
                  {{"VESK_FAULT", "pause@listener-locked"}, {"VESK_FAULT_RESUME", base::utf8_of(resume)}},
                  VESK_FAULTY_PATH);
        ASSERT_TRUE(paused_at(label, "listener-locked")) << err_of(label);
        std::vector<platform::Child> stops;
        for (int i = 0; i < 3; ++i) {
            platform::Command c = command(VESK_PATH, {"stop", "many", "--wait", "20"}, {});
            c.stdout_mode = c.stderr_mode = platform::Stdio::pipe;
            stops.push_back(platform::Child::start(c));
        }
        ASSERT_TRUE(eventually([&] { return stop_files("many", ".request").size() == 3; }));
        platform::write_file(resume, "");
        for (platform::Child &stop : stops) {
            const platform::Output stopped = stop.wait_with_output();
            EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        }
        EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0)) << err_of(label);
        EXPECT_NE(err_of(label).find("stops, as a stop was requested"), std::string::npos) << err_of(label);
        EXPECT_EQ(stop_files("many", ""), std::vector<std::string>{});
    }
}

// Stops that give up each answer for their own request, and what each says is what happens: here the
// listener ends, by the request that it took.
TEST_F(Faults, EachStopThatGivesUpAnswersForItsOwnRequest) {
    struct Case {
        const char *label;
        const char *listener_pause; // where the listener is held while the stops give up
        bool first_gives_up;        // the first stop gives up too (else it waits on)
        const char *first_says;     // empty: it succeeds
        const char *second_says;
    };
    const std::vector<Case> cases = {
        {"the listener took the first request", "stop-taken", true,
         "did not stop within 50 ms, but it has taken the stop request and is stopping",
         "did not stop within 50 ms; this stop's request is withdrawn, but the listener has taken the "
         "request "
         "of another `vesk stop` and is stopping"},
        {"the listener took none, and the first stop waits on", "listener-locked", false, "",
         "did not stop within 50 ms; this stop's request is withdrawn, and the listener goes on running "
         "unless "
         "the request of another `vesk stop`, which still waits, ends it"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string name = "own" + std::to_string(i);
        const std::string label = "listener-" + name;
        const fs::path resume = home() / (name + ".resume");
        const Env paused = {{"VESK_FAULT", std::string("pause@") + c.listener_pause},
                            {"VESK_FAULT_RESUME", base::utf8_of(resume)}};
        prepare_stopped(name);
        std::optional<platform::Child> listener;
        if (std::string(c.listener_pause) == "listener-locked") {
            listener.emplace(start(label, {"poll", name, "listen"}, paused, VESK_FAULTY_PATH));
            ASSERT_TRUE(paused_at(label, c.listener_pause)) << err_of(label);
        } else {
            listener.emplace(listen(name, paused, VESK_FAULTY_PATH));
        }
        platform::Child first =
            start("first-" + name, {"stop", name, "--wait", c.first_gives_up ? "0.05" : "20"});
        if (std::string(c.listener_pause) == "stop-taken") {
            ASSERT_TRUE(paused_at(label, c.listener_pause)) << err_of(label);
        } else {
            ASSERT_TRUE(eventually([&] { return stop_files(name, ".request").size() == 1; }));
        }
        platform::Child second = start("second-" + name, {"stop", name, "--wait", "0.05"});
        EXPECT_EQ(second.wait_for(20s), std::optional<platform::ExitCode>(1)) << err_of("second-" + name);
        EXPECT_NE(err_of("second-" + name).find(c.second_says), std::string::npos)
            << err_of("second-" + name);
        if (c.first_gives_up) {
            EXPECT_EQ(first.wait_for(20s), std::optional<platform::ExitCode>(1)) << err_of("first-" + name);
            EXPECT_NE(err_of("first-" + name).find(c.first_says), std::string::npos)
                << err_of("first-" + name);
        }
        platform::write_file(resume, "");
        if (!c.first_gives_up) {
            EXPECT_EQ(first.wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of("first-" + name);
        }
        EXPECT_EQ(listener->wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of(label);
        EXPECT_NE(err_of(label).find("stops, as a stop was requested"), std::string::npos) << err_of(label);
        EXPECT_EQ(stop_files(name, ".request"), std::vector<std::string>{});
    }
}

// Removing a listener's state takes its entries away one by one, in an order of the file system's choosing.
// Whichever goes first, the listener ends the same way: its summary line alone, naming the removal, and
// status 0. Each case below removes a few entries in turn; the first of them alone must end the listener,
// except for the agent host's folder, which a home removed whole may lose first.
TEST_F(Faults, RemovedStateEndsTheListenerAlikeWhateverGoesFirst) {
    const std::vector<std::pair<const char *, std::vector<fs::path>>> removals = {
        {"its queue", {".kov/veskery/a/new"}},
        {"its info.json", {".kov/veskery/a/info.json"}},
        {"its claims", {".kov/veskery/a/cur"}},
        {"the consumers' records", {".kov/veskery/a/owners"}},
        {"its drafts", {".kov/veskery/a/tmp"}},
        {"its state folder", {".kov/veskery/a"}},
        {"KOV_HOME", {".kov"}},
        {"the home that holds KOV_HOME", {"."}},
        {"the live-agent list's folder, then KOV_HOME", {".claude", ".kov"}},
    };
    for (std::size_t i = 0; i < removals.size(); ++i) {
        const auto &[label, removed] = removals[i];
        SCOPED_TRACE(label);
        const fs::path root = home() / ("home" + std::to_string(i));
        fs::create_directories(root / ".claude");
        platform::write_file(root / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
        env_ = {{"HOME", base::utf8_of(root)},
                {"USERPROFILE", base::utf8_of(root)},
                {"KOV_HOME", base::utf8_of(root / ".kov")}};
        const std::string err = "removed-" + std::to_string(i);
        // No heartbeat after the first, so nothing is written into the folders while they are removed.
        platform::Child listener =
            start(err, {"poll", "a", "listen", "--setup", "--pulse-interval", "86400"}, {}, VESK_PATH);
        // Listed live, and past its one heartbeat. The list is replaced by a rename, which on Windows makes a
        // read at that moment fail: that only means "not yet".
        ASSERT_TRUE(eventually([&] {
            try {
                const std::string list = read_or_empty(root / ".claude" / "LIVE_AGENT_IDS.json");
                return list.find(R"("ids":[")") != std::string::npos &&
                       fs::exists(root / ".kov" / "veskery" / "a" / "pulse");
            } catch (const std::exception &) {
                return false;
            }
        })) << err_of(err);

        bool refused = false;
        for (const fs::path &path : removed) {
#ifdef _WIN32
            // Windows refuses to remove a folder that a running process holds open (a locked file in it), or
            // leaves it in place until that process lets go of it (a watched queue, "delete pending"). Not
            // by std::filesystem::remove_all, which goes round forever over a listed entry whose deletion
            // is pending (about once in ten runs under Wine).
            platform::TempDir::remove_tree((root / path).lexically_normal());
            refused = refused || fs::exists(root / path);
#else
            std::error_code error;
            fs::remove_all((root / path).lexically_normal(), error);
            // A listener that ends part-way through removes its own files and rewrites the live-agent list,
            // which the removal may find gone or back in a folder it has just emptied: the removal, not the
            // listener, then fails, and is redone once the listener has exited.
            if (error && listener.wait_for(20s))
                fs::remove_all((root / path).lexically_normal(), error);
            EXPECT_FALSE(error) << error.message();
#endif
        }
        // A folder counts as there when it can still be listed: on Windows one whose deletion is pending
        // (held open by the listener's watch) is still found, but refuses to be opened, and is gone for
        // the listener as well.
        const fs::path state_folder = root / ".kov" / "veskery" / "a";
        const auto listable = [](const fs::path &folder) {
            std::error_code error;
            const fs::directory_iterator listing(folder, error);
            return !error;
        };
        const bool intact =
            fs::exists(state_folder / "info.json") &&
            std::ranges::all_of(std::vector<std::string>{"new", "cur", "owners", "tmp", "stops"},
                                [&](const std::string &part) { return listable(state_folder / part); });
        std::string ending = "its state folder (or part of it) was removed or replaced";
        if (refused && intact) {
            // Nothing that the listener runs on went: it goes on, and stops when asked.
            std::cout << label
                      << ": Windows kept the folder while the listener held it open, and nothing the "
                         "listener runs on went\n";
            ending = "a stop was requested";
            const platform::Output stopped = run({"stop", "a"});
            EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        }
        EXPECT_EQ(listener.wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of(err);
        const std::vector<std::string> lines = lines_of(err_of(err));
        ASSERT_EQ(lines.size(), 1u) << err_of(err);
        EXPECT_EQ(lines[0],
                  "vesk: listener a stops, as " + ending +
                      "; 0 message(s) delivered, 0 claimed first by another consumer, 0 could not be "
                      "claimed");
        listener.wait();
        platform::TempDir::remove_tree(root);
    }
}

// A state folder replaced under a running listener is no longer its own: a link to the old one, a file, or
// a folder of the same entries in its place ends it as a removal does, with its summary and status 0.
TEST_F(Faults, ReplacedStateFolderEndsTheListener) {
    struct Replacement {
        const char *label;
        std::function<void(const fs::path &)> apply;
    };
    const auto move_aside = [](const fs::path &folder) {
        // Windows refuses to move a folder while the listener holds a file in it being written; that
        // passes, so the move is tried again (5 s at most).
        const fs::path aside = folder.parent_path() / "aside";
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        std::error_code refused;
        while (fs::rename(folder, aside, refused), refused && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(refused) << "moving the state folder: " << refused.message();
        return aside;
    };
    std::vector<Replacement> replacements = {
        {"by a file",
         [&](const fs::path &folder) {
             move_aside(folder);
             platform::write_file(folder, "");
         }},
        {"by a folder of the same entries",
         [&](const fs::path &folder) {
             const fs::path aside = move_aside(folder);
             fs::copy(aside, folder, fs::copy_options::recursive);
         }},
    };
#ifndef _WIN32
    replacements.push_back({"by a link to itself, moved", [&](const fs::path &folder) {
                                fs::create_directory_symlink(move_aside(folder), folder);
                            }});
#endif
    for (std::size_t i = 0; i < replacements.size(); ++i) {
        SCOPED_TRACE(replacements[i].label);
        const std::string name = "r" + std::to_string(i);
        const std::string label = "listener-" + name;
        platform::Child listener = listen(name, {}, VESK_PATH, {"--pulse-interval", "86400"});
        replacements[i].apply(state(name));
        EXPECT_EQ(listener.wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of(label);
        EXPECT_EQ(
            lines_of(err_of(label)),
            std::vector<std::string>{"vesk: listener " + name +
                                     " stops, as its state folder (or part of it) was removed or replaced; "
                                     "0 message(s) delivered, 0 claimed first by another consumer, 0 could "
                                     "not be claimed"});
        fs::remove_all(state(name).parent_path() / "aside");
        fs::remove_all(state(name));
    }
}

// A send into a spool of which a folder is gone (its state being removed) makes no folder: it fails, says
// that nothing was queued, and leaves the state as it found it. A hook check there delivers nothing and
// brings nothing back either.
TEST_F(Faults, SendIntoASpoolBeingRemovedQueuesNothing) {
    // owners/ is the consumers' alone: a send does not look at it.
    for (const auto &[part, send_fails] : {std::pair{"new", true}, {"tmp", true}, {"owners", false}}) {
        SCOPED_TRACE(part);
        const std::string name = std::string("part-") + part;
        const std::string session = prepare_stopped(name);
        ASSERT_EQ(send(name, "queued before").exit_code, 0);
        fs::remove_all(state(name) / part);
        if (send_fails) {
            const platform::Output sent = send(name, "too late");
            EXPECT_EQ(sent.exit_code, 1);
            EXPECT_NE(sent.err.find("is being removed or incomplete"), std::string::npos) << sent.err;
            EXPECT_NE(sent.err.find("nothing was queued"), std::string::npos) << sent.err;
            EXPECT_FALSE(fs::exists(state(name) / part)) << "the send made the folder again";
        }

        const platform::Output hook = hook_check(session);
        EXPECT_EQ(hook.exit_code, 0) << hook.err;
        EXPECT_EQ(hook.out, "");
        EXPECT_FALSE(fs::exists(state(name) / part)) << "the hook check made the folder again";
    }
}

#ifndef _WIN32
// `rm -rf` of a state folder while senders send in loops: the state goes for good, the listener ends as
// after any removal, and no send brings a folder back: each one that comes too late fails, saying that
// nothing was queued. A send that publishes in the instant between rm's listing of new/ and its removal of
// the emptied folder makes rm fail with "Directory not empty" (about once in 40 runs here), as it would for
// any program that writes into a folder being removed; rm run again then finishes.
TEST_F(Faults, RemovalWhileSendersSendIsForGood) {
    platform::Child listener = listen("gone");
    std::atomic<bool> removed{false};
    std::atomic<int> sent_before{0};
    std::mutex lock;
    std::vector<std::string> late; // what each sender heard after the removal
    vesk_run::Workers senders;
    for (int s = 0; s < 2; ++s) {
        senders.start([&] {
            for (int i = 0; i < 2000; ++i) {
                const bool after = removed;
                const platform::Output sent = send("gone", "m" + std::to_string(i));
                if (!after && sent.exit_code == 0)
                    ++sent_before;
                if (after) {
                    const std::lock_guard guard(lock);
                    late.push_back(std::to_string(sent.exit_code) + " " + sent.err);
                    return;
                }
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return sent_before >= 6; }));
    platform::Output rm;
    for (int attempt = 0; attempt < 10; ++attempt) {
        rm = vesk_run::run("/bin/rm", {"-rf", base::utf8_of(state("gone"))}, {});
        if (rm.exit_code == 0)
            break;
        EXPECT_NE(rm.err.find("Directory not empty"), std::string::npos) << rm.err;
    }
    removed = true;
    EXPECT_EQ(rm.exit_code, 0) << rm.err;
    EXPECT_EQ(senders.join(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(state("gone"))) << "a send brought the state folder back";
    ASSERT_EQ(late.size(), 2u);
    for (const std::string &heard : late) {
        EXPECT_TRUE(heard.starts_with("1 ")) << heard;
        EXPECT_NE(heard.find("nothing was queued"), std::string::npos) << heard;
    }
    EXPECT_EQ(listener.wait_for(20s), std::optional<platform::ExitCode>(0)) << err_of("listener-gone");
    EXPECT_NE(err_of("listener-gone").find("stops, as its state folder (or part of it) was removed"),
              std::string::npos)
        << err_of("listener-gone");
}
#endif

TEST_F(Faults, UnclearInputsGetClearAnswers) {
    prepare_stopped("plain");
    // Standard input closed (the null device reads as empty) or empty: refused, nothing queued.
    platform::Command c = command(VESK_PATH, {"send", "plain", "s"}, {});
    c.stdin_mode = platform::Stdio::null;
    c.stdout_mode = c.stderr_mode = platform::Stdio::pipe;
    platform::Output outcome = platform::Child::start(c).wait_with_output();
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_NE(outcome.err.find("nothing was queued"), std::string::npos) << outcome.err;
    outcome = run({"send", "plain", "s"}, "\n");
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_NE(outcome.err.find("empty"), std::string::npos) << outcome.err;
    EXPECT_EQ(queued_in(state("plain")), 0u);

    // hook-check never fails the host, not even for a bad command line.
    outcome = run({"hook-check", "extra"}, "{}");
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_NE(outcome.err.find("no arguments"), std::string::npos) << outcome.err;
}

// An entry first in the queue that no consumer can claim or read holds up nothing: the hook check and the
// listener deliver every message behind it once, report it once, and set it aside in bad/. A failed claim
// is never counted as a lost race.
TEST_F(Faults, PoisonedEntryFirstInTheQueueIsSetAside) {
    struct Poison {
        const char *label;
        std::string name; // sorts before every message
        std::function<void(const fs::path &)> plant;
        const char *reported; // what standard error says about it
        bool claim_fails;     // counted as a failed claim (else set aside once claimed)
    };
    // 240 bytes: a valid name that the claimer's mark makes too long for a claim.
    const std::vector<Poison> poisons = {
        {"name too long for a claim", "00" + std::string(238, 'z'),
         [](const fs::path &path) { platform::write_file(path, "{}"); }, "cannot claim queued entry 00zzz",
         true},
        {"a folder", "00folder", [](const fs::path &path) { fs::create_directories(path / "inside"); },
         "00folder", false},
    };
    prepare_stopped("q");
    int round = 0;
    for (const Poison &poison : poisons) {
        SCOPED_TRACE(poison.label);
        for (const bool by_listener : {false, true}) {
            SCOPED_TRACE(by_listener ? "listener" : "hook check");
            const std::string tag = std::to_string(++round);
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(send("q", tag + "-m" + std::to_string(i)).exit_code, 0);
            fs::remove_all(state("q") / "bad");
            fs::create_directory(state("q") / "bad");
            poison.plant(state("q") / "new" / poison.name);

            std::string out, err;
            if (by_listener) {
                platform::Child listener = start("poisoned-" + tag, {"poll", "q", "listen"});
                EXPECT_TRUE(eventually([&] { return lines_of(out_of("poisoned-" + tag)).size() >= 3; }))
                    << err_of("poisoned-" + tag);
                EXPECT_EQ(run({"stop", "q"}).exit_code, 0);
                EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
                out = out_of("poisoned-" + tag);
                err = err_of("poisoned-" + tag);
                EXPECT_NE(err.find(std::string("0 claimed first by another consumer, ") +
                                   (poison.claim_fails ? "1" : "0") + " could not be claimed"),
                          std::string::npos)
                    << err;
            } else {
                const platform::Output hook = hook_check(session_of("q")); // each listener run has its own
                EXPECT_EQ(hook.exit_code, 0);
                out = hook.out;
                err = hook.err;
                EXPECT_EQ(err.find("claimed first by another consumer"), std::string::npos) << err;
            }
            EXPECT_EQ(lines_of(out), (std::vector<std::string>{"[s] " + tag + "-m0", "[s] " + tag + "-m1",
                                                               "[s] " + tag + "-m2"}));
            std::size_t reports = 0;
            for (const std::string &line : lines_of(err))
                reports += line.find(poison.reported) != std::string::npos;
            EXPECT_EQ(reports, 1u) << err;
            EXPECT_TRUE(fs::exists(state("q") / "bad" / poison.name)) << err;
            EXPECT_EQ(queued_in(state("q")), 0u);
            EXPECT_EQ(entries_in(state("q") / "cur"), 0u);
        }
    }
}

// A folder of mode 000 first in the queue, for a user who may not move it: the entry stays where it is,
// reported once, and every message behind it is delivered.
TEST_F(Faults, UnmovableEntryAsAnUnprivilegedUserStaysAndHoldsUpNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "runs vesk as another user through setpriv, which Windows lacks";
#else
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and /usr/bin/setpriv to run vesk as an unprivileged user";
    const std::string session = prepare_stopped("q");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send("q", "m" + std::to_string(i)).exit_code, 0);
    const fs::path poison = state("q") / "new" / "00locked";
    fs::create_directory(poison);
    // Everything belongs to the unprivileged user, who may not write inside the locked folder, which is
    // what moving a folder to another one needs.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(home()))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(::chown(home().c_str(), 65534, 65534), 0);
    fs::permissions(poison, fs::perms::none);

    const auto as_nobody = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", VESK_PATH});
        return arguments;
    };
    platform::Command c =
        command("/usr/bin/setpriv", as_nobody({"hook-check"}), {{"VESK_SESSION_ID", session}});
    c.stdin_mode = platform::Stdio::null;
    c.stdout_mode = c.stderr_mode = platform::Stdio::pipe;
    platform::Output hook = platform::Child::start(c).wait_with_output();
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(lines_of(hook.out), (std::vector<std::string>{"[s] m0", "[s] m1", "[s] m2"})) << hook.err;
    EXPECT_NE(hook.err.find("cannot claim queued entry 00locked (left in place"), std::string::npos)
        << hook.err;
    EXPECT_NE(hook.err.find("1 queued entr"), std::string::npos) << hook.err;
    EXPECT_TRUE(fs::exists(poison));

    // The state is the unprivileged user's now, which vesk run by anyone else refuses.
    EXPECT_NE(send("q", "by root").err.find("is owned by user 65534, not by you (user 0)"),
              std::string::npos);
    const platform::Output sent =
        vesk_run::run("/usr/bin/setpriv", as_nobody({"send", "q", "s"}), env_, "m3\n");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    platform::Child listener = start("locked", as_nobody({"poll", "q", "listen"}), {}, "/usr/bin/setpriv");
    EXPECT_TRUE(eventually([&] { return out_of("locked") == "[s] m3\n"; })) << err_of("locked");
    const platform::Output stopped =
        platform::Child::start([&] {
            platform::Command s = command("/usr/bin/setpriv", as_nobody({"stop", "q"}), {});
            s.stdout_mode = s.stderr_mode = platform::Stdio::pipe;
            return s;
        }())
            .wait_with_output();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
    EXPECT_NE(err_of("locked").find("0 claimed first by another consumer, 1 could not be claimed"),
              std::string::npos)
        << err_of("locked");
    fs::permissions(poison, fs::perms::owner_all);
#endif
}

// vesk's state is private to its user: what vesk makes is 0700 (folders) and 0600 (files) whatever the
// umask, and state that another user owns, or that others may write, is refused by every command, with an
// error that names the folder and says how to put it right.
TEST_F(Faults, StateIsPrivateAndStateOthersCanWriteIsRefused) {
#ifdef _WIN32
    // A KOV_HOME whose access list lets everyone write in it (as `icacls DIR /grant Everyone:F` does) is
    // refused by every command; once the entry is gone, delivery goes on.
    const std::string session = prepare_stopped("w");
    ASSERT_EQ(send("w", "queued before").exit_code, 0);
    const std::wstring folder = base::api_path(kov()).native();
    PACL original = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &original, nullptr, &descriptor),
              DWORD{ERROR_SUCCESS});
    const std::unique_ptr<void, decltype(&::LocalFree)> owned_descriptor(descriptor, &::LocalFree);
    EXPLICIT_ACCESS_W everyone{};
    everyone.grfAccessPermissions = GENERIC_ALL;
    everyone.grfAccessMode = GRANT_ACCESS;
    everyone.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    // By its SID, which unlike the group's name is the same in every language.
    std::array<BYTE, SECURITY_MAX_SID_SIZE> world{};
    DWORD world_size = static_cast<DWORD>(world.size());
    ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, world.data(), &world_size));
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    everyone.Trustee.ptstrName = reinterpret_cast<LPWSTR>(world.data());
    PACL widened = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &everyone, original, &widened), DWORD{ERROR_SUCCESS});
    const std::unique_ptr<void, decltype(&::LocalFree)> owned_widened(widened, &::LocalFree);
    const auto set_access_list = [&](PACL list) {
        return ::SetNamedSecurityInfoW(const_cast<wchar_t *>(folder.c_str()), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION, nullptr, nullptr, list, nullptr);
    };
    ASSERT_EQ(set_access_list(widened), DWORD{ERROR_SUCCESS});
    const std::string expected = "the state folder (KOV_HOME) " + base::utf8_of(kov()) +
                                 " can be written by everyone (its access list lets them): others could "
                                 "read, plant or remove messages there";
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"send", "w", "s"}, {"poll", "w", "listen"}, {"stop", "w"}}) {
        const platform::Output refused = run(arguments, "x\n");
        EXPECT_EQ(refused.exit_code, 1) << arguments[0];
        EXPECT_NE(refused.err.find(expected), std::string::npos) << refused.err;
    }
    const platform::Output hook = hook_check(session);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "");
    EXPECT_NE(hook.err.find(expected), std::string::npos) << hook.err;
    ASSERT_EQ(set_access_list(original), DWORD{ERROR_SUCCESS});
    EXPECT_EQ(hook_check(session).out, "[s] queued before\n");
#else
    // Started through a shell that sets the umask first, then runs vesk in its place.
    const auto through_shell = [](const char *mask, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {"-c", std::string("umask ") + mask + "; exec \"$0\" \"$@\"", VESK_PATH});
        return arguments;
    };
    for (const char *mask : {"0000", "0277"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        fs::remove_all(kov());
        platform::Child listener =
            start(std::string("umask") + mask, through_shell(mask, {"poll", "p", "listen", "--setup"}), {},
                  "/bin/sh");
        ASSERT_TRUE(announced("p", listener)) << err_of(std::string("umask") + mask);
        const platform::Output sent =
            vesk_run::run("/bin/sh", through_shell(mask, {"send", "p", "s"}), env_, "private\n");
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        const auto mode = [](const fs::path &path) {
            return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::all);
        };
        for (const fs::path &folder :
             {kov(), kov() / "veskery", state("p"), state("p") / "new", state("p") / "tmp"})
            EXPECT_EQ(mode(folder), 0700u) << folder;
        EXPECT_EQ(mode(state("p") / "info.json"), 0600u);
        for (const fs::directory_entry &entry : fs::directory_iterator(state("p") / "new"))
            EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
        EXPECT_EQ(run({"stop", "p"}).exit_code, 0);
        EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
    }

    // The state of an earlier version, made under the common umask 022: others may read it, not write it.
    // The first send closes it, and delivery goes on.
    const std::string session = prepare_stopped("w");
    for (const fs::path &folder : {kov() / "veskery", state("w"), state("w") / "new"})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(send("w", "queued before").exit_code, 0);
    for (const fs::path &folder : {kov() / "veskery", state("w"), state("w") / "new"})
        EXPECT_EQ(static_cast<unsigned>(fs::status(folder).permissions() & fs::perms::all), 0700u) << folder;
    struct Exposure {
        const char *label;
        fs::path folder;
        const char *named; // how the error names the folder
        std::function<void()> apply;
        std::string says;
    };
    const std::vector<Exposure> exposures = {
        {"KOV_HOME writable by all", kov(), "the state folder (KOV_HOME)",
         [&] { fs::permissions(kov(), fs::perms::all); }, "can be written by others than you (mode 0777)"},
        {"the listeners' folder writable by its group", kov() / "veskery", "the listeners' folder",
         [&] { fs::permissions(kov() / "veskery", fs::perms::group_write, fs::perm_options::add); },
         "can be written by others than you (mode 0720)"},
        {"the state folder owned by another user", state("w"), "the state folder of listener w",
         [&] { ASSERT_EQ(::chown(state("w").c_str(), 65534, 65534), 0); },
         "is owned by user 65534, not by you (user 0)"},
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    for (const Exposure &exposure : exposures) {
        SCOPED_TRACE(exposure.label);
        exposure.apply();
        const std::string expected = std::string(exposure.named) + " " + base::utf8_of(exposure.folder) +
                                     " " + exposure.says +
                                     ": others could read, plant or remove messages there";
        const std::string fix = "chmod 700 '" + base::utf8_of(exposure.folder) + "'";
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"send", "w", "s"}, {"poll", "w", "listen"}, {"stop", "w"}}) {
            const platform::Output refused = run(arguments, "x\n");
            EXPECT_EQ(refused.exit_code, 1) << arguments[0];
            EXPECT_NE(refused.err.find(expected), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find(fix), std::string::npos) << refused.err;
        }
        const platform::Output hook = hook_check(session);
        EXPECT_EQ(hook.exit_code, 0);
        EXPECT_EQ(hook.out, "");
        EXPECT_NE(hook.err.find(expected), std::string::npos) << hook.err;
        fs::permissions(kov(), fs::perms::owner_all);
        fs::permissions(kov() / "veskery", fs::perms::owner_all);
        ASSERT_EQ(::chown(state("w").c_str(), 0, 0), 0);
    }
    EXPECT_EQ(hook_check(session).out, "[s] queued before\n");
#endif
}

// Without a change notification (inotify's per-user quotas spent; here refused by the test build), the
// listener says so once and finds every message by its rescans.
TEST_F(Faults, ListenerWithoutChangeNotificationDeliversEachMessageOnce) {
    platform::Child listener = listen("blind", {{"VESK_FAULT", "refuse@watch"}}, VESK_FAULTY_PATH);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(send("blind", "m" + std::to_string(i)).exit_code, 0);
    const std::vector<std::string> expected = {"[s] m0", "[s] m1", "[s] m2", "[s] m3", "[s] m4"};
    EXPECT_TRUE(eventually([&] { return lines_of(out_of("listener-blind")).size() >= expected.size(); }))
        << err_of("listener-blind");
    EXPECT_EQ(run({"stop", "blind"}).exit_code, 0);
    EXPECT_EQ(listener.wait_for(10s), std::optional<platform::ExitCode>(0));
    EXPECT_EQ(lines_of(out_of("listener-blind")), expected);
    const std::vector<std::string> err = lines_of(err_of("listener-blind"));
    ASSERT_EQ(err.size(), 2u) << err_of("listener-blind");
    EXPECT_NE(err[0].find("no change notification"), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("rescan every 200 ms"), std::string::npos) << err[0];
    EXPECT_NE(err[1].find("5 message(s) delivered"), std::string::npos) << err[1];
}

// A line that cannot be written whole (the disk of standard output fills up part-way): the message is not
// counted delivered, stays queued and comes whole from the next consumer; the listener exits 1 and says why.
TEST_F(Faults, LineCutShortByAFullDiskComesAgainWhole) {
    prepare_stopped("torn");
    const std::string body(80 * 1024, 'x');
    const std::string line = "[s] " + body + "\n";
    ASSERT_EQ(send("torn", body).exit_code, 0);
    platform::Child listener =
        start("torn", {"poll", "torn", "listen"}, {{"VESK_FAULT", "full@stdout"}}, VESK_FAULTY_PATH);
    EXPECT_EQ(listener.wait_for(20s), std::optional<platform::ExitCode>(1));
    const std::string torn = out_of("torn");
    EXPECT_TRUE(torn == line.substr(0, line.size() / 2)) << torn.size() << " bytes";
    const std::string err = err_of("torn");
    EXPECT_NE(err.find("the disk of standard output is full"), std::string::npos) << err;
    EXPECT_NE(
        err.find("a torn line (" + std::to_string(line.size() / 2) + " of " + std::to_string(line.size())),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("0 message(s) delivered"), std::string::npos) << err;

    // A hook check whose output is full too says so, and leaves the message queued.
    const std::string session = session_of("torn");
    const platform::Output full_hook = hook_check(session, VESK_FAULTY_PATH, {{"VESK_FAULT", "full@stdout"}});
    EXPECT_EQ(full_hook.exit_code, 0);
    EXPECT_NE(full_hook.err.find("the disk of standard output is full"), std::string::npos) << full_hook.err;
    EXPECT_EQ(full_hook.err.find("closed"), std::string::npos) << full_hook.err;

    const platform::Output hook = hook_check(session);
    EXPECT_TRUE(hook.out == line) << hook.out.size() << " bytes";
    EXPECT_EQ(queued_in(state("torn")), 0u);
    EXPECT_EQ(entries_in(state("torn") / "cur"), 0u);
}

// The same with a real full disk: the listener's standard output is a file on a small tmpfs.
TEST_F(Faults, LineCutShortByARealFullDiskComesAgainWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "mounts a small tmpfs, which Windows lacks";
#else
    const fs::path disk = home() / "disk";
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs for a full disk: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // All but 8 KiB of the 64 KiB are taken.
    platform::write_file(disk / "filler", std::string(56 * 1024, 'f'));

    prepare_stopped("torn");
    const std::string body(80 * 1024, 'x');
    const std::string line = "[s] " + body + "\n";
    ASSERT_EQ(send("torn", body).exit_code, 0);
    platform::Command c = command(VESK_PATH, {"poll", "torn", "listen"}, {});
    c.stdin_mode = platform::Stdio::null;
    c.stdout_mode = c.stderr_mode = platform::Stdio::file;
    c.stdout_file = base::utf8_of(disk / "torn.out");
    c.stderr_file = base::utf8_of(home() / "torn.err");
    platform::Child listener = platform::Child::start(c);
    EXPECT_EQ(listener.wait_for(20s), std::optional<platform::ExitCode>(1));
    const std::string torn = platform::read_file(disk / "torn.out");
    EXPECT_GT(torn.size(), 0u);
    EXPECT_LT(torn.size(), line.size());
    EXPECT_TRUE(torn == line.substr(0, torn.size()));
    const std::string err = err_of("torn");
    EXPECT_NE(err.find("the disk of standard output is full (No space left on device)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("a torn line (" + std::to_string(torn.size()) + " of "), std::string::npos) << err;

    const platform::Output hook = hook_check(session_of("torn"));
    EXPECT_TRUE(hook.out == line) << hook.out.size() << " bytes";
    EXPECT_EQ(queued_in(state("torn")), 0u);
#endif
}

// State paths that cannot work are refused when given: a relative KOV_HOME by every command (hook-check
// says so and still exits 0), a state folder too long for any claim by send and the listener.
TEST_F(Faults, PathsThatCannotWorkAreRefused) {
    const Env relative = {{"KOV_HOME", "relative/kov"}};
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"send", "q", "s"},
          std::vector<std::string>{"poll", "q", "listen", "--setup"},
          std::vector<std::string>{"stop", "q"}}) {
        const platform::Output outcome = run(arguments, "x\n", relative);
        EXPECT_EQ(outcome.exit_code, 2) << arguments.front();
        EXPECT_NE(outcome.err.find("KOV_HOME must be an absolute path, got 'relative/kov'"),
                  std::string::npos)
            << outcome.err;
    }
    platform::Output hook = run({"hook-check"}, R"({"session_id":"x"})", relative);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_NE(hook.err.find("KOV_HOME must be an absolute path"), std::string::npos) << hook.err;

#ifdef _WIN32
    // 32,767 characters: no KOV_HOME that the environment can hold comes near.
#else
    // 4,030 bytes in names of 200: the state's own files fit below PATH_MAX, a claim would not.
    fs::path kov = home();
    while (kov.native().size() + 201 < 4030)
        kov /= std::string(200, 'k');
    kov /= std::string(4030 - kov.native().size() - 1, 'k');
    ASSERT_EQ(kov.native().size(), 4030u);
    const Env long_home = {{"KOV_HOME", base::utf8_of(kov)}};
    platform::Output outcome = run({"poll", "deep", "listen", "--setup"}, {}, long_home);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("is too long"), std::string::npos) << outcome.err;
    // As if a listener had run there before the limit was checked.
    platform::write_file(kov / "veskery" / "deep" / "info.json",
                         R"({"name":"deep","session_id":"s","pid":1,"started_at":"x"})");
    outcome = run({"send", "deep", "s"}, "x\n", long_home);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("is too long"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("nothing was queued"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(kov / "veskery" / "deep" / "new"));
#endif
}

// Listener, senders and hook checks killed by force at random points; every acknowledged message is
// delivered at least once. Duplicates can only come from the documented window and are counted.
TEST_F(Faults, KillsAtRandomPointsLoseNothing) {
    const auto count_from = [](const char *variable, int otherwise) {
        const char *count = std::getenv(variable);
        return count != nullptr ? std::stoi(count) : otherwise;
    };
    const auto total = static_cast<std::size_t>(count_from("VESK_KILL_MESSAGES", 1000));
    // One send in VESK_KILL_ONE_IN is killed.
    const int kill_one_in = std::max(1, count_from("VESK_KILL_ONE_IN", 10));
    constexpr std::size_t senders = 4;
    std::mt19937 random(std::random_device{}());
    std::mutex random_lock;
    const auto pick = [&](int low, int high) {
        std::lock_guard lock(random_lock);
        return std::uniform_int_distribution<int>(low, high)(random);
    };

    platform::Child listener = listen("kills");
    const std::string session = session_of("kills");
    std::mutex record_lock;
    std::vector<std::string> acknowledged, hook_outputs;
    std::atomic<std::size_t> killed_consumers{0};
    std::atomic<std::size_t> killed_sends{0};

    vesk_run::Workers sending;
    for (std::size_t s = 0; s < senders; ++s) {
        sending.start([&, s] {
            for (std::size_t i = 0; i < total / senders; ++i) {
                const std::string body = "k-" + std::to_string(s) + "-" + std::to_string(i);
                platform::Command c = command(VESK_PATH, {"send", "kills", "s"}, {});
                c.stdin_mode = c.stdout_mode = c.stderr_mode = platform::Stdio::pipe;
                platform::Child child = platform::Child::start(c);
                try {
                    child.stdin_pipe()->write_all(body);
                } catch (const std::system_error &) {
                    // A send that exited before it read its input failed; its status says so below.
                }
                if (pick(0, kill_one_in - 1) == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 3000)));
                    child.kill();
                    ++killed_sends;
                }
                if (child.wait_with_output().exit_code == 0) {
                    std::lock_guard lock(record_lock);
                    acknowledged.push_back("[s] " + body);
                }
            }
        });
    }
    std::atomic<bool> done{false};
    vesk_run::Workers others;
    others.start([&] {
        while (!done) {
            std::string current; // a restarted listener has a new session
            try {
                current = session_of("kills");
            } catch (const std::exception &) {
                continue;
            }
            platform::Command c = command(VESK_PATH, {"hook-check"}, {{"VESK_SESSION_ID", current}});
            c.stdin_mode = platform::Stdio::null;
            c.stdout_mode = c.stderr_mode = platform::Stdio::pipe;
            platform::Child child = platform::Child::start(c);
            if (pick(0, 4) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 5000)));
                child.kill();
                ++killed_consumers;
            }
            platform::Output output = child.wait_with_output();
            std::lock_guard lock(record_lock);
            hook_outputs.push_back(std::move(output.out));
        }
    });
    // The listener is killed and restarted every so often while all this goes on.
    others.start([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(50, 400)));
            listener.kill();
            listener.wait();
            ++killed_consumers;
            listener = start("listener-kills", {"poll", "kills", "listen"});
        }
    });
    std::vector<std::string> errors = sending.join();
    done = true;
    for (std::string &error : others.join())
        errors.push_back(std::move(error));
    ASSERT_EQ(errors, std::vector<std::string>{}) << "commands that could not be started";
    ASSERT_TRUE(announced("kills", listener, false)) << err_of("listener-kills");
    EXPECT_EQ(run({"stop", "kills"}).exit_code, 0);
    EXPECT_TRUE(listener.wait_for(10s).has_value());
    hook_outputs.push_back(hook_check(session_of("kills")).out);

    std::map<std::string, int> seen;
    for (const std::string &line : lines_of(out_of("listener-kills")))
        ++seen[line];
    for (const std::string &text : hook_outputs) {
        for (const std::string &line : lines_of(text))
            ++seen[line];
    }
    std::size_t lost = 0, duplicates = 0;
    for (const std::string &line : acknowledged) {
        if (seen[line] == 0)
            ++lost, ADD_FAILURE() << "lost: " << line;
        if (seen[line] > 1)
            duplicates += static_cast<std::size_t>(seen[line] - 1);
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(acknowledged.size(), total / 2);
    // Each killed consumer can have been inside the window for one message at most.
    EXPECT_LE(duplicates, killed_consumers.load());
    RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
    RecordProperty("duplicates", static_cast<int>(duplicates));
    RecordProperty("killed_consumers", static_cast<int>(killed_consumers.load()));
    RecordProperty("killed_sends", static_cast<int>(killed_sends.load()));
}

} // namespace
