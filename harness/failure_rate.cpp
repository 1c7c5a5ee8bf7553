#include "harness/failure_rate.hpp"

#include <algorithm>
#include <cmath>

namespace harness {

namespace {

constexpr double confidence = 0.95;

// P(X <= failed) for X binomially distributed over `runs` trials of probability `p`, 0 < p < 1. The terms are
// formed in logarithms, each from the one before, so large run counts neither overflow nor lose the sum.
double binomial_cdf(std::size_t failed, std::size_t runs, double p) {
    const double n = static_cast<double>(runs);
    const double log_odds = std::log(p) - std::log1p(-p);
    double log_term = n * std::log1p(-p); // P(X = 0)
    double sum = std::exp(log_term);
    for (std::size_t k = 0; k < failed; ++k) {
        const double kk = static_cast<double>(k);
        log_term += std::log(n - kk) - std::log(kk + 1) + log_odds;
        sum += std::exp(log_term);
    }
    return sum;
}

} // namespace

FailureRateBound failure_rate_bound(std::size_t failed, std::size_t runs) {
    if (failed == 0) {
        // P(X = 0) = (1 - p)^runs falls to 5 % here; always below the rule of three's 3/runs.
        return {1 - std::pow(1 - confidence, 1 / static_cast<double>(runs)), "Clopper-Pearson"};
    }
    if (failed >= runs) {
        return {1.0, "Clopper-Pearson"};
    }
    // The upper limit is the p at which seeing `failed` or fewer failures becomes as unlikely as 5 %; the
    // probability falls as p grows, so bisection finds it.
    double low = static_cast<double>(failed) / static_cast<double>(runs);
    double high = 1.0;
    for (int step = 0; step < 100 && high - low > 1e-12; ++step) {
        const double middle = (low + high) / 2;
        (binomial_cdf(failed, runs, middle) > 1 - confidence ? low : high) = middle;
    }
    return {high, "Clopper-Pearson"};
}

} // namespace harness
