#pragma once
// Bytes as lower-case hexadecimal and back: how the stand-in product and its tests pass raw bytes through
// command lines and JSON records.

#include "text/utf8.hpp"

#include <string>
#include <string_view>

namespace standin {

inline std::string hex(std::string_view bytes) { return text::hex_bytes(bytes); }

inline std::string unhex(const std::string &digits) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace standin
