// The case's own routines: the sandbox home, labels, the stream reader and the verdict message.

#include "base/path.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/temp_dir.hpp"
#include "tests/relay_duel.hpp"

#include "hex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using standin::hex;

TEST(SandboxHome, SettingsNameTheProductWithForwardSlashes) {
    const struct {
        std::string product;
        std::string converted;
    } rows[] = {
        {"/opt/vesk/bin/vesk", "/opt/vesk/bin/vesk"},
        {R"(C:\Program Files\vesk\bin\vesk.exe)", "C:/Program Files/vesk/bin/vesk.exe"},
        {R"(\\server\share\\vesk.exe)", "//server/share//vesk.exe"},
    };
    for (const auto &row : rows) {
        const platform::TempDir home = relay_duel::make_sandbox_home(row.product);
        const std::string settings = platform::read_file(home.path() / ".claude" / "settings.json");
        EXPECT_EQ(settings, R"({"env":{"VESK":")" + row.converted + R"(","LIVE":")" + row.converted +
                                R"( live"},"hooks":{}})");
        EXPECT_EQ(settings.find('\\'), std::string::npos);
        EXPECT_EQ(platform::read_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
                  R"({"ids":[],"last_used":""})");
        EXPECT_EQ(relay_duel::live_agent_ids_seed.size(), 25U);
        std::vector<std::string> top_level;
        for (const auto &entry : fs::directory_iterator(home.path()))
            top_level.push_back(base::utf8_of(entry.path().filename()));
        EXPECT_EQ(top_level, std::vector<std::string>{".claude"});
    }
}

TEST(SandboxHome, ReleaseRemovesItsFolderWithWhatTheProductLeftAndNothingElse) {
    const platform::TempDir kept = relay_duel::make_sandbox_home("/opt/vesk");
    fs::path released_path;
    {
        const platform::TempDir released = relay_duel::make_sandbox_home("/opt/vesk");
        released_path = released.path();
        ASSERT_NE(released_path, kept.path());
        const fs::path state = released_path / ".kov" / "veskery" / "relay_duel_1_2";
        fs::create_directories(state / "new");
        platform::write_file(state / "info.json", "{}");
    }
    EXPECT_FALSE(fs::exists(released_path));
    EXPECT_TRUE(fs::exists(kept.path() / ".claude" / "settings.json"));
}

TEST(Label, JoinsPrefixProcessIdAndNanoseconds) {
    EXPECT_EQ(relay_duel::format_label("body", 7, 300), "body_7_300");
    EXPECT_EQ(relay_duel::format_label("body", 7, 0), "body_7_0");
    const platform::uint128 big = (platform::uint128{1} << 64) + 5;
    EXPECT_EQ(relay_duel::format_label("relay_duel", 4294967295U, big),
              "relay_duel_4294967295_18446744073709551621");

    const std::string label = relay_duel::unique_label("body");
    const std::string prefix = "body_" + std::to_string(platform::current_process_id()) + "_";
    ASSERT_EQ(label.rfind(prefix, 0), 0U) << label;
    const std::string count = label.substr(prefix.size());
    ASSERT_FALSE(count.empty());
    EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << label;
    EXPECT_NE(count.front(), '0');
}

// What the reader thread keeps of a stream that a child prints.
std::string collected(std::string_view printed) {
    platform::Command command;
    command.program = STANDIN_PATH;
    command.arguments = {"emit", hex(printed)};
    command.stdout_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::start(command);
    auto collector = std::make_shared<relay_duel::StreamCollector>();
    relay_duel::read_stream(child.take_stdout(), collector);
    child.wait();
    return collector->snapshot();
}

TEST(StreamReader, KeepsWholeLinesUpToTheFirstIllFormedOne) {
    const struct {
        std::string printed;
        std::string kept;
    } rows[] = {
        {"a\r\nb\n", "a\nb\n"},
        {"abc", "abc\n"},
        {"a\rb\n", "a\rb\n"},
        {"a\r", "a\r\n"},
        {"\n\n", "\n\n"},
        {"", ""},
        {"one\nbad \xC3\x28\nthree\n", "one\n"},
        {"one\n\xED\xA0\x80\n", "one\n"},
        // Longer than the reader's buffer, and still within a Windows command line's 32767 characters.
        {std::string(12000, 'x') + "\r\nend", std::string(12000, 'x') + "\nend\n"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80\n", "caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(collected(row.printed), row.kept) << hex(row.printed);
    }
}

TEST(Verdict, ShowsBothCountsAndBothTextsQuoted) {
    EXPECT_EQ(relay_duel::verdict_message(2, 1, "a RACE\nb RACE\n", "tab\there \"q\" \\ RACE"),
              "exactly-once invariant violated: stream_count=2 hook_count=1 (expected total=1)\n"
              "stream stdout: \"a RACE\\nb RACE\\n\"\n"
              "hook stdout: \"tab\\there \\\"q\\\" \\\\ RACE\"");
}

} // namespace
