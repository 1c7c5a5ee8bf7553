#include "selftest/host.hpp"

namespace host {

bool under_wine() noexcept {
    return false;
}

} // namespace host
