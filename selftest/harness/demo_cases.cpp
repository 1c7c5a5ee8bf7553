// A test program built on the harness, with one case for each way a case can end, and cases for corners
// (a hang, an overrun, odd bytes) in lists of their own that variables select. When HARNESS_DEMO_TRACE
// names a file, every case that runs appends its name to it, so tests can tell which cases ran.

#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "harness/harness.hpp"
#include "harness/os_services.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

void trace(std::string_view name) {
    static std::mutex mutex;
    if (const std::optional<std::string> path = base::environment_variable("HARNESS_DEMO_TRACE")) {
        const std::lock_guard lock(mutex);
        std::ofstream(base::api_path(base::path_from_utf8(*path)), std::ios::app | std::ios::binary)
            << name << '\n';
    }
}

harness::Outcome passes_quietly_with_output() {
    trace("passes_quietly_with_output");
    std::cout << "demo: stdout of a passing case" << std::endl;
    std::fprintf(stderr, "demo: stderr of a passing case\n");
    return harness::Outcome::success();
}

harness::Outcome check_eq_fails() {
    trace("check_eq_fails");
    std::thread([] { std::printf("demo: second thread of a failing case\n"); }).join();
    std::cout << "demo: before the check\n";
    harness::check_eq(3, 0, "three is not zero");
    return harness::Outcome::success();
}

harness::Outcome ignored_for_a_reason() {
    trace("ignored_for_a_reason");
    return harness::Outcome::success();
}

harness::Outcome second_thread_output_held_back() {
    trace("second_thread_output_held_back");
    std::thread([] {
        std::cout << "demo: second thread of a passing case" << std::endl;
        std::fputs("demo: second thread's stderr\n", stderr);
    }).join();
    return harness::Outcome::success();
}

harness::Outcome expected_failure_happens() {
    trace("expected_failure_happens");
    harness::fail("boom expected here");
}

harness::Outcome expected_failure_wrong_text() {
    trace("expected_failure_wrong_text");
    harness::fail("boom with other words");
}

harness::Outcome throws_runtime_error() {
    trace("throws_runtime_error");
    throw std::runtime_error("demo runtime error");
}

harness::Outcome names_its_thread_long_enough() {
    trace("names_its_thread_long_enough");
    std::cout << "thread name: " << harness::sys::current_thread_name() << std::endl;
    return harness::Outcome::success();
}

// Run alone, under HARNESS_DEMO_HANG: a case that never ends, for the time limit and interrupts. Its trace
// line comes once it has named its step and printed its line, so a test may interrupt it from then on.
harness::Outcome hangs_in_a_step() {
    std::cout << "demo: before the hang" << std::endl;
    harness::step("waiting for what never comes");
    trace("hangs_in_a_step");
    std::promise<void>().get_future().wait();
    return harness::Outcome::success();
}

// Run alone, under HARNESS_DEMO_HANG_DESCRIBE: a case that never ends and whose description of its stop never
// ends either, for the allowance that bounds the report's making after the time limit.
harness::Outcome hangs_and_so_does_its_description() {
    harness::on_stop_describe([] {
        std::promise<void>().get_future().wait();
        return std::string();
    });
    harness::step("waiting for what never comes");
    trace("hangs_and_so_does_its_description");
    std::promise<void>().get_future().wait();
    return harness::Outcome::success();
}

// Run under HARNESS_DEMO_EDGES: a unit case that takes longer than a unit case's critical time limit, 0.1 s.
// The wait is the behaviour under test, not a wait for something else to happen.
harness::Outcome overruns_its_time_limit() {
    trace("overruns_its_time_limit");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return harness::Outcome::success();
}

// Run under HARNESS_DEMO_EDGES: output and a failure message with control bytes, markup and ill-formed UTF-8,
// which every report format must carry in a valid document.
constexpr std::string_view odd_output = "out \x01\x1b[0m\t<tag> & \xC3\x28 \xFF caf\xC3\xA9\n";
constexpr std::string_view odd_message = "odd \x02 \"quoted\" \xED\xA0\x80 end";

