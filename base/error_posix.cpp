#include "base/error.hpp"

#include <cerrno>
#include <system_error>

namespace base {

void throw_errno(int error, const std::string &what) { throw std::system_error(error, std::system_category(), what); }

void throw_last_errno(const std::string &what) { throw_errno(errno, what); }

} // namespace base
