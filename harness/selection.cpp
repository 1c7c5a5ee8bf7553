/*
 * Turns the registered cases into the runs to make: filters them, sorts them by name, shuffles
 * them on request, and works out each repeated run from its index instead of storing it.
 * Selections and plans hold pointers to the caller's descriptors, which must outlive them.
 * Shuffling belongs between selecting and planning, since a seed permutes the sorted order and the
 * plan takes over its own list.
 */
#include "harness/selection.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>
#include <utility>

namespace harness {

namespace {

bool name_matches(std::string_view name, std::string_view filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// Fisher-Yates with our own index draw, so one seed gives one order on every standard library.
void shuffle_cases(std::vector<const CaseDescriptor *> &cases, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    // Each pass settles position i - 1; j may equal it, which leaves that case in place.
    for (std::size_t i = cases.size(); i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(generator() % i);
        std::swap(cases[i - 1], cases[j]);
    }
}

} // namespace

Selection select_cases(std::span<const CaseDescriptor> cases, const Options &options) {
    Selection selection;
    for (const CaseDescriptor &descriptor : cases) {
        const auto matches = [&](const std::string &filter) {
            return name_matches(descriptor.name, filter, options.exact);
        };
        const bool wanted = options.filters.empty() || std::ranges::any_of(options.filters, matches);
        const bool skipped = std::ranges::any_of(options.skip, matches);
        // Outside the `only` mode ignored cases stay selected, so the scheduler can report them as
        // ignored.
        const bool ignored_ok = options.ignored != IgnoredMode::only || descriptor.ignore;
        const bool kind_ok =
            !options.exclude_should_fail || descriptor.expected == ExpectedOutcome::completes;
        if (wanted && !skipped && ignored_ok && kind_ok) {
            selection.cases.push_back(&descriptor);
        } else {
            ++selection.filtered_out;
        }
    }
    // Stable, so cases with equal names keep their registration order and a seed stays repeatable.
    std::ranges::stable_sort(selection.cases, {}, &CaseDescriptor::name);
    return selection;
}

std::optional<std::uint64_t> shuffle_if_asked(Selection &selection, const Options &options) {
    if (!options.shuffle) {
        return std::nullopt;
    }
    const std::uint64_t seed = options.shuffle_seed.value_or(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    shuffle_cases(selection.cases, seed);
    return seed;
}

RunPlan::RunPlan(std::vector<const CaseDescriptor *> cases, const Options &options, std::uint64_t most)
    : cases_(std::move(cases)), repeat_(options.repeat) {
    const std::uint64_t each = repeat_.value_or(1);
    // Dividing avoids a product that could wrap: with 3 cases and a limit of 10, 10 / 3 = 3, so 4
    // repeats are refused. The empty check prevents division by zero.
    if (!cases_.empty() && each > most / cases_.size()) {
        throw UsageError("--repeat " + std::to_string(each) + " makes " +
                         (cases_.size() == 1 ? std::string("more runs")
                                             : std::to_string(cases_.size()) + " cases run more times") +
                         " than the " + std::to_string(most) +
                         " one program can report (each run's result is kept for the report at the end)");
    }
    size_ = cases_.size() * each;
}

Run RunPlan::operator[](std::uint64_t index) const {
    const std::uint64_t each = repeat_.value_or(1);
    // Iterations of one case are adjacent: with 3 repeats, index 4 is case 4 / 3 = 1, named "#2"
    // from 4 % 3 + 1.
    const CaseDescriptor *descriptor = cases_[static_cast<std::size_t>(index / each)];
    if (!repeat_) {
        return {descriptor, std::string(descriptor->name)};
    }
    return {descriptor, std::string(descriptor->name) + "#" + std::to_string(index % each + 1)};
}

} // namespace harness
