#include "base/unique.hpp"

#include <unistd.h>

namespace base {

void NativeHandleTraits::close(value_type fd) noexcept {
    ::close(fd);
}

} // namespace base
