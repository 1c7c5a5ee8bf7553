/*
 * Counts the results by status in one pass and, when options.repeat is set, groups them by case in
 * a second pass for the failure rates.
 */
#include "harness/totals.hpp"

#include "harness/failure_rate.hpp"

#include <algorithm>
#include <vector>

namespace harness {

namespace {

// Per repeated case, in the order the cases ran: its failed iterations among those that ran, and the bound.
std::vector<FailureRate> failure_rates(std::span<const CaseResult> results) {
    std::vector<FailureRate> rates;
    for (const CaseResult &result : results) {
        if (result.status == Status::ignored) {
            continue;
        }
        // Runs are grouped by the descriptor's name, which the repeats of a case share. One pass
        // and one failure of a case give runs 2 and failed 1; a case with only ignored results
        // gets no entry.
        auto rate = std::ranges::find(rates, result.descriptor->name, &FailureRate::name);
        if (rate == rates.end()) {
            rate = rates.insert(
                rates.end(),
                FailureRate{.name = result.descriptor->name, .runs = 0, .failed = 0, .bound = {}});
        }
        ++rate->runs;
        rate->failed += result.status == Status::failed ? 1 : 0;
    }
    // The bound needs the final counts, so it waits until every result is in.
    for (FailureRate &rate : rates) {
        rate.bound = failure_rate_bound(rate.failed, rate.runs);
    }
    return rates;
}

} // namespace

Totals count_results(std::span<const CaseResult> results, std::size_t filtered_out, const Options &options) {
    Totals totals;
    totals.filtered_out = filtered_out;
    for (const CaseResult &result : results) {
        totals.passed += result.status == Status::passed ? 1 : 0;
        totals.failed += result.status == Status::failed ? 1 : 0;
        totals.ignored += result.status == Status::ignored ? 1 : 0;
    }
    if (options.repeat) {
        totals.failure_rates = failure_rates(results);
    }
    return totals;
}

} // namespace harness
