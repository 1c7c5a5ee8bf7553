#pragma once
// Which registered cases run, in which order, and how often: the run plan.

#include "harness/harness.hpp"
#include "harness/options.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace harness {

// The cases the command line selects, in name order, and how many it left out.
struct Selection {
    std::vector<const CaseDescriptor *> cases;
    std::size_t filtered_out = 0;
};

// The cases that the filters, --skip, --exact, --ignored and --exclude-should-fail select, sorted by name.
Selection select_cases(std::span<const CaseDescriptor> cases, const Options &options);

// Shuffles the selection when asked, with --shuffle-seed or else a seed taken from the clock; returns the
// seed used. One seed gives one order on every platform and standard library.
std::optional<std::uint64_t> shuffle_if_asked(Selection &selection, const Options &options);

// One run of a selected case: the case, and the name the report gives this run.
struct Run {
    const CaseDescriptor *descriptor;
    std::string name;
};

// Every run in order: each case once, or under --repeat N times in a row, named "NAME#1" to "NAME#N". Each
// run is made when it is asked for, so neither memory nor start-up time grows with N.
class RunPlan {
  public:
    // Throws UsageError when the runs are more than `most` (the most a program can run and report), saying
    // so and why.
    RunPlan(std::vector<const CaseDescriptor *> cases, const Options &options, std::uint64_t most);

    std::uint64_t size() const noexcept { return size_; }
    // Run `index`, 0 to size() - 1.
    Run operator[](std::uint64_t index) const;

  private:
    std::vector<const CaseDescriptor *> cases_;
    std::optional<std::uint64_t> repeat_;
    std::uint64_t size_ = 0;
};

} // namespace harness
