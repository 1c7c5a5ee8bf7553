#include "vesk/cli.hpp"

#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/windows.hpp"

// wmain (linked with -municode): the arguments arrive as UTF-16 from the C runtime's own splitting of the
// command line, so non-ASCII ones survive, unlike main's arguments in the ANSI code page.
int wmain(int argc, wchar_t **argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::win32::narrow(argv[i]));
    return vesk::run_command_line(arguments);
}
#else
int main(int argc, char **argv) {
    return vesk::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
