#include "runner/cases.hpp"

#include "tests/relay_duel.hpp"
#include "tests/schedule.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace runner {

namespace {

// Written with the build platform's separator, as the harness's listing shows it.
constexpr std::string_view case_source_path =
    std::filesystem::path::preferred_separator == '\\' ? "tests\\relay_duel.cpp" : "tests/relay_duel.cpp";

constexpr std::string_view case_name = "stream_and_hook_check_deliver_exactly_once";

// Where the case function's name stands in its source module (line, first column, column just past it).
constexpr std::size_t case_line = relay_duel::case_definition_line;
constexpr std::size_t case_column = 6;

} // namespace

harness::Outcome invoke_case() {
    relay_duel::stream_and_hook_check_deliver_exactly_once();
    return harness::Outcome::success();
}

constexpr harness::CaseDescriptor delivery_case{
    .name = case_name,
    .ignore = false,
    .ignore_message = std::nullopt,
    .source_path = case_source_path,
    .start_line = case_line,
    .start_col = case_column,
    .end_line = case_line,
    .end_col = case_column + case_name.size(),
    .expected = harness::ExpectedOutcome::completes,
    .expected_message = {},
    .compile_fail = false,
    .no_run = false,
    .kind = harness::CaseKind::integration,
    .entry = invoke_case,
};

namespace {

// A schedule seed that holds no schedule is refused with the command line, before any run starts.
void check_schedule_seed(std::uint64_t seed) {
    static_cast<void>(relay_duel::schedule::decode(seed));
}

} // namespace

void harness_main(harness::ProgramArguments arguments) {
    static constexpr harness::CaseDescriptor cases[] = {delivery_case};
    harness::test_main(arguments, cases, check_schedule_seed);
}

} // namespace runner
