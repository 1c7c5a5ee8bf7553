#pragma once
// The harness's command line: parsed into named fields, with the usage text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

enum class Format { pretty, terse, json, junit };
enum class ColorChoice { automatic, always, never };
enum class IgnoredMode { leave_out, only, include };

// Everything the command line can ask for.
struct Options {
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    bool list = false;
    IgnoredMode ignored = IgnoredMode::leave_out;
    std::optional<std::size_t> test_threads;
    std::optional<std::size_t> repeat; // each selected case this many times in a row
    bool nocapture = false;
    bool show_output = false;
    bool quiet = false;
    Format format = Format::pretty;
    ColorChoice color = ColorChoice::automatic;
    bool bench = false;
    std::optional<std::string> logfile;
    bool help = false;
    // Unlocked by -Z unstable-options.
    bool unstable = false;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    bool report_time = false;
    bool ensure_time = false;
    bool fail_fast = false;
    bool force_run_in_process = false;
    bool exclude_should_fail = false;
    // A run of a case that lasts longer ends the test program: the run fails as timed out, its child
    // processes are ended and its temporary folders removed, the report is written and the status is 101.
    std::optional<double> timeout_seconds;
    // Schedule exploration: the cases move the moments of their races from run to run (each run reports the
    // seed of its schedule), or replay the one schedule that schedule_seed holds.
    bool explore_schedules = false;
    std::optional<std::uint64_t> schedule_seed;
};

// `seconds` as the usage text and the reports write it, as given: "5", "0.25", "0.0001".
std::string seconds_text(double seconds);

// A command line the harness refuses; what() is one line naming the option at fault.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments that follow the program's path. Throws UsageError for an unknown option, a missing
// or bad value, an option given twice, options that exclude each other, or an experimental option without
// -Z unstable-options.
Options parse_options(std::span<const std::string> args);

// The usage text for `program`, ending in a line break.
std::string usage_text(std::string_view program);

} // namespace harness
