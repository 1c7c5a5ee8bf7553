/*
 * Pins the exact results of the UTF-8 functions with tables of input and expected output.
 * Ill-formed input meets a different answer in each: decode_lossy replaces it, is_valid_utf8
 * reports it, replace_all lets it through and quoted throws. Characters outside ASCII are spelled
 * as bytes or code point escapes, so the tables do not depend on the encoding of the source.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// U+FFFD in UTF-8, which decode_lossy puts in place of what it cannot decode.
const std::string fffd = "\xEF\xBF\xBD";

std::string repeat(const std::string &piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The worked example of the Unicode Standard, chapter 3, "U+FFFD Substitution of Maximal Subparts".
TEST(DecodeLossy, StandardWorkedExample) {
    // F1 80 80, E1 80 and C2 each begin a character that breaks off, so they give one replacement
    // apiece. The later 80, and then 80 BF, have no lead byte and are replaced byte by byte.
    const std::string bytes = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
    EXPECT_EQ(text::decode_lossy(bytes), "a" + repeat(fffd, 3) + "b" + fffd + "c" + repeat(fffd, 2) + "d");
    EXPECT_FALSE(text::is_valid_utf8(bytes));
}

struct DecodeCase {
    const char *name;
    std::string bytes;
    std::string decoded;
};

TEST(DecodeLossy, OneReplacementPerMaximalSubpart) {
    // A character cut short gives one replacement for all its good bytes, as F0 9F 98 does. Where
    // the second byte already rules a character out, each byte counts alone: ED allows only 80 to
    // 9F next, so ED A0 80 gives three. Likewise E0 needs at least A0, F0 at least 90 and F4 at
    // most 8F.
    const std::vector<DecodeCase> cases = {
        {"empty", "", ""},
        {"ascii with NUL", "a\0b"s, "a\0b"s},
        {"every length well-formed", "\x24\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88",
         "\x24\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88"},
        {"largest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"truncated 2-byte at end", "a\xC3", "a" + fffd},
        {"truncated 3-byte at end", "a\xE2\x82", "a" + fffd},
        {"truncated 4-byte at end", "\xF0\x9F\x98", fffd},
        {"truncated 4-byte before ascii", "\xF0\x9F\x98z", fffd + "z"},
        {"truncated then well-formed", "\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
        {"surrogate ED A0 80", "\xED\xA0\x80", repeat(fffd, 3)},
        {"last surrogate ED BF BF", "\xED\xBF\xBF", repeat(fffd, 3)},
        {"just below surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"overlong C0 AF", "\xC0\xAF", repeat(fffd, 2)},
        {"overlong C1 BF", "\xC1\xBF", repeat(fffd, 2)},
        {"overlong E0 80 AF", "\xE0\x80\xAF", repeat(fffd, 3)},
        {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", repeat(fffd, 4)},
        {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", repeat(fffd, 4)},
        {"lead F5", "\xF5\x80\x80\x80", repeat(fffd, 4)},
        {"byte FF",
         "a\xFF"
         "b",
         "a" + fffd + "b"},
        {"lone continuation", "\x80", fffd},
        {"run of continuations", "x\x80\x81\xBFy", "x" + repeat(fffd, 3) + "y"},
        {"continuation after complete char", "\xC3\xA9\xA9", "\xC3\xA9" + fffd},
    };
    for (const DecodeCase &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(text::decode_lossy(row.bytes), row.decoded);
        // Decoding changes a text only if it is ill-formed, so a row that equals its result must
        // be valid, and the table needs no flag for it.
        EXPECT_EQ(text::is_valid_utf8(row.bytes), row.bytes == row.decoded);
        EXPECT_TRUE(text::is_valid_utf8(text::decode_lossy(row.bytes)));
    }
}

TEST(CountOccurrences, NonOverlappingFromTheLeft) {
    struct Case {
        std::string haystack;
        std::string needle;
        std::size_t count;
    };
    // The search resumes after the end of a match, so "aaa" holds "aa" once and "abab" holds "aba"
    // once. An empty needle counts 0 rather than matching between characters.
    const std::vector<Case> cases = {
        {"", "", 0},
        {"abc", "", 0},
        {"", "a", 0},
        {"abc", "abcd", 0},
        {"aaaa", "aa", 2},
        {"aaa", "aa", 1},
        {"abab", "aba", 1},
        {"xTOKENyTOKEN", "TOKEN", 2},
        {"TOKEN", "TOKEN", 1},
        {"a\0b\0"s, "\0"s, 2},
        {"\xC3\xA9\xC3\xA9", "\xC3\xA9", 2},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(text::quoted(row.haystack) + " / " + text::quoted(row.needle));
        EXPECT_EQ(text::count_occurrences(row.haystack, row.needle), row.count);
    }
}

TEST(ReplaceAll, EveryOccurrenceOfTheCharacter) {
    struct Case {
        std::string text;
        char32_t from;
        char32_t to;
        std::string replaced;
    };
    // Results may be shorter or longer than the input: the euro sign's 3 bytes become 1, and "-"
    // becomes 4. The stray F0 in the last row stays and does not hide the character after it.
    const std::vector<Case> cases = {
        {"", U'\\', U'/', ""},
        {R"(C:\Users\me\vesk.exe)", U'\\', U'/', "C:/Users/me/vesk.exe"},
        {"no match", U'\\', U'/', "no match"},
        {"\\\\", U'\\', U'/', "//"},
        {"a\xE2\x82\xAC"
         "b\xE2\x82\xAC",
         U'\u20AC', U'$', "a$b$"},
        {"a-b", U'-', U'\U0001F600',
         "a\xF0\x9F\x98\x80"
         "b"},
        // The last two bytes of U+00E9 must not be taken for U+0029 or any other character.
        {"\xC3\xA9)", U')', U'!', "\xC3\xA9!"},
        {"\xF0\xE2\x82\xAC", U'\u20AC', U'e',
         "\xF0"
         "e"},
    };
    for (const Case &row : cases) {
        // quoted() throws on ill-formed text, which the last row is, so the trace decodes it
        // first.
        SCOPED_TRACE(text::quoted(text::decode_lossy(row.text)));
        EXPECT_EQ(text::replace_all(row.text, row.from, row.to), row.replaced);
    }
    // D800 is a surrogate and 110000 lies past the last code point. Both are refused although "x"
    // holds nothing to replace.
    EXPECT_THROW(text::replace_all("x", 0xD800, U'a'), std::invalid_argument);
    EXPECT_THROW(text::replace_all("x", U'a', 0x110000), std::invalid_argument);
}

TEST(Quoted, OneRowPerEscapeRule) {
    struct Case {
        const char *rule;
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"empty", "", R"("")"},
        {"plain text and space stay", "hello world", R"("hello world")"},
        {"single quote stays", "it's", R"("it's")"},
        {"backslash", R"(a\b)", R"("a\\b")"},
        {"double quote", R"(say "hi")", R"("say \"hi\"")"},
        {"tab", "a\tb", R"("a\tb")"},
        {"carriage return", "a\rb", R"("a\rb")"},
        {"line break", "a\nb", R"("a\nb")"},
        {"NUL", "a\0b"s, R"("a\0b")"},
        {"other Cc below 32", "\x01\x1B\x1F", R"("\u{1}\u{1b}\u{1f}")"},
        {"DEL", "\x7F", R"("\u{7f}")"},
        {"C1 control (Cc)", "\xC2\x85", R"("\u{85}")"},
        {"no-break space (Zs)", "\xC2\xA0", R"("\u{a0}")"},
        {"ideographic space (Zs)", "\xE3\x80\x80", R"("\u{3000}")"},
        {"soft hyphen (Cf)", "\xC2\xAD", R"("\u{ad}")"},
        {"zero width joiner (Cf)", "\xE2\x80\x8D", R"("\u{200d}")"},
        {"byte order mark (Cf)", "\xEF\xBB\xBF", R"("\u{feff}")"},
        {"line separator (Zl)", "\xE2\x80\xA8", R"("\u{2028}")"},
        {"paragraph separator (Zp)", "\xE2\x80\xA9", R"("\u{2029}")"},
        {"private use (Co)", "\xEE\x80\x80", R"("\u{e000}")"},
        {"supplementary private use (Co)", "\xF4\x8F\xBF\xBD", R"("\u{10fffd}")"},
        {"unassigned (Cn)", "\xCD\xB8", R"("\u{378}")"},
        {"noncharacter (Cn)", "\xEF\xBF\xBF", R"("\u{ffff}")"},
        {"unassigned plane (Cn)",
         "\xF3\xA0\x80\x80"
         "x",
         R"("\u{e0000}x")"},
        {"combining acute (Grapheme_Extend)", "e\xCC\x81", R"("e\u{301}")"},
        {"variation selector (Grapheme_Extend)", "\xEF\xB8\x8F", R"("\u{fe0f}")"},
        {"spacing mark with Grapheme_Extend", "\xE0\xA6\xBE", R"("\u{9be}")"},
        {"assigned letters stay", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"replacement character stays", fffd, "\"" + fffd + "\""},
        {"runs between escapes", "ab\ncd\"ef", R"("ab\ncd\"ef")"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.rule);
        EXPECT_EQ(text::quoted(row.text), row.quoted);
    }
}

TEST(Quoted, RefusesIllFormedText) {
    try {
        (void)text::quoted("ok\xC3");
        FAIL() << "ill-formed text was quoted";
    } catch (const std::invalid_argument &error) {
        // Offsets count from 0: "ok" takes bytes 0 and 1, so the unfinished C3 is byte 2.
        EXPECT_NE(std::string(error.what()).find("byte 2"), std::string::npos) << error.what();
    }
}

} // namespace

TEST(HexBytes, TwoLowerCaseDigitsPerByteWithLeadingZeros) {
    EXPECT_EQ(text::hex_bytes(""), "");
    // The length is given because a view of the bare literal would stop at its leading NUL and be
    // empty.
    EXPECT_EQ(text::hex_bytes(std::string_view("\x00\x0f\x7f\x80\xab\xff", 6)), "000f7f80abff");
}
