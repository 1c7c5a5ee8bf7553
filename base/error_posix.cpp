/*
 * Turns an errno value into std::system_error for POSIX builds.
 */
#include "base/error.hpp"

namespace base {

void throw_errno(int error, const std::string &what) {
    throw std::system_error(error, std::system_category(), what);
}

} // namespace base
