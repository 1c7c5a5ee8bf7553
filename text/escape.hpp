#pragma once
// The one escape-and-copy loop behind every escaped form of text in the project; each form supplies only its
// rule.

#include <string>
#include <string_view>

namespace text {

// Appends `text` to `out` with the characters that `rule` picks written as escapes: finds the next such
// character, copies the run before it in one go, then lets the rule write the escape. A rule has
//   std::size_t find(std::string_view text, std::size_t from) const: where the first character at or after
//       `from` that needs an escape starts, or text.size() when none does (it may throw for bad input);
//   std::size_t write(std::string &out, std::string_view text, std::size_t at) const: appends the escape of
//       the character at `at` and returns how many bytes of `text` it stands for (at least 1).
template <class Rule> void append_escaped(std::string &out, std::string_view text, const Rule &rule) {
    std::size_t run_start = 0;
    for (std::size_t at = rule.find(text, 0); at < text.size(); at = rule.find(text, run_start)) {
        out.append(text.substr(run_start, at - run_start));
        run_start = at + rule.write(out, text, at);
    }
    out.append(text.substr(run_start));
}

// Appends "\u{HEX}": `code_point` in lower-case hexadecimal without leading zeros, the form that the quoted
// form and the product's delivery line share.
void append_unicode_escape(std::string &out, char32_t code_point);

} // namespace text
