// Process entry of the test program: the harness takes over from here.

#include "base/process_entry.hpp"
#include "harness/harness.hpp"
#include "runner/cases.hpp"

int main(int argc, char **argv) {
    // The arguments as UTF-8 on every platform (on Windows argv holds them in the ANSI code page).
    base::ArgumentVector arguments(base::program_arguments(argc, argv));
    return harness::run_main(arguments.count(), arguments.data(), runner::harness_main);
}
