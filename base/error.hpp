#pragma once
// The one way an OS failure becomes an exception: std::system_error with the OS's own error text, thrown
// right where the call failed. Both halves live here: C library error numbers (errno) on every platform,
// and Win32 error codes on Windows.

#include <stdexcept>
#include <string>
#include <system_error>

namespace base {

// Throws std::system_error for a C library error number (errno): the system category on POSIX, where errno
// is the OS's own code, and the generic category on Windows, where errno comes from the C runtime and the
// system category means Win32 error codes.
[[noreturn]] void throw_errno(int error, const std::string &what);

// throw_errno for the calling thread's errno; call it right after the failing call.
[[noreturn]] void throw_last_errno(const std::string &what);

// Throws std::system_error for an error the standard library or another layer has already put in an
// std::error_code (a filesystem call's, for one).
[[noreturn]] void throw_error(std::error_code error, const std::string &what);

#ifdef _WIN32
namespace win32 {

// The category of Win32 error codes (GetLastError). Its message() is the system's own text, read with
// FormatMessageW: mingw's libstdc++ knows only a few Win32 codes and calls the rest "Unknown error code"
// (ERROR_BAD_EXE_FORMAT, for one). Its default_error_condition() maps codes to std::errc as the system
// category does, so comparisons with std::errc work.
const std::error_category &windows_category() noexcept;

// The system's own description of a Win32 error code (a DWORD), without the trailing line break.
std::string describe_error(unsigned long code);

// A Win32 failure: code() is {code, windows_category()}; what() is "WHAT: TEXT (Windows error CODE)".
class WindowsError : public std::system_error {
  public:
    WindowsError(unsigned long code, const std::string &what);

    const char *what() const noexcept override { return text_.what(); }

  private:
    std::runtime_error text_; // copying it cannot throw, as an exception's copy must not
};

// Throws WindowsError for the calling thread's last error; call it right after the failing call.
[[noreturn]] void throw_last_error(const std::string &what);

} // namespace win32
#endif

} // namespace base
