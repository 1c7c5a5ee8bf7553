/*
 * Builds the exceptions for both kinds of Windows error. C runtime numbers leave through
 * throw_errno with the generic category. A Win32 code goes from throw_last_error into
 * WindowsError, whose text comes from describe_error, which the category's message() calls too.
 */
#include "base/error.hpp"
#include "base/windows.hpp"

namespace base {

void throw_errno(int error, const std::string &what) {
    throw std::system_error(error, std::generic_category(), what);
}

namespace win32 {

namespace {

class WindowsCategory final : public std::error_category {
  public:
    const char *name() const noexcept override { return "windows"; }
    std::string message(int code) const override { return describe_error(static_cast<DWORD>(code)); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::system_category().default_error_condition(code);
    }
};

} // namespace

const std::error_category &windows_category() noexcept {
    // One shared object, because error categories compare by address.
    static const WindowsCategory category;
    return category;
}

std::string describe_error(unsigned long code) {
    wchar_t buffer[512];
    // No arguments are passed, so insert marks must be ignored; a failed call gives length 0 and
    // ends in the numeric fallback below.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
        code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n')) {
        text.remove_suffix(1);
    }
    if (text.empty())
        return "Windows error " + std::to_string(code);
    return narrow(text);
}

WindowsError::WindowsError(unsigned long code, const std::string &what)
    : std::system_error(static_cast<int>(code), windows_category(), what),
      text_(what + ": " + describe_error(code) + " (Windows error " + std::to_string(code) + ")") {}

void throw_last_error(const std::string &what) {
    // Read before WindowsError is built, as describe_error calls the API and may change the last
    // error.
    const DWORD code = ::GetLastError();
    throw WindowsError(code, what);
}

} // namespace win32

} // namespace base
