// The parts of the OS layer that every platform shares.

#include "vesk/os.hpp"
#include "base/path.hpp"

#include <charconv>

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
    return path.parent_path() / base::path_from_utf8("." + base::utf8_of(path.filename()) + "." +
                                                     std::to_string(current_pid()) + "." + random_hex(6) + ".tmp");
}

std::optional<std::int64_t> temporary_sibling_writer(std::string_view name) {
    // ".NAME.PID.RANDOM.tmp": the PID is the third field from the end.
    if (!name.starts_with('.') || !name.ends_with(".tmp"))
        return std::nullopt;
    name.remove_suffix(4);
    const std::size_t random_dot = name.rfind('.');
    if (random_dot == std::string_view::npos || random_dot == 0)
        return std::nullopt;
    const std::size_t pid_dot = name.rfind('.', random_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0)
        return std::nullopt;
    const std::string_view digits = name.substr(pid_dot + 1, random_dot - pid_dot - 1);
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

} // namespace vesk::os
