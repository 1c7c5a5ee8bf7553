#pragma once
// How often a repeated case fails: an upper bound on its failure rate from the runs seen.

#include <cstddef>
#include <string_view>

namespace harness {

// An upper bound at 95 % confidence on the probability that one run fails, and the rule that gave it.
struct FailureRateBound {
    double upper = 1;
    std::string_view method; // "Clopper-Pearson"
};

// The bound after `failed` failures in `runs` runs (runs > 0, failed <= runs): the exact one-sided binomial
// (Clopper-Pearson) upper limit, 1 - 0.05^(1/runs) when nothing failed. Never above 1.
FailureRateBound failure_rate_bound(std::size_t failed, std::size_t runs);

} // namespace harness
