#pragma once
// The test program's registered cases and the harness main that hands them to the harness.

#include "harness/harness.hpp"

namespace runner {

// Runs the exactly-once delivery case; success when it returns, while its failures propagate to the harness.
harness::Outcome invoke_case();

// The registration record of the exactly-once delivery case, fixed at build time.
extern const harness::CaseDescriptor delivery_case;

// Hands the harness the program's arguments and the list of registered cases; returns when every selected
// case passed.
void harness_main(harness::ProgramArguments arguments);

} // namespace runner
