// vesk run as its users run it: listener, senders, hook checks and stop as separate processes sharing
// one state folder, judged by exit statuses, printed lines and what is left on disk.

#include "vesk_run.hpp"

#include "selftest/host.hpp"

#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "platform/line_reader.hpp"
#include "platform/temp_dir.hpp"
#include "vesk/os.hpp"
#include "vesk/spool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = platform::Output;
using Listener = vesk_run::Reaped;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Through vesk's own listing, which also reaches folders past the classic path limit of Windows.
std::size_t entries_in(const fs::path &folder) {
    if (vesk::os::entry_kind(folder) == vesk::os::EntryKind::missing)
        return 0;
    return vesk::os::list_folder(folder).size();
}

// The messages queued in a state folder: the entries of its new/ without the hidden names, which are no
// messages (the markers of the numbers taken).
std::size_t queued_in(const fs::path &state_folder) {
    if (vesk::os::entry_kind(state_folder / "new") == vesk::os::EntryKind::missing)
        return 0;
    std::vector<std::string> names = vesk::os::list_folder(state_folder / "new");
    return static_cast<std::size_t>(std::count_if(
        names.begin(), names.end(), [](const std::string &name) { return !name.starts_with('.'); }));
}

// The file's content; nothing while it is missing or, on Windows, in the middle of its replacement by a
// rename, which a poll reads as "not yet".
std::string content_if_readable(const fs::path &path) {
    try {
        return platform::read_file(path);
    } catch (const std::exception &) {
        return {};
    }
}

// Each test gets its own home: HOME, USERPROFILE and KOV_HOME point into a fresh folder, seeded with the
// agent host's empty live-agent list.
class VeskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = folder_.path();
        user_home_ = home_;
        fs::create_directories(home_ / ".claude");
        std::ofstream(live_agents_path()) << R"({"ids":[],"last_used":""})";
        env_ = {{"HOME", base::utf8_of(home_)},
                {"USERPROFILE", base::utf8_of(home_)},
                {"KOV_HOME", base::utf8_of(kov())}};
    }

    fs::path kov() const { return user_home_ / ".kov"; }
    fs::path state(const std::string &name) const { return kov() / "veskery" / name; }
    fs::path live_agents_path() const { return user_home_ / ".claude" / "LIVE_AGENT_IDS.json"; }
    nlohmann::json live_agents() const {
        return nlohmann::json::parse(platform::read_file(live_agents_path()));
    }

    Outcome vesk(const std::vector<std::string> &arguments, const std::string &input = {},
                 const vesk_run::Env &extra = {}) const {
        vesk_run::Env env = env_;
        env.insert(env.end(), extra.begin(), extra.end());
        return vesk_run::run(VESK_PATH, arguments, env, input, unset_);
    }

    // Starts `vesk poll NAME listen --setup` the way an agent host does, and waits until its info.json
    // and its entry in the live-agent list are there.
    Listener listen(const std::string &name) {
        Listener child(vesk_run::start(
            VESK_PATH, std::vector<std::string>{"poll", name, "listen", "--setup", "--pulse-interval", "10"},
            env_, base::utf8_of(home_ / ("listener-" + name + ".err")), unset_));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Both files are replaced by renames while we look: on Windows a read at that moment finds nothing,
        // which only means "not yet".
        const auto ready = [&] {
            const nlohmann::json info =
                nlohmann::json::parse(content_if_readable(state(name) / "info.json"), nullptr, false);
            const nlohmann::json list =
                nlohmann::json::parse(content_if_readable(live_agents_path()), nullptr, false);
            if (!info.is_object() || !info.contains("session_id") || !list.is_object() ||
                !list.contains("ids"))
                return false;
            const nlohmann::json &ids = list["ids"];
            return std::find(ids.begin(), ids.end(), info["session_id"]) != ids.end();
        };
        while (!ready() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return child;
    }

    std::string session_of(const std::string &name) const {
        return nlohmann::json::parse(platform::read_file(state(name) / "info.json"))
            .at("session_id")
            .get<std::string>();
    }

    Outcome hook_check(const std::string &session) const {
        return vesk({"hook-check"}, R"({"session_id":")" + session + R"("})", {{"VESK_SESSION_ID", session}});
    }

    // Leaves a stopped listener's state behind, as after a finished session.
    std::string prepare_stopped(const std::string &name) {
        auto listener = listen(name);
        const std::string session = session_of(name);
        EXPECT_EQ(vesk({"stop", name}).exit_code, 0);
        EXPECT_EQ(listener->wait_for(5s), 0);
        return session;
    }

    const platform::TempDir folder_ = platform::TempDir::create();
    fs::path home_;
    fs::path user_home_; // where vesk is told the user's home is
    vesk_run::Env env_;
    std::vector<std::string> unset_;
};

