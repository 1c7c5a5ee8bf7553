#pragma once
// A small test harness: registration records, selection by name, one thread per case, capture of the
// process's own output while a case runs, a report, and exit status 0 or 101.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace harness {

// Process exit statuses.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 101;

// Result of running a case's entry.
class Outcome {
  public:
    static Outcome success() { return Outcome{}; }
    static Outcome failure(std::string message) { return Outcome{std::move(message)}; }
    bool passed() const noexcept { return !message_.has_value(); }
    const std::string &message() const { return *message_; }

  private:
    Outcome() = default;
    explicit Outcome(std::string message) : message_(std::move(message)) {}
    std::optional<std::string> message_;
};

enum class ExpectedOutcome { completes, fails, fails_with_message };
enum class CaseKind { unit, integration, doc, unknown };

// Registration record of one case.
struct CaseDescriptor {
    std::string_view name;
    bool ignore = false;
    std::optional<std::string_view> ignore_message;
    std::string_view source_path; // relative to the project root, build platform's separator
    std::size_t start_line = 0;
    std::size_t start_col = 0;
    std::size_t end_line = 0;
    std::size_t end_col = 0;
    ExpectedOutcome expected = ExpectedOutcome::completes;
    std::string_view expected_message; // the text a failure must contain, for fails_with_message
    bool compile_fail = false;
    bool no_run = false;
    CaseKind kind = CaseKind::unknown;
    Outcome (*entry)() = nullptr;
};

// The failure of a case: its message and where it was raised. Thrown by fail() and check_eq(); the
// harness catches it on the case's thread.
class CaseFailure : public std::runtime_error {
  public:
    CaseFailure(const std::string &message, std::source_location location)
        : std::runtime_error(message), location_(location) {}
    const std::source_location &location() const noexcept { return location_; }

  private:
    std::source_location location_;
};

// Fails the running case with `message`, at the caller's position.
[[noreturn]] void fail(std::string_view message,
                       std::source_location location = std::source_location::current());

// Names the step that the running case is in ("sending the message"), for the report of a run that times out
// or is interrupted. Call it from the case's own thread; elsewhere it does nothing.
void step(std::string_view what);

// Names what the report of a run that times out or is interrupted adds after "timed out after SECS s in
// step: ...": `describe` is called by the harness's own thread once the run's processes have been ended, so
// it must touch only what it shares ownership of. Replaces what the case named before.
void on_stop_describe(std::function<std::string()> describe);

// Schedule exploration, as the command line asked for it: the case moves the moments of its races from run
// to run (explore: drawn from `seed`, one seed for the whole program), or gives every run the schedule that
// `seed` holds (replay: a seed that a run reported). Nothing when neither was asked for.
struct Exploration {
    enum class Mode { explore, replay };
    Mode mode = Mode::explore;
    std::uint64_t seed = 0;
};
std::optional<Exploration> exploration();

// Records a property of the running case's run, which the report shows with the run's result: the pretty
// console after the result word, JSON as "properties", JUnit as "name: value" lines that open the test case's
// <system-out> (the common JUnit schema allows no properties there). A name recorded again takes the new
// value. Call it from the case's own thread; elsewhere it does nothing.
void property(std::string_view name, std::string_view value);

// Sets the line that the report of the whole run shows under `key`, replacing what was set under it before:
// the console shows it before the result line, JSON as "summaries" of the suite's last event, JUnit as a
// <property> of the test suite. Callable from any thread.
void summarize(std::string_view key, std::string_view line);

namespace detail {
template <class T> std::string show(const T &value) {
    if constexpr (std::is_convertible_v<const T &, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}
[[noreturn]] void fail_equality(std::string_view message, const std::string &left, const std::string &right,
                                std::source_location location);
} // namespace detail

// Fails the running case unless `left == right`; the report shows `message` and both values.
template <class L, class R>
void check_eq(const L &left, const R &right, std::string_view message = {},
              std::source_location location = std::source_location::current()) {
    if (!(left == right)) {
        detail::fail_equality(message, detail::show(left), detail::show(right), location);
    }
}

// The program's arguments as base::program_arguments gives them: UTF-8 on every platform, the program's own
// name first.
using ProgramArguments = std::span<const std::string>;

// The runtime start-up: prepares the process, then runs `harness_main` with `arguments` inside a failure
// barrier. Returns the process's exit status: 0 when `harness_main` returns, 101 when anything escapes.
int run_main(ProgramArguments arguments, void (*harness_main)(ProgramArguments arguments));

// Checks a schedule seed given on the command line against the schedules the program's cases can replay:
// throws std::invalid_argument, saying why, for one that holds none.
using ScheduleSeedCheck = void (*)(std::uint64_t seed);

// The harness's entry: parses `arguments`, selects and runs the cases, reports. Returns when every selected
// case passed; ends the process with status 101 when one failed or the command line is bad, a schedule seed
// that `check_schedule_seed` refuses included.
void test_main(ProgramArguments arguments, std::span<const CaseDescriptor> cases,
               ScheduleSeedCheck check_schedule_seed = nullptr);

} // namespace harness
