// The POSIX side of the path conversion: the file API takes every path as it is.

#include "base/path.hpp"
#include "base/process_entry.hpp"

namespace base {

std::filesystem::path api_path(const std::filesystem::path &path) {
    return path;
}

std::optional<std::filesystem::path> configured_temporary_folder() {
    const std::optional<std::string> configured = environment_variable("TMPDIR");
    if (!configured || configured->empty())
        return std::nullopt;
    return std::filesystem::path(*configured);
}

std::filesystem::path temporary_folder() {
    return configured_temporary_folder().value_or("/tmp");
}

} // namespace base
