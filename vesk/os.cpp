// The parts of the OS layer that every platform shares.

#include "vesk/os.hpp"
#include "base/path.hpp"

namespace vesk::os {

std::string random_hex(std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (const char c : random_bytes(count)) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::filesystem::path temporary_sibling(const std::filesystem::path &path) {
    return path.parent_path() / base::path_from_utf8("." + base::utf8_of(path.filename()) + "." + random_hex(6) + ".tmp");
}

} // namespace vesk::os
