#include "base/unique.hpp"
#include "base/windows.hpp"

#include <io.h>

namespace base {

void NativeHandleTraits::close(value_type handle) noexcept {
    ::CloseHandle(handle);
}

void CrtFdTraits::close(value_type fd) noexcept {
    ::_close(fd);
}

} // namespace base
