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

// Each path separator is converted on its own and nothing is normalised: in the third row the
// doubled backslash before vesk.exe comes out as a doubled slash.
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
        // The file is compared as whole text, so key order and spacing are fixed too. The path
        // goes in twice, the second time with " live" inside the same JSON string.
        EXPECT_EQ(settings, R"({"env":{"VESK":")" + row.converted + R"(","LIVE":")" + row.converted +
                                R"( live"},"hooks":{}})");
        // In JSON a backslash starts an escape, so a Windows path written unconverted would be
        // read back as something else or refused.
        EXPECT_EQ(settings.find('\\'), std::string::npos);
        EXPECT_EQ(platform::read_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
                  R"({"ids":[],"last_used":""})");
        EXPECT_EQ(relay_duel::live_agent_ids_seed.size(), 25U);
        std::vector<std::string> top_level;
        for (const auto &entry : fs::directory_iterator(home.path()))
            top_level.push_back(base::utf8_of(entry.path().filename()));
        // With a single expected entry the unspecified order of directory_iterator does not
        // matter, and a stray file beside .claude fails the comparison.
        EXPECT_EQ(top_level, std::vector<std::string>{".claude"});
    }
}

TEST(SandboxHome, ReleaseRemovesItsFolderWithWhatTheProductLeftAndNothingElse) {
    const platform::TempDir kept = relay_duel::make_sandbox_home("/opt/vesk");
    // Declared outside the block because the path is still needed once the TempDir that owned the
    // folder is destroyed.
    fs::path released_path;
    {
        const platform::TempDir released = relay_duel::make_sandbox_home("/opt/vesk");
        released_path = released.path();
        // If both homes shared one folder, the checks after the block would prove nothing, so the
        // test stops here.
        ASSERT_NE(released_path, kept.path());
        // Nested folders with a file inside make the removal recursive: removing only an empty
        // folder would not be enough.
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
    // This value needs more than 64 bits: cut down to 64 it would print as 5.
    const platform::uint128 big = (platform::uint128{1} << 64) + 5;
    EXPECT_EQ(relay_duel::format_label("relay_duel", 4294967295U, big),
              "relay_duel_4294967295_18446744073709551621");

    const std::string label = relay_duel::unique_label("body");
    const std::string prefix = "body_" + std::to_string(platform::current_process_id()) + "_";
    // The search is tied to position 0, so it tests for a prefix. It must hold before substr,
    // which would otherwise cut at the wrong place or throw.
    ASSERT_EQ(label.rfind(prefix, 0), 0U) << label;
    const std::string count = label.substr(prefix.size());
    ASSERT_FALSE(count.empty());
    EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << label;
    EXPECT_NE(count.front(), '0');
}

// What the reader thread keeps of a stream that a child prints, and how often it counts `token` in it.
relay_duel::StreamCollector::Snapshot collected(std::string_view printed, std::string token = "TOK") {
    platform::Command command;
    command.program = STANDIN_PATH;
    // Hexadecimal digits are plain ASCII, so line breaks and ill-formed UTF-8 survive the command
    // line: "a\r\n" travels as 610d0a.
    command.arguments = {"emit", hex(printed)};
    command.stdout_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::start(command);
    auto collector = std::make_shared<relay_duel::StreamCollector>(std::move(token));
    // The pipe is read before the child is waited for, since a child blocked on a full pipe would
    // never end. The snapshot below relies on the reading being finished when this call returns.
    relay_duel::read_stream(child.take_stdout(), collector);
    child.wait();
    return collector->snapshot();
}

TEST(StreamReader, KeepsWholeLinesUpToTheFirstIllFormedOne) {
    // Ill-formed input drops its whole line and everything after it, so "three" is lost although
    // it is well formed. A last line without a line break gains one, but an empty stream stays
    // empty. A CR goes only when an LF follows it.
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
        {"one\n\xE2\x82", "one\n"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80\n", "caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(collected(row.printed).text, row.kept) << hex(row.printed);
    }
}

// Each count is over the text as kept in whole, lines joined by one line break, though only its ends are
// kept; the lines pass the reader's buffer (8192 bytes) in parts, so an occurrence or a CR LF may straddle
// two of them. What a row prints, written in hexadecimal, stays within a Windows command line's 32767
// characters.
TEST(StreamReader, CountsTheTokenExactlyOverEverythingPrinted) {
    // With 8190 bytes in front, TOK has its K in the second full buffer, and "x\r\ny" has its CR
    // as the last byte of the first and its LF in the next.
    const std::string long_run(8190, 'x');
    // Occurrences do not overlap, so "aaa" holds "aa" once. A token in a line that later proves
    // ill-formed does not count, so no count is final before its line ends: in the last row the
    // bad byte comes after the token.
    const struct {
        std::string printed;
        std::string token;
        std::uint64_t count;
    } rows[] = {
        {"TOK\n", "TOK", 1},
        {"aTOKbTOK\nTOK", "TOK", 3},
        {"TOTOK TOKTOK\n", "TOK", 3},
        {"aaa\n", "aa", 1},
        {"a\r\nb\n", "a\nb", 1},
        {"a\rb\n", "a\nb", 0},
        {"TOK\nTOK \xC3\x28\nTOK\n", "TOK", 1},
        {"TOK\nxTOKx\xE2\x82", "TOK", 1},
        {long_run + "TOK" + std::string(5000, 'y') + "TOK\n", "TOK", 2},
        {long_run + "xx\r\ny", "x\ny", 1},
        {long_run + "x\r\ny", "x\ny", 1},
        {long_run + "x\rTOK\r", "x\rTOK\r\n", 1},
        {long_run + "TOK \xFF\n", "TOK", 0},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(collected(row.printed, row.token).token_count, row.count) << hex(row.printed.substr(0, 64));
    }
}

TEST(StreamReader, KeepsTheFirstAndLastBytesOfALongStream) {
    // The stream is 12005 bytes as printed and as kept, because the dropped CR and the added last
    // line break cancel out.
    const std::string printed = std::string(12000, 'x') + "\r\nTOK";
    const relay_duel::StreamCollector::Snapshot snapshot = collected(printed);
    // 12005 bytes kept in whole: 12000 x, a line break, TOK and a line break.
    const std::size_t cut = 12005 - relay_duel::output_head_size - relay_duel::output_tail_size;
    // The tail ends in the 5 bytes "\nTOK\n", which leaves its size less 5 for x. Both sizes
    // together must stay below 12005, or the unsigned subtraction for the cut wraps.
    EXPECT_EQ(snapshot.text, std::string(relay_duel::output_head_size, 'x') + "[... " + std::to_string(cut) +
                                 " bytes cut ...]" + std::string(relay_duel::output_tail_size - 5, 'x') +
                                 "\nTOK\n");
    EXPECT_EQ(snapshot.token_count, 1U);
}

// Line breaks, tabs, quotes and backslashes in the texts are escaped, so each text stays on one
// line of the message.
TEST(Verdict, ShowsBothCountsAndBothTextsQuoted) {
    EXPECT_EQ(relay_duel::verdict_message(2, 1, "a RACE\nb RACE\n", "tab\there \"q\" \\ RACE"),
              "exactly-once invariant violated: stream_count=2 hook_count=1 (expected total=1)\n"
              "stream stdout: \"a RACE\\nb RACE\\n\"\n"
              "hook stdout: \"tab\\there \\\"q\\\" \\\\ RACE\"");
}

} // namespace
