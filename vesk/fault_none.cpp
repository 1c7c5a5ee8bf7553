// The product's fault points: none of them does anything.

#include "vesk/fault.hpp"

namespace vesk::fault {

void point(std::string_view) {}

bool refused(std::string_view) {
    return false;
}

std::size_t writable(const std::filesystem::path &, std::size_t size) {
    return size;
}

std::optional<std::int64_t> clock_seconds() {
    return std::nullopt;
}

} // namespace vesk::fault
