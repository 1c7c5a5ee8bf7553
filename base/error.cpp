/*
 * Raises std::system_error from either source, with errno routed through the platform's own
 * throw_errno.
 */
#include "base/error.hpp"

#include <cerrno>

namespace base {

void throw_last_errno(const std::string &what) {
    throw_errno(errno, what);
}

void throw_error(std::error_code error, const std::string &what) {
    throw std::system_error(error, what);
}

} // namespace base