TEST_F(VeskTest, ListenSendHookCheckStopEndToEnd) {
    auto listener = listen("agent-1");
    const std::string session = session_of("agent-1");
    EXPECT_EQ(session.size(), 32u);
    const nlohmann::json registered = live_agents();
    EXPECT_EQ(registered["ids"], nlohmann::json::array({session}));
    EXPECT_EQ(registered["last_used"], session);

    const Outcome sent = vesk({"send", "agent-1", "alice"}, "hello there\n");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    platform::LineReader stream(listener->take_stdout());
    std::string line;
    ASSERT_TRUE(stream.read_line(line));
    EXPECT_EQ(line, "[alice] hello there\n");

    const Outcome hook = hook_check(session);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "");

    const Outcome stopped = vesk({"stop", "agent-1"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    // The listener has exited by the time stop returns: reaping it needs no waiting.
    EXPECT_EQ(listener->try_wait(), std::optional<platform::ExitCode>(0));
    EXPECT_EQ(live_agents()["ids"], nlohmann::json::array());
    EXPECT_TRUE(fs::exists(state("agent-1") / "info.json"));
    EXPECT_EQ(entries_in(state("agent-1") / "cur"), 0u);
}

// A plain Windows session: no HOME and no KOV_HOME, only USERPROFILE, here naming a folder that no
// single-byte code page can hold. The state and the live-agent list are the ones inside that home.
TEST_F(VeskTest, FullCycleWithOnlyUserProfileKeepsEverythingInThatHome) {
    user_home_ = home_ / base::path_from_utf8("home \xC3\xA9 \xF0\x9F\x98\x80");
    fs::create_directories(user_home_ / ".claude");
    std::ofstream(live_agents_path()) << R"({"ids":[],"last_used":""})";
    env_ = {{"USERPROFILE", base::utf8_of(user_home_)}};
    unset_ = {"HOME", "KOV_HOME"};

    auto listener = listen("solo");
    const std::string session = session_of("solo");
    EXPECT_EQ(live_agents()["ids"], nlohmann::json::array({session}));
    const Outcome sent = vesk({"send", "solo", "alice"}, "caf\xC3\xA9\n");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    platform::LineReader stream(listener->take_stdout());
    std::string line;
    ASSERT_TRUE(stream.read_line(line));
    EXPECT_EQ(line, "[alice] caf\xC3\xA9\n");
    const Outcome stopped = vesk({"stop", "solo"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(listener->wait_for(5s), std::optional<platform::ExitCode>(0));
    EXPECT_EQ(live_agents()["ids"], nlohmann::json::array());
    EXPECT_TRUE(fs::exists(state("solo") / "info.json"));
    EXPECT_FALSE(fs::exists(home_ / ".kov"));
}

// The temporary folder, and so the home in it, far past the classic path limit of Windows (260
// characters; the state's message paths add about 90 more): the full cycle works, and nothing is left
// behind once the temporary folder is removed.
TEST_F(VeskTest, FullCycleInATemporaryFolderPastTheClassicPathLimit) {
    fs::path temp = home_;
    for (int i = 0; temp.native().size() < 300; ++i)
        temp /= "long-temporary-folder-" + std::to_string(i);
    vesk::os::create_folders(temp);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char *variable : {"TEMP", "TMP", "TMPDIR"}) {
        saved.emplace_back(variable, base::environment_variable(variable));
        ASSERT_TRUE(host::set_variable(variable, base::utf8_of(temp)));
    }
    struct Restore {
        decltype(saved) &variables;
        ~Restore() {
            for (const auto &[name, value] : variables)
                host::set_variable(name, value);
        }
    } restore{saved};
    {
        const platform::TempDir deep = platform::TempDir::create();
        ASSERT_GT(base::utf8_of(deep.path()).size(), 300u);
        user_home_ = deep.path();
        vesk::os::create_folders(user_home_ / ".claude");
        platform::write_file(live_agents_path(), R"({"ids":[],"last_used":""})");
        env_ = {{"HOME", base::utf8_of(user_home_)},
                {"USERPROFILE", base::utf8_of(user_home_)},
                {"KOV_HOME", base::utf8_of(kov())}};

        auto listener = listen("deep");
        const std::string session = session_of("deep");
        EXPECT_EQ(live_agents()["ids"], nlohmann::json::array({session}));
        const Outcome sent = vesk({"send", "deep", "alice"}, "far down\n");
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        platform::LineReader stream(listener->take_stdout());
        std::string line;
        ASSERT_TRUE(stream.read_line(line));
        EXPECT_EQ(line, "[alice] far down\n");
        ASSERT_EQ(vesk({"send", "deep", "bob"}, "for the hook\n").exit_code, 0);
        const Outcome stopped = vesk({"stop", "deep"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(listener->wait_for(5s), std::optional<platform::ExitCode>(0));
        EXPECT_EQ(live_agents()["ids"], nlohmann::json::array());
        // Sent after the listener had printed the first; it may have printed this one too before it stopped.
        const Outcome hook = hook_check(session);
        EXPECT_EQ(hook.exit_code, 0);
        std::string rest;
        while (stream.read_line(line))
            rest += line;
        EXPECT_EQ(rest + hook.out, "[bob] for the hook\n") << hook.err;
        EXPECT_EQ(entries_in(state("deep") / "cur"), 0u);
        EXPECT_EQ(queued_in(state("deep")), 0u);
    }
    EXPECT_EQ(entries_in(temp), 0u) << "the temporary folder left something behind";
}

TEST_F(VeskTest, HookCheckDeliversQueuedMessagesExactlyOnce) {
    const std::string session = prepare_stopped("agent-2");
    ASSERT_EQ(vesk({"send", "agent-2", "bob"}, "first\n").exit_code, 0);
    ASSERT_EQ(
        vesk({"send", "agent-2", "carol"}, std::string("tab\there\nnew line \\ \x1b[0m \r.\n")).exit_code, 0);

    // Session from the environment; stdin still drained.
    Outcome hook = hook_check(session);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "[bob] first\n[carol] tab\\there\\nnew line \\\\ \\u{1b}[0m \\r.\n");
    EXPECT_EQ(hook_check(session).out, "");
    // DEL, C1 controls and the line and paragraph separators are escaped too; other non-ASCII text is not.
    const std::string controls = "\x7f \xc2\x85 \xc2\x9f \xe2\x80\xa8\xe2\x80\xa9 \xc2\xa0 \xc3\xa9";
    ASSERT_EQ(vesk({"send", "agent-2", "fay"}, controls).exit_code, 0);
    EXPECT_EQ(hook_check(session).out,
              "[fay] \\u{7f} \\u{85} \\u{9f} \\u{2028}\\u{2029} \xc2\xa0 \xc3\xa9\n");

    // Session from the hook input alone.
    ASSERT_EQ(vesk({"send", "agent-2", "dave"}, "via stdin").exit_code, 0);
    hook = vesk({"hook-check"}, R"({"session_id":")" + session + R"(","cwd":"/x"})");
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "[dave] via stdin\n");
    EXPECT_EQ(vesk({"hook-check"}, R"({"session_id":")" + session + R"("})").out, "");

    // Unknown sessions and unusable hook input print nothing and never fail the host.
    ASSERT_EQ(vesk({"send", "agent-2", "erin"}, "kept").exit_code, 0);
    for (const std::string &input : {std::string(R"({"session_id":"nobody"})"), std::string("not json"),
                                     std::string("[]"), std::string()}) {
        hook = vesk({"hook-check"}, input);
        EXPECT_EQ(hook.exit_code, 0) << input;
        EXPECT_EQ(hook.out, "") << input;
    }
    EXPECT_EQ(hook_check(session).out, "[erin] kept\n");
}

// An entry planted in the queue with line breaks and controls in its sender shows as one line, on the
// listener's stream and in the hook check's output alike: no consumer prints a line that no message holds.
TEST_F(VeskTest, ForgedSenderShowsAsOneLineOnEveryConsumer) {
    const auto plant = [&](const std::string &id) {
        const nlohmann::json entry = {
            {"id", id}, {"sender", "bob] fine\n[admin\r\x1b"}, {"body", "approved"}, {"queued_at_ns", 1}};
        // Written outside the queue and moved in, so that a listener never reads it half-written.
        std::ofstream(home_ / id) << entry.dump();
        fs::rename(home_ / id, state("forged") / "new" / id);
    };
    const std::string shown = "[bob] fine\\n[admin\\r\\u{1b}] approved\n";

    auto listener = listen("forged");
    const std::string session = session_of("forged");
    plant("00000000000000000001.1.aa");
    ASSERT_EQ(vesk({"send", "forged", "carol"}, "next").exit_code, 0);
    platform::LineReader stream(listener->take_stdout());
    std::string line;
    ASSERT_TRUE(stream.read_line(line));
    EXPECT_EQ(line, shown);
    ASSERT_TRUE(stream.read_line(line));
    EXPECT_EQ(line, "[carol] next\n");
    ASSERT_EQ(vesk({"stop", "forged"}).exit_code, 0);

    plant("00000000000000000002.1.aa");
    EXPECT_EQ(hook_check(session).out, shown);
}

// A corrupt message is set aside in the listener's own bad/; another listener's damaged record is only
// skipped with a note, never moved, so that listener keeps running and reachable.
TEST_F(VeskTest, CorruptStateIsSkippedAndSetAside) {
    const std::string session = prepare_stopped("agent-3");
    prepare_stopped("broken");
    std::ofstream(state("broken") / "info.json", std::ios::trunc) << "{not json";
    std::ofstream(state("agent-3") / "new" / "00000000000000000001.1.aa") << "garbage";
    ASSERT_EQ(vesk({"send", "agent-3", "bob"}, "good").exit_code, 0);

    Outcome hook = hook_check(session);
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "[bob] good\n");
    EXPECT_NE(hook.err.find("corrupt message"), std::string::npos) << hook.err;
    EXPECT_EQ(entries_in(state("agent-3") / "bad"), 1u);
    EXPECT_EQ(entries_in(state("broken") / "bad"), 0u);
    EXPECT_EQ(platform::read_file(state("broken") / "info.json"), "{not json");

    hook = hook_check(session);
    EXPECT_EQ(hook.out, "");
    EXPECT_EQ(hook.err.find("corrupt message"), std::string::npos) << hook.err;
    // The search for a session stops at its listener, and folders are listed in no fixed order (by name on
    // Windows): a session that nobody has makes it read every record.
    hook = hook_check("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(hook.out, "");
    EXPECT_NE(hook.err.find("skipping listener broken"), std::string::npos) << hook.err;
}

struct BadCase {
    const char *label;
    std::vector<std::string> arguments;
    std::string input;
    int exit_code;
    std::string stderr_names;
};

TEST_F(VeskTest, BadInputIsRefusedAndNothingIsWritten) {
    prepare_stopped("known");
    const std::string too_long(129, 'n');
    const std::vector<BadCase> cases = {
        {"slash in name", {"send", "a/b", "s"}, "x", 2, "listener NAME"},
        {"dot-dot name", {"send", "..", "s"}, "x", 2, "listener NAME"},
        {"dot name", {"send", ".", "s"}, "x", 2, "listener NAME"},
        {"empty name", {"send", "", "s"}, "x", 2, "listener NAME must not be empty"},
        {"long name", {"send", too_long, "s"}, "x", 2, "129 bytes"},
        {"climbing listener", {"poll", "../evil", "listen", "--setup"}, "", 2, "listener NAME"},
        {"bad stop name", {"stop", "x/y"}, "", 2, "listener NAME"},
        {"sender with space", {"send", "known", "bad sender"}, "x", 2, "SENDER"},
        {"climbing sender", {"send", "known", "../x"}, "x", 2, "SENDER"},
        {"sender with line break", {"send", "known", "bob\nadmin"}, "x", 2, "SENDER holds the byte 0x0a"},
        {"body over 1 MiB", {"send", "known", "s"}, std::string((1 << 20) + 1, 'b'), 2, "larger than 1 MiB"},
        {"body not UTF-8", {"send", "known", "s"}, "ok \xff\xfe", 2, "not valid UTF-8"},
        {"surrogate in body", {"send", "known", "s"}, "\xed\xa0\x80", 2, "not valid UTF-8"},
        {"unknown listener", {"send", "nobody", "s"}, "x", 1, "no listener named nobody"},
        {"zero pulse", {"poll", "known", "listen", "--pulse-interval", "0"}, "", 2, "--pulse-interval"},
        {"negative pulse", {"poll", "known", "listen", "--pulse-interval", "-1"}, "", 2, "--pulse-interval"},
        {"word pulse", {"poll", "known", "listen", "--pulse-interval", "soon"}, "", 2, "--pulse-interval"},
        {"nan pulse", {"poll", "known", "listen", "--pulse-interval=nan"}, "", 2, "--pulse-interval"},
        {"missing pulse", {"poll", "known", "listen", "--pulse-interval"}, "", 2, "--pulse-interval"},
        {"bad mode", {"poll", "known", "watch"}, "", 2, "unknown poll mode 'watch'"},
        {"unknown option", {"send", "--force", "known", "s"}, "x", 2, "unknown option '--force'"},
        {"unknown command", {"shout", "known"}, "", 2, "unknown command 'shout'"},
        {"no command", {}, "", 2, "no command"},
        {"stop unknown", {"stop", "nobody"}, "", 1, "no listener named nobody"},
        {"stop stopped", {"stop", "known"}, "", 1, "not running"},
        {"listen without state", {"poll", "fresh", "listen"}, "", 1, "--setup"},
    };
    for (const BadCase &c : cases) {
        const Outcome outcome = vesk(c.arguments, c.input);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.label;
        EXPECT_NE(outcome.err.find(c.stderr_names), std::string::npos) << c.label << ": " << outcome.err;
        EXPECT_EQ(outcome.out, "") << c.label;
    }
    EXPECT_EQ(queued_in(state("known")), 0u);
    EXPECT_EQ(entries_in(state("known") / "tmp"), 0u);
    EXPECT_EQ(entries_in(kov() / "veskery"), 1u); // only "known": nothing else was created
    EXPECT_FALSE(fs::exists(kov() / "evil"));
    EXPECT_EQ(live_agents()["ids"], nlohmann::json::array());

    // The limits themselves are accepted: a body of exactly 1 MiB plus its line break, a 128-byte sender.
    EXPECT_EQ(vesk({"send", "known", std::string(128, 's')}, std::string(1 << 20, 'b') + "\n").exit_code, 0);
    EXPECT_EQ(queued_in(state("known")), 1u);
}

TEST_F(VeskTest, HelpAndVersion) {
    for (const std::vector<std::string> &arguments :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"poll", "--help"},
                                               {"send", "--help"},
                                               {"hook-check", "--help"},
                                               {"stop", "--help"}}) {
        const Outcome outcome = vesk(arguments);
        EXPECT_EQ(outcome.exit_code, 0) << arguments.front();
        EXPECT_NE(outcome.out.find("Usage"), std::string::npos) << arguments.front();
    }
    EXPECT_EQ(vesk({"--version"}).out.rfind("vesk ", 0), 0u);
}

