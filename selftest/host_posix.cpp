#include "selftest/host.hpp"

#include <stdlib.h>

namespace host {

bool under_wine() noexcept {
    return false;
}

bool set_variable(const std::string &name, const std::optional<std::string> &value) {
    return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
}

} // namespace host
