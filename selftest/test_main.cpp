// Process entry of every self-test program: GoogleTest with the arguments as UTF-8 on every platform (on
// Windows main's argv holds them in the ANSI code page).

#include "base/process_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

int main(int argc, char **argv) {
    std::vector<std::string> arguments = base::program_arguments(argc, argv);
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int count = static_cast<int>(arguments.size());
    ::testing::InitGoogleTest(&count, pointers.data());
    return RUN_ALL_TESTS();
}