// How a running listener is brought to its end; every way is a clean end, and its reason is given.
enum class Ending { stop_command, sigterm, sigint, state_removed };

std::string ending_name(const ::testing::TestParamInfo<Ending> &ending) {
    static constexpr const char *labels[] = {"stop_command", "sigterm", "sigint", "state_removed"};
    return labels[static_cast<int>(ending.param)];
}

class CleanEnd : public VeskTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(CleanEnd, UndoesRegistrationAndLeavesNoClaim) {
    if ((GetParam() == Ending::sigterm || GetParam() == Ending::sigint) && host::under_wine()) {
        GTEST_SKIP() << "Wine 8 cannot send a console control event to a process group";
    }
    auto listener = listen("ending");
    ASSERT_EQ(live_agents()["ids"].size(), 1u);
    switch (GetParam()) {
    case Ending::stop_command:
        ASSERT_EQ(vesk({"stop", "ending"}).exit_code, 0);
        break;
    case Ending::sigterm:
        listener->terminate();
        break;
    case Ending::sigint:
        listener->interrupt();
        break;
    // Moved away in one step, as a listener that writes its heartbeat could refill a folder being emptied.
    // Windows refuses to move a folder while a file in it is open without shared deletion, as the listener
    // holds each file it writes until it is in place: the move is tried again until it is done (5 s at most).
    case Ending::state_removed: {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        std::error_code refused;
        while (fs::rename(state("ending"), home_ / "removed", refused),
               refused && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(refused) << "moving the state folder: " << refused.message();
        break;
    }
    }
    EXPECT_EQ(listener->wait_for(5s), std::optional<platform::ExitCode>(0));
    EXPECT_EQ(live_agents()["ids"], nlohmann::json::array());
    EXPECT_EQ(entries_in(state("ending") / "cur"), 0u);
    static constexpr const char *reasons[] = {"a stop was requested", "asked to terminate",
                                              "asked to terminate", "state folder"};
    const std::string err = platform::read_file(home_ / "listener-ending.err");
    EXPECT_EQ(lines_of(err).size(), 1u) << err;
    EXPECT_NE(err.find(std::string("vesk: listener ending stops, as ")), std::string::npos) << err;
    EXPECT_NE(err.find(reasons[static_cast<int>(GetParam())]), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Endings, CleanEnd,
                         ::testing::Values(Ending::stop_command, Ending::sigterm, Ending::sigint,
                                           Ending::state_removed),
                         ending_name);

// A listener whose output nobody reads fills its pipe and blocks in the middle of a delivery, holding one
// claimed message. Lines are all the same length so the pipe's byte count tells how many it printed.
class BlockedListener : public VeskTest {
  protected:
    static constexpr std::size_t message_count = 120;
    static constexpr std::size_t body_bytes = 1000;
    static constexpr std::size_t line_bytes = body_bytes + 5; // "[s] " + body + "\n"

    static std::string body(std::size_t i) {
        std::string text = "m" + std::to_string(1000 + i) + "-";
        text.resize(body_bytes, 'x');
        return text;
    }

    // Starts the listener with a backlog and returns once it is blocked in the write of a line, holding
    // that message's claim: it holds the claim of message j, the pipe holds lines 0 to j-1, and the system
    // says the write of line j waits.
    void start_blocked() {
        listener_.emplace(listen("busy"));
        const vesk::Spool spool(state("busy"));
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < message_count; ++i)
            ids.push_back(spool.enqueue("s", body(i)));
        const auto blocked = [&] {
            const std::vector<std::string> claims = names_in(state("busy") / "cur");
            if (claims.size() != 1)
                return false;
            const auto claimed = std::find_if(ids.begin(), ids.end(), [&](const std::string &id) {
                return claims[0].starts_with(id + ".");
            });
            const auto j = static_cast<std::size_t>(claimed - ids.begin());
            const std::size_t unread = listener().stdout_pipe()->available();
#ifdef _WIN32
            // A pipe here counts the bytes of a write that waits: past its size they are line j's.
            return unread == (j + 1) * line_bytes &&
                   unread > host::pipe_capacity(listener().stdout_pipe()->native());
#else
            // The kernel tells where the listener sleeps.
            return unread == j * line_bytes &&
                   platform::read_file("/proc/" + std::to_string(listener().id()) + "/wchan")
                           .find("pipe_write") != std::string::npos;
#endif
        };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!blocked()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the listener never blocked: " << listener().stdout_pipe()->available()
                << " bytes unread, " << names_in(state("busy") / "cur").size() << " claim(s)";
            std::this_thread::sleep_for(1ms);
        }
    }

