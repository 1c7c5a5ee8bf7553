#pragma once
// The one place that includes <windows.h>, for the Win32 backend files only; plus what every call at the
// Win32 boundary needs: UTF-8 <-> UTF-16 conversion here, and base/error.hpp's errors that carry the OS's
// text.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/error.hpp"
#include "base/unique.hpp"

#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace base::win32 {

// `text` as UTF-16. Throws std::invalid_argument naming `what` when it is not valid UTF-8 or holds a NUL,
// which no Win32 string can carry.
inline std::wstring widen(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(std::string(what) + " holds a NUL character");
    }
    if (text.empty())
        return {};
    if (text.size() > INT_MAX)
        throw std::invalid_argument(std::string(what) + " is too long");
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0)
        throw std::invalid_argument(std::string(what) + " is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
    return wide;
}

// `text` as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX)
        return {};
    const int length = static_cast<int>(text.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

// The user's temporary folder (GetTempPath2W where the system has it, else GetTempPathW), ending in a
// backslash, however long it is. Throws WindowsError.
std::wstring temporary_folder();

// Splits a command line into its words as the C runtime splits it into main's argv, the program's name
// first (process_entry_win32.cpp).
std::vector<std::wstring> split_command_line(const wchar_t *line);

// A Win32 handle this process owns, closed exactly once. Move-only; a moved-from or released one holds
// INVALID_HANDLE_VALUE. Both INVALID_HANDLE_VALUE and null count as no handle, as the API returns either.
using UniqueHandle = UniqueNativeHandle;

} // namespace base::win32
