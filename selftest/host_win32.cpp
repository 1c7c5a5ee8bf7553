#include "selftest/host.hpp"

#include "base/windows.hpp"

namespace host {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool under_wine() noexcept {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace host
