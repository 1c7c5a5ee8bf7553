#include "base/unique.hpp"

#include "base/error.hpp"

#include <unistd.h>

namespace base {

void NativeHandleTraits::close(value_type fd) noexcept {
    ::close(fd);
}

void NativeHandleTraits::close_or_throw(value_type fd, const std::string &what) {
    // Not retried on EINTR: the descriptor is gone on Linux even then.
    if (::close(fd) != 0)
        throw_last_errno(what);
}

} // namespace base