harness::Outcome fails_with_odd_bytes() {
    trace("fails_with_odd_bytes");
    std::fwrite(odd_output.data(), 1, odd_output.size(), stdout);
    harness::fail(odd_message);
}

// Run under HARNESS_DEMO_EDGES: 8 MiB of output and a failure message of 1 MiB, far more than a report
// holds of either; each begins and ends with a mark of its own (the failure message follows the output).
harness::Outcome floods_and_fails_at_length() {
    trace("floods_and_fails_at_length");
    std::fputs("OUT-START\n", stdout);
    const std::string line(1023, 'o');
    for (int i = 0; i < 8 * 1024; ++i) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::fputs("OUT-END\n", stdout);
    harness::fail("MSG-START " + std::string(1 << 20, 'm') + " MSG-END");
}

constexpr std::string_view source = "selftest/harness/demo_cases.cpp";

constexpr harness::CaseDescriptor demo_case(std::string_view name, harness::Outcome (*entry)()) {
    harness::CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.source_path = source;
    descriptor.start_line = 1;
    descriptor.start_col = 1;
    descriptor.end_line = 1;
    descriptor.end_col = 1 + name.size();
    descriptor.kind = harness::CaseKind::unit;
    descriptor.entry = entry;
    return descriptor;
}

constexpr harness::CaseDescriptor expecting_failure(harness::CaseDescriptor descriptor,
                                                    std::string_view text) {
    descriptor.expected = harness::ExpectedOutcome::fails_with_message;
    descriptor.expected_message = text;
    return descriptor;
}

constexpr harness::CaseDescriptor ignored(harness::CaseDescriptor descriptor, std::string_view reason) {
    descriptor.ignore = true;
    descriptor.ignore_message = reason;
    return descriptor;
}

// Deliberately not in name order: the harness sorts.
constexpr harness::CaseDescriptor cases[] = {
    demo_case("passes_quietly_with_output", passes_quietly_with_output),
    demo_case("check_eq_fails", check_eq_fails),
    ignored(demo_case("ignored_for_a_reason", ignored_for_a_reason), "needs a network"),
    demo_case("second_thread_output_held_back", second_thread_output_held_back),
    expecting_failure(demo_case("expected_failure_happens", expected_failure_happens), "boom expected"),
    expecting_failure(demo_case("expected_failure_wrong_text", expected_failure_wrong_text), "boom expected"),
    demo_case("throws_runtime_error", throws_runtime_error),
    demo_case("names_its_thread_long_enough", names_its_thread_long_enough),
};

constexpr harness::CaseDescriptor hanging_cases[] = {demo_case("hangs_in_a_step", hangs_in_a_step)};
constexpr harness::CaseDescriptor hanging_description_cases[] = {
    demo_case("hangs_and_so_does_its_description", hangs_and_so_does_its_description)};

constexpr harness::CaseDescriptor edge_cases[] = {
    demo_case("overruns_its_time_limit", overruns_its_time_limit),
    demo_case("fails_with_odd_bytes", fails_with_odd_bytes),
    demo_case("floods_and_fails_at_length", floods_and_fails_at_length),
};

void harness_main(harness::ProgramArguments arguments) {
    if (base::environment_variable("HARNESS_DEMO_THROW")) {
        throw std::runtime_error("thrown from the harness main");
    }
    if (base::environment_variable("HARNESS_DEMO_HANG")) {
        harness::test_main(arguments, hanging_cases);
        return;
    }
    if (base::environment_variable("HARNESS_DEMO_HANG_DESCRIBE")) {
        harness::test_main(arguments, hanging_description_cases);
        return;
    }
    if (base::environment_variable("HARNESS_DEMO_EDGES")) {
        harness::test_main(arguments, edge_cases);
        return;
    }
    harness::test_main(arguments, cases);
}

} // namespace

int main(int argc, char **argv) {
    return harness::run_main(base::program_arguments(argc, argv), harness_main);
}
