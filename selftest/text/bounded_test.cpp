/*
 * Feeds text in pieces to a counter, a checker and a size-limited buffer, and checks that the cuts
 * between pieces do not change the result. For the first two, splits_of supplies the cuts and the
 * one-shot functions count_occurrences and is_valid_utf8 supply the expected answer, so those
 * loops show agreement rather than absolute values. The buffer is held against written-out results
 * instead.
 */
#include "text/bounded.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Every way to cut `whole` into three pieces (some of them empty), and byte by byte.
std::vector<std::vector<std::string>> splits_of(const std::string &whole) {
    std::vector<std::vector<std::string>> splits;
    // A text of n bytes has (n + 1)(n + 2) / 2 such cuts: "abc" gives 10, and the byte list makes
    // 11. An empty text gives three empty pieces, then a list with no pieces at all.
    for (std::size_t first = 0; first <= whole.size(); ++first) {
        for (std::size_t second = first; second <= whole.size(); ++second) {
            splits.push_back(
                {whole.substr(0, first), whole.substr(first, second - first), whole.substr(second)});
        }
    }
    std::vector<std::string> bytes;
    for (const char byte : whole)
        bytes.emplace_back(1, byte);
    splits.push_back(bytes);
    return splits;
}

TEST(OccurrenceCounter, CountsInPiecesAsInTheWhole) {
    // Rows that a cut can upset: in "TOTOKTOK" the second T ends one attempt and begins the next,
    // "aaaaa" counts 2 without overlap, and "TOKE" leaves a match unfinished. The s suffix keeps
    // the NUL bytes in the string.
    const struct {
        std::string haystack;
        std::string needle;
    } rows[] = {
        {"aaaaa", "aa"},     {"abab aba", "aba"},  {"xTOKENyTOKEN", "TOKEN"},
        {"TOTOKTOK", "TOK"}, {"abc", ""},          {"a\0b\0"s, "\0"s},
        {"TOKE", "TOKEN"},   {"aabaabaab", "aab"}, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto &row : rows) {
        const std::size_t whole = text::count_occurrences(row.haystack, row.needle);
        for (const auto &pieces : splits_of(row.haystack)) {
            text::OccurrenceCounter counter(row.needle);
            for (const std::string &piece : pieces)
                counter.feed(piece);
            ASSERT_EQ(counter.count(), whole)
                << text::quoted(row.haystack) << " in " << pieces.size() << " pieces";
        }
    }
}

TEST(Utf8Checker, JudgesPiecesAsTheWhole) {
    const std::string rows[] = {
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
        "\xE2\x82\xAC\xE2\x82",     // a character left unfinished
        "a\xC3\x28",                // a lead byte that the next byte does not continue
        "\xED\xA0\x80",             // a surrogate
        "\xE0\x80\xAF",             // overlong
        "\xF4\x90\x80\x80",         // above U+10FFFF
        "\x80 a",                   // a lone continuation byte
        "\xF0\x9F\x98\x80\xF0\x9F", // a four-byte character, then half of another
        "",
    };
    for (const std::string &row : rows) {
        for (const auto &pieces : splits_of(row)) {
            text::Utf8Checker checker;
            for (const std::string &piece : pieces)
                checker.feed(piece);
            ASSERT_EQ(checker.finish(), text::is_valid_utf8(row)) << text::hex_bytes(row);
        }
    }
    // After a bad byte feed() keeps answering false, even for good text, until finish() reports
    // and resets. A trailing C3 still gets true, because the next piece may complete the
    // character.
    text::Utf8Checker checker;
    EXPECT_FALSE(checker.feed("\xFF"));
    EXPECT_FALSE(checker.feed("a"));
    EXPECT_FALSE(checker.finish());
    EXPECT_TRUE(checker.feed("a\xC3"));
    EXPECT_TRUE(checker.feed("\xA9"));
    EXPECT_TRUE(checker.finish()) << "finish() starts afresh";
}

TEST(BoundedText, KeepsHeadAndTailAndCountsTheCut) {
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        std::vector<std::string> pieces;
        std::string text;
    } rows[] = {
        {{}, ""},
        {{"abc", "defghij"}, "abcdefghij"},
        {{"abcdefghijk"}, "abc[... 1 bytes cut ...]efghijk"},
        {{"ab", "cdefghijklmnopq"}, "abc[... 7 bytes cut ...]klmnopq"},
        {{"abcdef", "ghijklmnopqrstuvwxyz0"}, "abc[... 17 bytes cut ...]uvwxyz0"},
        // A cut never splits a character: its bytes count as cut.
        {{"a" + euro + "bcdefghij"}, "a[... 5 bytes cut ...]defghij"},
        {{"abcdefghij" + euro + "12345"}, "abc[... 10 bytes cut ...]12345"},
        {{"abcdefghi" + euro + "12"}, "abc[... 4 bytes cut ...]hi" + euro + "12"},
        // Ill-formed bytes that stay are replaced.
        {{"a\xFF"}, "a\xEF\xBF\xBD"},
    };
    for (const auto &row : rows) {
        // Head 3 and tail 7 keep up to 10 bytes whole. In "a", the euro sign and "bcdefghij", 13
        // bytes, the head would end inside the euro sign and so keeps only "a": 13 - 1 - 7 = 5
        // bytes cut.
        text::BoundedText kept(3, 7);
        std::uint64_t size = 0;
        for (const std::string &piece : row.pieces) {
            kept.append(piece);
            size += piece.size();
        }
        EXPECT_EQ(kept.text(), row.text);
        // size() counts the bytes appended, not those shown: "a\xFF" counts 2 although its text
        // takes 4.
        EXPECT_EQ(kept.size(), size);
    }
}

TEST(BoundedText, AppendsAnotherWithItsCut) {
    text::BoundedText line(2, 4);
    line.append("0123456789");
    ASSERT_EQ(line.text(), "01[... 4 bytes cut ...]6789");
    const struct {
        std::string before;
        std::string text;
    } rows[] = {
        // What comes after the line's cut never joins what came before it.
        {"", "01[... 4 bytes cut ...]6789\n"},
        {"ab", "ab0[... 5 bytes cut ...]6789\n"},
        {"abcdefgh", "abc[... 11 bytes cut ...]6789\n"},
    };
    for (const auto &row : rows) {
        // After "ab" the head has room for just "0", and the "1" is lost with the line's own 4
        // bytes, making 5. After "abcdefgh" the cut takes "defgh", "01" and those 4, making 11.
        text::BoundedText whole(3, 6);
        whole.append(row.before);
        whole.append(line);
        whole.append("\n");
        EXPECT_EQ(whole.text(), row.text) << row.before;
        EXPECT_EQ(whole.size(), row.before.size() + 11);
    }
    text::BoundedText uncut(2, 4);
    uncut.append("xyz");
    text::BoundedText whole(3, 6);
    whole.append(uncut);
    whole.append(uncut);
    EXPECT_EQ(whole.text(), "xyzxyz") << "nothing cut: nothing lost";
    whole.clear();
    EXPECT_TRUE(whole.empty());
    EXPECT_EQ(whole.text(), "");
}

} // namespace
