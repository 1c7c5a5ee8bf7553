// Process entry of the test program: the harness takes over from here.

#include "harness/harness.hpp"
#include "runner/cases.hpp"

int main(int argc, char **argv) { return harness::run_main(argc, argv, runner::harness_main); }
