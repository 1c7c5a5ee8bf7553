#pragma once
// What a program receives from whoever starts it, as UTF-8: its arguments and its environment. On Windows
// both are read as UTF-16 and converted once here; main's argv and getenv would give them in the ANSI
// code page, losing what it cannot hold.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// The program's arguments, its own name first. On POSIX these are `argv` as given; on Windows `argc` and
// `argv` are ignored and the arguments come from the UTF-16 command line, split as the C runtime splits it.
std::vector<std::string> program_arguments(int argc, char **argv);

// Arguments laid out as main's argc and argv (a null pointer after the last), for interfaces that take
// them in that form. Holds the strings the pointers point into, so it can be neither copied nor moved.
class ArgumentVector {
  public:
    explicit ArgumentVector(std::vector<std::string> arguments) : strings_(std::move(arguments)) {
        for (std::string &argument : strings_)
            pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
    }
    ArgumentVector(const ArgumentVector &) = delete;
    ArgumentVector &operator=(const ArgumentVector &) = delete;

    int count() const noexcept { return static_cast<int>(strings_.size()); }
    char **data() noexcept { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

// The value of environment variable `name`, std::nullopt when it is not set. Names compare as the platform
// compares them (without regard to case on Windows).
std::optional<std::string> environment_variable(std::string_view name);

} // namespace base
