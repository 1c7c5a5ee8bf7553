#pragma once
// How a run of a case is judged: what its thread saw against what the case expects, and its time limits.

#include "harness/harness.hpp"
#include "harness/options.hpp"
#include "harness/report.hpp"

#include <cstddef>
#include <string>

namespace harness {

// What the case's own thread saw.
struct RawOutcome {
    bool failed = false;
    std::string message;
    double seconds = 0;
};

// How much of a case's failure message a result holds: the first and the last bytes.
inline constexpr std::size_t message_head_size = 8 * 1024;
inline constexpr std::size_t message_tail_size = 24 * 1024;

// Adds a note of the harness's own on a line of its own after the run's output.
void append_note(CaseResult &result, const std::string &note);

// The result of a run of `descriptor`: failed when it failed unexpectedly, did not fail as expected, or
// (under --ensure-time) overran its critical time limit; under --report-time marked when it took longer
// than its warning time.
// The held-back output becomes the result's output, the harness's notes after it. A failure message that is
// longer than message_head_size and message_tail_size together is cut between them.
CaseResult settle(const CaseDescriptor &descriptor, RawOutcome raw, std::string held_back,
                  const Options &options);

} // namespace harness
