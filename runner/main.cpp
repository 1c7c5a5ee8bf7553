// Process entry of the test program: the harness takes over from here.

#include "base/process_entry.hpp"
#include "harness/harness.hpp"
#include "runner/cases.hpp"

#include <string>
#include <vector>

int main(int argc, char **argv) {
    // The arguments as UTF-8 on every platform (on Windows argv holds them in the ANSI code page).
    std::vector<std::string> arguments = base::program_arguments(argc, argv);
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return harness::run_main(static_cast<int>(arguments.size()), pointers.data(), runner::harness_main);
}