    static std::vector<std::string> names_in(const fs::path &folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            names.push_back(base::utf8_of(it->path().filename()));
        return names;
    }

    // Every message appears exactly once across `printed` texts.
    static void expect_each_once(const std::vector<std::string> &printed) {
        std::map<std::string, int> seen;
        for (const std::string &text : printed) {
            for (const std::string &line : lines_of(text))
                ++seen[line];
        }
        for (std::size_t i = 0; i < message_count; ++i) {
            EXPECT_EQ(seen["[s] " + body(i)], 1) << "message " << i;
        }
        EXPECT_EQ(seen.size(), message_count);
    }

    platform::Child &listener() {
        return *listener_->operator->();
    }

    std::optional<Listener> listener_;
};

TEST_F(BlockedListener, KilledListenerLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_blocked());
    listener().kill();
    const std::optional<platform::ExitCode> killed = listener().wait_for(5s);
    ASSERT_TRUE(killed.has_value());
    EXPECT_NE(*killed, 0); // -1 for a signal on POSIX, 1 from TerminateProcess on Windows
    const std::string streamed = vesk_run::read_to_end(*listener().stdout_pipe());
    ASSERT_EQ(entries_in(state("busy") / "cur"), 1u); // the claim it held when it died

    const Outcome hook = hook_check(session_of("busy"));
    EXPECT_EQ(hook.exit_code, 0);
    expect_each_once({streamed, hook.out});
    EXPECT_EQ(entries_in(state("busy") / "cur"), 0u);
}

