#pragma once
// The case threads: each planned run on a thread of its own, its output held back, its end awaited against
// --timeout and interrupts.

#include "harness/options.hpp"
#include "harness/os_services.hpp"
#include "harness/report.hpp"
#include "harness/selection.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// What the runs came to.
struct Schedule {
    std::vector<CaseResult> results; // in the order the runs ended
    bool stopped = false;            // a time-out or an interrupt ended the runs early
};

// How long after --timeout's limit the program may take to end the run and write its report; past it the
// program ends at once with status 101, whatever it was doing.
inline constexpr std::chrono::seconds report_allowance{2};

// Runs the planned runs, at most as many at a time as the options allow, and hands each result to the
// reporter as it ends. A run that outlasts --timeout, or an interrupt, ends the whole run: what runs is
// failed, its child processes ended and its temporary folders removed, and no further run starts.
Schedule run_all(const RunPlan &runs, const Options &options, Reporter &reporter);

// The most runs one program can make: every run's result is kept for the report written at the end.
std::uint64_t most_runs() noexcept;

// Takes note of an interrupt for the runs in progress: the callback to hand sys::watch_interrupts. A second
// one ends the processes and removes the temporary folders at once, as the program is about to end.
void note_interrupt(sys::Interrupt interrupt);

// The lines that harness::summarize set, in the order their keys were first set.
Properties run_summaries();

// Makes harness::exploration() answer as `options` ask; `drawn` is the seed to explore with when the options
// give none.
void set_exploration(const Options &options, std::uint64_t drawn);

// The interrupt that came, if one did.
std::optional<sys::Interrupt> noted_interrupt();

} // namespace harness
