#pragma once
// The one place that includes <windows.h>, for the Win32 backend files only; plus the two things every
// call at the Win32 boundary needs: UTF-8 <-> UTF-16 conversion and errors that carry the OS's text.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/unique.hpp"

#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// The system's own description of a Win32 error code, without the trailing line break.
inline std::string describe_error(DWORD code) {
    wchar_t buffer[512];
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
        code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n')) {
        text.remove_suffix(1);
    }
    if (text.empty())
        return std::system_category().message(static_cast<int>(code));
    return narrow(text);
}

// A Win32 failure: code() is {GetLastError(), std::system_category()}, as for any OS error. what() is
// rebuilt from FormatMessageW, because mingw's libstdc++ knows only a few Win32 codes and calls the rest
// "Unknown error code" (ERROR_BAD_EXE_FORMAT, for one).
class WindowsError : public std::system_error {
  public:
    WindowsError(DWORD code, const std::string &what)
        : std::system_error(static_cast<int>(code), std::system_category(), what),
          text_(what + ": " + describe_error(code) + " (Windows error " + std::to_string(code) + ")") {}

    const char *what() const noexcept override { return text_.what(); }

  private:
    std::runtime_error text_; // copying it cannot throw, as an exception's copy must not
};

// A Win32 handle this process owns, closed exactly once. Move-only; a moved-from or released one holds
// INVALID_HANDLE_VALUE. Both INVALID_HANDLE_VALUE and null count as no handle, as the API returns either.
using UniqueHandle = UniqueNativeHandle;

// Throws WindowsError for the calling thread's last error; call it right after the failing call.
[[noreturn]] inline void throw_last_error(const std::string &what) {
    const DWORD code = ::GetLastError();
    throw WindowsError(code, what);
}

} // namespace base::win32
