#pragma once
// UTF-8 text: validation, lossy decoding, searching, and the quoted form used in reports.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes `bytes`, replacing each maximal ill-formed subpart with U+FFFD (Unicode Standard, chapter 3,
// "U+FFFD Substitution of Maximal Subparts").
std::string decode_lossy(std::string_view bytes);

// Number of non-overlapping occurrences of `needle` in `haystack`, searched from the left. An empty
// needle occurs nowhere.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) noexcept;

// `text` with every occurrence of the character `from` replaced by `to`. Throws std::invalid_argument when
// either is not a Unicode scalar value.
std::string replace_all(std::string_view text, char32_t from, char32_t to);

// `text` in double quotes with \\, \", \t, \r, \n and \0 escaped, and every other character of the
// general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs (space excepted) or with Grapheme_Extend written as
// \u{hex}. Throws std::invalid_argument, naming the byte offset, when `text` is not valid UTF-8.
std::string quoted(std::string_view text);

// True for a code point that the quoted form writes as \u{hex} (ignoring the named escapes); true for
// anything above U+10FFFF.
bool needs_unicode_escape(char32_t code_point) noexcept;

// `bytes` as lower-case hexadecimal, two digits a byte.
std::string hex_bytes(std::string_view bytes);

// The version of the Unicode character data behind needs_unicode_escape, such as "15.0.0".
std::string_view unicode_version() noexcept;

} // namespace text
