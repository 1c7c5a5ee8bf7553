/*
 * Answers the tests' questions about the host through the C library's environment calls, the
 * pipe's own size setting and Linux's /proc, keeping no state of its own.
 */
#include "selftest/host.hpp"

#include "base/error.hpp"

#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace host {

bool under_wine() noexcept {
    return false;
}

bool set_variable(const std::string &name, const std::optional<std::string> &value) {
    // The 1 lets setenv replace an existing value; an empty string still sets the variable, and
    // only nullopt removes it.
    return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
}

std::size_t pipe_capacity(base::NativeHandle read_end) {
    const int size = ::fcntl(read_end, F_GETPIPE_SZ);
    if (size < 0)
        base::throw_last_errno("F_GETPIPE_SZ");
    return static_cast<std::size_t>(size);
}

bool process_held(std::uint32_t id) {
    const std::string path = "/proc/" + std::to_string(id) + "/stat";
    std::ifstream stat(path);
    std::string text;
    if (!stat || !std::getline(stat, text))
        base::throw_error(std::make_error_code(std::errc::no_such_process), "cannot read " + path);
    // "PID (NAME) STATE ...": the name may hold spaces and parentheses, so the state follows the last ')'.
    const std::size_t name_end = text.rfind(')');
    // In "7 (a) b) T 1" the last ')' is at 7, so the state is at 9; a line cut short before it
    // throws.
    if (name_end == std::string::npos || name_end + 2 >= text.size())
        throw std::runtime_error("unexpected content in " + path + ": " + text);
    // A zombie (Z) or a process stopped by a tracer (lowercase t) counts as not held.
    return text[name_end + 2] == 'T';
}

} // namespace host
