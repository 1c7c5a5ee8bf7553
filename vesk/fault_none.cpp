// The product's fault points: none of them does anything.

#include "vesk/fault.hpp"

namespace vesk::fault {

void point(std::string_view) {}

std::size_t writable(const std::filesystem::path &, std::size_t size) {
    return size;
}

} // namespace vesk::fault
