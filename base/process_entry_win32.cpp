// Win32 backend of process_entry.hpp: GetCommandLineW with CommandLineToArgvW, GetEnvironmentVariableW.

#include "base/process_entry.hpp"
#include "base/windows.hpp"

#include <shellapi.h>

#include <memory>

namespace base {

namespace {

struct LocalFreeDeleter {
    void operator()(wchar_t **block) const noexcept { ::LocalFree(block); }
};

} // namespace

std::vector<std::string> program_arguments(int, char **) {
    int count = 0;
    const std::unique_ptr<wchar_t *, LocalFreeDeleter> split(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!split)
        win32::throw_last_error("cannot split this program's command line");
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.push_back(win32::narrow(split.get()[i]));
    return arguments;
}

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = win32::widen(name, "environment variable name");
    std::wstring value(128, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length =
            ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // An empty value also gives 0, with no error set.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            if (::GetLastError() != ERROR_SUCCESS)
                win32::throw_last_error("cannot read environment variable " + std::string(name));
            return std::string();
        }
        // Too small: the length asked for counts the terminating NUL; otherwise it does not.
        if (length < value.size()) {
            value.resize(length);
            return win32::narrow(value);
        }
        value.resize(length);
    }
}

} // namespace base
