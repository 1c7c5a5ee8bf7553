/*
 * Gets the process id from POSIX.
 */
#include "platform/system.hpp"

#include <unistd.h>

namespace platform {

std::uint32_t current_process_id() noexcept {
    // getpid cannot fail, so the signed pid_t converts unchanged.
    return static_cast<std::uint32_t>(::getpid());
}

} // namespace platform
