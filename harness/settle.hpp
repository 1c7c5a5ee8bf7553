#pragma once
// How a run of a case is judged: what its thread saw against what the case expects, and its time limits.

#include "harness/harness.hpp"
#include "harness/options.hpp"
#include "harness/report.hpp"

#include <string>

namespace harness {

// What the case's own thread saw.
struct RawOutcome {
    bool failed = false;
    std::string message;
    double seconds = 0;
};

// Adds a note of the harness's own on a line of its own after the run's output.
void append_note(CaseResult &result, const std::string &note);

// The result of a run of `descriptor`: failed when it failed unexpectedly, did not fail as expected, or
// (under --ensure-time) overran its critical time limit; under --report-time marked when it took longer
// than its warning time.
// The held-back output becomes the result's output, the harness's notes after it.
CaseResult settle(const CaseDescriptor &descriptor, RawOutcome raw, std::string held_back,
                  const Options &options);

} // namespace harness
