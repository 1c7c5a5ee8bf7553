/*
 * Runs the command line and returns its result as exit status.
 */
#include "vesk/cli.hpp"

#include "base/process_entry.hpp"

#include <string>
#include <vector>

int main(int argc, char **argv) {
    std::vector<std::string> arguments = base::program_arguments(argc, argv);
    // Erasing from an empty vector is undefined.
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return vesk::run_command_line(arguments);
}
