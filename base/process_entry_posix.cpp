// POSIX backend of process_entry.hpp: the bytes are passed on as they are.

#include "base/process_entry.hpp"

#include <cstdlib>

namespace base {

std::vector<std::string> program_arguments(int argc, char **argv) {
    return {argv, argv + argc};
}

std::optional<std::string> environment_variable(std::string_view name) {
    const char *value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

} // namespace base
