#pragma once
// The one way an OS failure becomes an exception: std::system_error with the OS's own error text, thrown
// right where the call failed.

#include <string>

namespace base {

// Throws std::system_error for a C library error number (errno): the system category on POSIX, where errno
// is the OS's own code, and the generic category on Windows, where errno comes from the C runtime and the
// system category means Win32 error codes.
[[noreturn]] void throw_errno(int error, const std::string &what);

// throw_errno for the calling thread's errno; call it right after the failing call.
[[noreturn]] void throw_last_errno(const std::string &what);

} // namespace base