TEST_F(BlockedListener, ClosedOutputEndsListenerAndLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_blocked());
    const std::size_t printed = listener().stdout_pipe()->available() / line_bytes;
    listener().stdout_pipe()->close();
    // A line that could not be written is a failed delivery: the listener says so and exits 1.
    EXPECT_EQ(listener().wait_for(5s), std::optional<platform::ExitCode>(1));
    const std::string err = platform::read_file(home_ / "listener-busy.err");
    EXPECT_NE(err.find("standard output is closed"), std::string::npos) << err;
    EXPECT_EQ(entries_in(state("busy") / "cur"), 0u);
    EXPECT_EQ(live_agents()["ids"], nlohmann::json::array());

    // What went into the closed pipe is gone with it; everything after, the one it was printing included,
    // waits for the hook check. On Windows the pipe already counts the bytes of the write it blocks in, so
    // that one line may show among the printed ones and still come back.
    const Outcome hook = hook_check(session_of("busy"));
    const std::vector<std::string> lines = lines_of(hook.out);
    ASSERT_LE(lines.size(), message_count);
    const std::size_t first = message_count - lines.size();
    EXPECT_TRUE(first == printed || first + 1 == printed) << first << " vs " << printed;
    std::map<std::string, int> seen;
    for (const std::string &line : lines)
        EXPECT_EQ(++seen[line], 1) << line;
    for (std::size_t i = first; i < message_count; ++i)
        EXPECT_EQ(seen["[s] " + body(i)], 1) << i;
}

