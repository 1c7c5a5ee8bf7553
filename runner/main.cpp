// Process entry of the test program: the harness takes over from here, with the arguments as UTF-8 on every
// platform (on Windows main's argv holds them in the ANSI code page).

#include "base/process_entry.hpp"
#include "harness/harness.hpp"
#include "runner/cases.hpp"

int main(int argc, char **argv) {
    return harness::run_main(base::program_arguments(argc, argv), runner::harness_main);
}
