// Win32 backend of system.hpp.

#include "base/windows.hpp"
#include "platform/system.hpp"

namespace platform {

std::uint32_t current_process_id() noexcept {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

} // namespace platform
