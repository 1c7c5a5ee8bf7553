/*
 * Closes the two kinds of owned Windows resource, each with its own call and its own error source:
 * GetLastError after CloseHandle, errno after _close.
 */
#include "base/unique.hpp"

#include "base/error.hpp"
#include "base/windows.hpp"

#include <io.h>

namespace base {

void NativeHandleTraits::close(value_type handle) noexcept {
    ::CloseHandle(handle);
}

void NativeHandleTraits::close_or_throw(value_type handle, const std::string &what) {
    if (!::CloseHandle(handle))
        win32::throw_last_error(what);
}

void CrtFdTraits::close(value_type fd) noexcept {
    ::_close(fd);
}

void CrtFdTraits::close_or_throw(value_type fd, const std::string &what) {
    if (::_close(fd) != 0)
        throw_last_errno(what);
}

} // namespace base
