#include "text/utf8.hpp"

#include "text/escape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace text {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "text/unicode_tables.inc"

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
constexpr char32_t max_code_point = 0x10FFFF;

// What starts at one position of a byte string: a well-formed sequence, or a maximal ill-formed subpart
// (Unicode Standard, chapter 3, "U+FFFD Substitution of Maximal Subparts").
struct Sequence {
    std::size_t length; // bytes taken, at least 1
    bool valid;
};

// The one place that knows the shape of UTF-8 (Table 3-7, "Well-Formed UTF-8 Byte Sequences"):
// validation, lossy decoding and the quoted form all step through text with it.
Sequence scan_sequence(std::string_view bytes, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below U+0800
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong below U+10000
        if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return {1, false}; // a continuation byte or a byte that never occurs
    }
    // The subpart grows while each byte could still continue a well-formed sequence; the first byte that
    // cannot ends it, and that byte is looked at afresh.
    std::size_t k = 1;
    for (; k < length && i + k < bytes.size(); ++k) {
        const unsigned char next = byte(i + k);
        if (next < low || next > high)
            break;
        low = 0x80;
        high = 0xBF;
    }
    return {k, k == length};
}

// The first position at or after `i` that holds a non-ASCII byte, or the end. Checks eight bytes at a
// time, since most text that passes through here is ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    while (bytes.size() - i >= sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & high_bits) != 0)
            break;
        i += sizeof word;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}

// The code point of the well-formed sequence of `length` bytes at `bytes[i]`.
char32_t decode_sequence(std::string_view bytes, std::size_t i, std::size_t length) noexcept {
    const auto byte = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k]));
    };
    switch (length) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
               (byte(3) & 0x3F);
    }
}

bool is_scalar_value(char32_t code_point) noexcept {
    return code_point <= max_code_point && (code_point < 0xD800 || code_point > 0xDFFF);
}

std::string encode(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

constexpr std::string_view hex_digits = "0123456789abcdef";

std::string hex(char32_t value) {
    std::string out;
    do {
        out.insert(out.begin(), hex_digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// The named escape for an ASCII character, or nullptr when it has none.
const char *named_escape(char c) noexcept {
    switch (c) {
    case '\\':
        return "\\\\";
    case '"':
        return "\\\"";
    case '\t':
        return "\\t";
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\0':
        return "\\0";
    default:
        return nullptr;
    }
}

// For each ASCII byte: does the quoted form write it other than as itself? Spares the table search for
// the common case.
constexpr std::array<bool, 0x80> ascii_escaped = [] {
    std::array<bool, 0x80> table{};
    for (char32_t c = 0; c < 0x20; ++c)
        table[c] = true;
    table[0x7F] = true;
    table['\\'] = true;
    table['"'] = true;
    return table;
}();

// The quoted form's escaping rule: the named escapes for ASCII, \u{hex} for the rest of what it escapes.
struct QuotedRule {
    std::size_t find(std::string_view text, std::size_t from) const {
        for (std::size_t i = from; i < text.size();) {
            const unsigned char lead = static_cast<unsigned char>(text[i]);
            if (lead < 0x80) {
                if (ascii_escaped[lead])
                    return i;
                ++i;
                continue;
            }
            const Sequence sequence = scan_sequence(text, i);
            if (!sequence.valid) {
                throw std::invalid_argument("quoted: ill-formed UTF-8 at byte " + std::to_string(i));
            }
            if (needs_unicode_escape(decode_sequence(text, i, sequence.length)))
                return i;
            i += sequence.length;
        }
        return text.size();
    }

    std::size_t write(std::string &out, std::string_view text, std::size_t at) const {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if (const char *named = named_escape(static_cast<char>(lead))) {
                out += named;
            } else {
                append_unicode_escape(out, lead);
            }
            return 1;
        }
        const std::size_t length = scan_sequence(text, at).length;
        append_unicode_escape(out, decode_sequence(text, at, length));
        return length;
    }
};

} // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
        const Sequence sequence = scan_sequence(bytes, i);
        if (!sequence.valid)
            return false;
        i += sequence.length;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run_start = 0;
    for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
        const Sequence sequence = scan_sequence(bytes, i);
        if (!sequence.valid) {
            out.append(bytes.substr(run_start, i - run_start));
            out.append(replacement_character);
            run_start = i + sequence.length;
        }
        i += sequence.length;
    }
    out.append(bytes.substr(run_start));
    return out;
}

std::string replace_all(std::string_view text, char32_t from, char32_t to) {
    for (const char32_t code_point : {from, to}) {
        if (!is_scalar_value(code_point)) {
            throw std::invalid_argument("replace_all: U+" + hex(code_point) +
                                        " is not a Unicode scalar value");
        }
    }
    // A match of an encoded character always begins on a lead byte, which no ill-formed subpart before it
    // can take in, so a byte search finds exactly the characters.
    const std::string needle = encode(from);
    const std::string replacement = encode(to);
    std::string out;
    out.reserve(text.size());
    std::size_t run_start = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, run_start)) {
        out.append(text.substr(run_start, at - run_start));
        out.append(replacement);
        run_start = at + needle.size();
    }
    out.append(text.substr(run_start));
    return out;
}

bool needs_unicode_escape(char32_t code_point) noexcept {
    if (code_point > max_code_point)
        return true;
    const auto after =
        std::upper_bound(std::begin(escaped_ranges), std::end(escaped_ranges), code_point,
                         [](char32_t value, const CodePointRange &range) { return value < range.first; });
    return after != std::begin(escaped_ranges) && code_point <= std::prev(after)->last;
}

void append_unicode_escape(std::string &out, char32_t code_point) {
    out += "\\u{";
    out += hex(code_point);
    out += '}';
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, QuotedRule{});
    out += '"';
    return out;
}

std::string_view unicode_version() noexcept {
    return unicode_tables_version;
}

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0x0f]);
    }
    return out;
}

} // namespace text
