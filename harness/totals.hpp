#pragma once
// The run's totals, and under --repeat each case's failure rate.

#include "harness/options.hpp"
#include "harness/report.hpp"

#include <cstddef>
#include <span>

namespace harness {

// Counts the results by status; `filtered_out` is how many cases the selection left out. Under --repeat
// the totals also bound each case's failure rate, in the order the cases ran. The time is left to the
// caller.
Totals count_results(std::span<const CaseResult> results, std::size_t filtered_out, const Options &options);

} // namespace harness
