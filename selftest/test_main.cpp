// Process entry of every self-test program: GoogleTest with the arguments as UTF-8 on every platform (on
// Windows main's argv holds them in the ANSI code page).

#include "base/process_entry.hpp"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    base::ArgumentVector arguments(base::program_arguments(argc, argv));
    int count = arguments.count();
    ::testing::InitGoogleTest(&count, arguments.data());
    return RUN_ALL_TESTS();
}
