// The POSIX side of the path conversion: the file API takes every path as it is.

#include "base/path.hpp"

namespace base {

std::filesystem::path api_path(const std::filesystem::path &path) {
    return path;
}

} // namespace base