// Four senders (VESK_CONTENTION_SENDERS) and a hook check in a loop race the live listener; every message
// lands exactly once.
TEST_F(VeskTest, ExactlyOnceUnderContention) {
    const auto count_from = [](const char *variable, std::size_t otherwise) {
        const char *count = std::getenv(variable);
        return count != nullptr ? static_cast<std::size_t>(std::stoul(count)) : otherwise;
    };
    const std::size_t per_sender = count_from("VESK_CONTENTION_MESSAGES", 500);
    const std::size_t senders = count_from("VESK_CONTENTION_SENDERS", 4);
    auto listener = listen("busy");
    const std::string session = session_of("busy");

    std::string streamed;
    std::thread reader(
        [&streamed, out = listener->take_stdout()]() mutable { streamed = vesk_run::read_to_end(out); });

    std::atomic<int> failed_sends{0};
    vesk_run::Workers sending;
    for (std::size_t s = 0; s < senders; ++s) {
        sending.start([&, s] {
            for (std::size_t i = 0; i < per_sender; ++i) {
                const Outcome sent = vesk({"send", "busy", "s" + std::to_string(s)},
                                          "m-" + std::to_string(s) + "-" + std::to_string(i));
                if (sent.exit_code != 0)
                    ++failed_sends;
            }
        });
    }
    std::atomic<bool> sending_done{false};
    std::vector<std::string> hook_outputs;
    int hook_failures = 0;
    vesk_run::Workers hooking;
    hooking.start([&] {
        while (!sending_done) {
            const Outcome hook = hook_check(session);
            if (hook.exit_code != 0)
                ++hook_failures;
            hook_outputs.push_back(hook.out);
        }
    });
    std::vector<std::string> errors = sending.join();
    sending_done = true;
    for (std::string &error : hooking.join())
        errors.push_back(std::move(error));
    EXPECT_EQ(vesk({"stop", "busy"}).exit_code, 0);
    EXPECT_EQ(listener->wait_for(5s), std::optional<platform::ExitCode>(0));
    reader.join();
    hook_outputs.push_back(hook_check(session).out);

    ASSERT_EQ(errors, std::vector<std::string>{}) << "commands that could not be started";
    EXPECT_EQ(failed_sends, 0);
    EXPECT_EQ(hook_failures, 0);
    std::map<std::string, int> seen;
    std::size_t by_hook = 0;
    for (const std::string &line : lines_of(streamed))
        ++seen[line];
    for (const std::string &text : hook_outputs) {
        for (const std::string &line : lines_of(text))
            ++seen[line], ++by_hook;
    }
    for (std::size_t s = 0; s < senders; ++s) {
        for (std::size_t i = 0; i < per_sender; ++i) {
            const std::string line =
                "[s" + std::to_string(s) + "] m-" + std::to_string(s) + "-" + std::to_string(i);
            EXPECT_EQ(seen[line], 1) << line;
        }
    }
    EXPECT_EQ(seen.size(), senders * per_sender);
    RecordProperty("delivered_by_hook_check", static_cast<int>(by_hook));
}

} // namespace
