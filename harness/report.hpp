#pragma once
// The run report in the four formats, written to standard output and, on request, to a log file.

#include "harness/failure_rate.hpp"
#include "harness/harness.hpp"
#include "harness/options.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

enum class Status { passed, failed, ignored };

// Named values in the order they were first set: a run's properties, the run's summary lines.
using Properties = std::vector<std::pair<std::string, std::string>>;

// How one case ended, as the report shows it.
struct CaseResult {
    const CaseDescriptor *descriptor = nullptr;
    std::string name; // the case's name; under --repeat followed by "#" and the iteration, counted from 1
    Status status = Status::passed;
    std::string output;  // held-back text, then the harness's notes; empty under --nocapture
    std::string failure; // one-line summary of a failure, for the machine-readable formats
    double seconds = 0;
    bool over_warning_time = false;
    bool not_run = false; // a build-only case: nothing was called
    // What the case recorded of this run (harness::property), in the order first recorded.
    Properties properties;
};

// Under --repeat: how often one case failed, and the bound on its failure rate.
struct FailureRate {
    std::string_view name; // the case's registered name
    std::size_t runs = 0;  // iterations that ran (passed or failed)
    std::size_t failed = 0;
    FailureRateBound bound;
};

struct Totals {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t filtered_out = 0;
    double seconds = 0;
    std::vector<FailureRate> failure_rates; // under --repeat, one per case with an iteration that ran
    Properties summaries; // harness::summarize's lines, by key
};

// Where report text goes: standard output (coloured when asked) and the log file (never coloured).
// Remembers a failed write instead of throwing, so the run can end with the right status.
class Sink {
  public:
    Sink(bool color, std::FILE *log) noexcept : color_(color), log_(log) {}
    enum class Tone { plain, good, bad, warn };
    void write(std::string_view text, Tone tone = Tone::plain);
    // Pushes buffered text out; false once any write to either destination has failed.
    bool flush();

  private:
    void put(std::FILE *file, std::string_view text);
    bool color_;
    std::FILE *log_;
    bool failed_ = false;
};

// Receives the run's events in order and renders them.
class Reporter {
  public:
    virtual ~Reporter() = default;
    virtual void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
    // Called just before a case starts, with the name the report gives this run of it; `serial` tells
    // whether its end follows before any other start.
    virtual void case_started(const CaseDescriptor &descriptor, std::string_view name, bool serial) = 0;
    virtual void case_finished(const CaseResult &result, bool serial) = 0;
    virtual void run_finished(std::span<const CaseResult> results, const Totals &totals) = 0;
};

std::unique_ptr<Reporter> make_reporter(const Options &options, Sink &sink, std::string_view suite_name);

// The listing of `cases` in the chosen format.
void write_listing(std::span<const CaseDescriptor *const> cases, const Options &options, Sink &sink);

// `text` as a JSON string literal; ill-formed UTF-8 is replaced so the document stays valid.
std::string json_string(std::string_view text);

// `text` as XML character data or an attribute value: markup characters, line breaks and tabs escaped, the
// control characters that XML 1.0 allows in no form and ill-formed UTF-8 replaced with U+FFFD, so the
// document stays well-formed.
std::string xml_escaped(std::string_view text);

} // namespace harness
