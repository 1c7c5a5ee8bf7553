#include "base/path.hpp"

namespace base {

// std::u8string is the only narrow string type std::filesystem reads as UTF-8 on every platform.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path &path) {
    const std::u8string bytes = path.u8string();
    return std::string(bytes.begin(), bytes.end());
}

} // namespace base
