#include "platform/system.hpp"

#include <algorithm>
#include <chrono>

namespace platform {

uint128 wall_clock_nanoseconds() noexcept {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() <= 0)
        return 0;
    // The clock's own ticks scaled exactly: a 100 ns clock gives counts ending in two zeros, and the
    // 128-bit product cannot overflow where a 64-bit nanoseconds duration would after the year 2262.
    using Period = std::chrono::system_clock::period;
    static_assert(std::nano::den % Period::den == 0, "wall clock finer than a nanosecond");
    const auto ticks = static_cast<uint128>(since_epoch.count());
    return ticks * static_cast<uint128>(Period::num) * static_cast<uint128>(std::nano::den / Period::den);
}

std::string to_decimal(uint128 value) {
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

} // namespace platform
