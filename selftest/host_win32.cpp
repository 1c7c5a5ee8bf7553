#include "selftest/host.hpp"

#include "base/windows.hpp"

namespace host {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool under_wine() noexcept {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool set_variable(const std::string &name, const std::optional<std::string> &value) {
    const std::wstring wide_value = value ? base::win32::widen(*value, "value") : std::wstring();
    return ::SetEnvironmentVariableW(base::win32::widen(name, "name").c_str(),
                                     value ? wide_value.c_str() : nullptr) != 0;
}

std::size_t pipe_capacity(base::NativeHandle read_end) {
    // The reading end of an anonymous pipe is the server end of a named pipe; what flows to it is held in
    // its in-buffer.
    DWORD in_buffer = 0;
    if (!::GetNamedPipeInfo(read_end, nullptr, nullptr, &in_buffer, nullptr))
        base::win32::throw_last_error("GetNamedPipeInfo");
    return in_buffer;
}

} // namespace host
