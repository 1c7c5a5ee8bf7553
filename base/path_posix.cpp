// The POSIX side of the path conversion: the file API takes every path as it is.

#include "base/path.hpp"
#include "base/process_entry.hpp"

namespace base {

std::filesystem::path api_path(const std::filesystem::path &path) {
    return path;
}

std::filesystem::path temporary_folder() {
    const std::optional<std::string> configured = environment_variable("TMPDIR");
    return configured && !configured->empty() ? std::filesystem::path(*configured) : "/tmp";
}

} // namespace base
