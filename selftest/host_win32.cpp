#include "selftest/host.hpp"

#include "base/error.hpp"
#include "base/windows.hpp"

#include <tlhelp32.h>

#include <string>
#include <system_error>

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

bool process_held(std::uint32_t id) {
    const base::win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid())
        base::win32::throw_last_error("CreateToolhelp32Snapshot");
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::size_t threads = 0;
    bool every_thread_suspended = true;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != id)
            continue;
        const base::win32::UniqueHandle thread(
            ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (!thread.valid())
            continue; // ended meanwhile
        // SuspendThread answers with the count before it; the thread's own state is put back at once.
        const DWORD before = ::SuspendThread(thread.get());
        if (before == static_cast<DWORD>(-1))
            base::win32::throw_last_error("SuspendThread");
        ::ResumeThread(thread.get());
        ++threads;
        every_thread_suspended = every_thread_suspended && before > 0;
    }
    if (threads == 0)
        base::throw_error(std::make_error_code(std::errc::no_such_process),
                          "process " + std::to_string(id) + " has no thread");
    return every_thread_suspended;
}

} // namespace host
