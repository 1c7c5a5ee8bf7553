#include "selftest/host.hpp"

#include "base/error.hpp"

#include <fcntl.h>
#include <stdlib.h>

namespace host {

bool under_wine() noexcept {
    return false;
}

bool set_variable(const std::string &name, const std::optional<std::string> &value) {
    return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
}

std::size_t pipe_capacity(base::NativeHandle read_end) {
    const int size = ::fcntl(read_end, F_GETPIPE_SZ);
    if (size < 0)
        base::throw_last_errno("F_GETPIPE_SZ");
    return static_cast<std::size_t>(size);
}

} // namespace host
