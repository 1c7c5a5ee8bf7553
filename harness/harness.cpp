#include "harness/harness.hpp"

#include "harness/capture.hpp"
#include "harness/options.hpp"
#include "harness/report.hpp"

#include "base/path.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace harness {

namespace {

struct ProcessArguments {
    std::string program = "test";
    std::vector<std::string> args;
};

ProcessArguments &process_arguments() {
    static ProcessArguments arguments;
    return arguments;
}

// Source positions read relative to the project root, so reports match across checkouts; the separator is
// the build platform's.
std::string shown_source_path(std::string_view file) {
    const std::string_view root = HARNESS_PROJECT_ROOT;
    if (file.size() > root.size() + 1 && file.starts_with(root) &&
        (file[root.size()] == '/' || file[root.size()] == '\\')) {
        std::string relative(file.substr(root.size() + 1));
        for (char &c : relative) {
            if (c == '/' || c == '\\') {
                c = static_cast<char>(std::filesystem::path::preferred_separator);
            }
        }
        return relative;
    }
    return std::string(file);
}

std::string position_text(const std::source_location &location) {
    return shown_source_path(location.file_name()) + ":" + std::to_string(location.line()) + ":" +
           std::to_string(location.column());
}

[[noreturn]] void end_process(int status) {
    try {
        std::cout.flush();
        std::cerr.flush();
    } catch (...) {
        // The status already tells the caller what went wrong.
    }
    std::fflush(nullptr);
    std::exit(status);
}

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "error: %s\nTry '%s --help' for more information.\n", message.c_str(),
                 process_arguments().program.c_str());
    end_process(exit_failure);
}

// What the case's own thread saw.
struct RawOutcome {
    bool failed = false;
    std::string message;
    double seconds = 0;
};

// Writes the failure to standard error, where capture holds it back with the rest of the case's output.
void announce_failure(std::string_view name, std::string_view where, std::string_view message) noexcept {
    try {
        // Whatever the case wrote to the buffered standard output goes first, so the text keeps its order.
        std::cout.flush();
        std::fflush(stdout);
        const std::string text = "thread '" + std::string(name) + "' failed" +
                                 (where.empty() ? std::string() : " at " + std::string(where)) + ":\n" +
                                 std::string(message) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // Out of memory while describing a failure: the case is still recorded as failed.
    }
}

RawOutcome call_case(const CaseDescriptor &descriptor) noexcept {
    sys::name_current_thread(descriptor.name);
    RawOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    try {
        if (descriptor.entry == nullptr) {
            throw std::logic_error("the case has no entry to call");
        }
        const Outcome returned = descriptor.entry();
        if (!returned.passed()) {
            outcome = {true, returned.message(), 0};
            announce_failure(descriptor.name, {}, returned.message());
        }
    } catch (const CaseFailure &failure) {
        outcome = {true, failure.what(), 0};
        announce_failure(descriptor.name, position_text(failure.location()), failure.what());
    } catch (const std::exception &error) {
        outcome = {true, error.what(), 0};
        announce_failure(descriptor.name, {}, std::string("uncaught exception: ") + error.what());
    } catch (...) {
        outcome = {true, "uncaught exception of an unknown type", 0};
        announce_failure(descriptor.name, {}, outcome.message);
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

struct TimeLimits {
    double warn;
    double critical;
};

// libtest's defaults: unit cases are expected to be ten times faster than the others.
std::optional<TimeLimits> time_limits(CaseKind kind) {
    switch (kind) {
    case CaseKind::unit: return TimeLimits{0.05, 0.1};
    case CaseKind::integration:
    case CaseKind::doc: return TimeLimits{0.5, 1.0};
    case CaseKind::unknown: break;
    }
    return std::nullopt;
}

void append_note(CaseResult &result, const std::string &note) {
    if (!result.output.empty() && result.output.back() != '\n') {
        result.output += '\n';
    }
    result.output += note + "\n";
}

CaseResult settle(const CaseDescriptor &descriptor, RawOutcome raw, std::string held_back, const Options &options) {
    CaseResult result;
    result.descriptor = &descriptor;
    result.seconds = raw.seconds;
    result.output = std::move(held_back);
    const auto set_failed = [&](std::string summary, std::string note) {
        result.status = Status::failed;
        result.failure = std::move(summary);
        if (!note.empty()) {
            append_note(result, note);
        }
    };

    switch (descriptor.expected) {
    case ExpectedOutcome::completes:
        if (raw.failed) {
            set_failed(raw.message, {});
        }
        break;
    case ExpectedOutcome::fails:
    case ExpectedOutcome::fails_with_message:
        if (!raw.failed) {
            set_failed("the case did not fail as expected", "note: the case did not fail as expected");
        } else if (descriptor.expected == ExpectedOutcome::fails_with_message &&
                   raw.message.find(descriptor.expected_message) == std::string::npos) {
            set_failed("the failure message did not contain the expected text",
                       "note: the failure message did not contain the expected text\n"
                       "  failure message: " + json_string(raw.message) +
                           "\n    expected text: " + json_string(descriptor.expected_message));
        }
        break;
    }

    if (const auto limits = time_limits(descriptor.kind); limits && options.report_time) {
        result.over_warning_time = raw.seconds >= limits->warn;
        if (options.ensure_time && result.status == Status::passed && raw.seconds >= limits->critical) {
            std::string note = "note: the case overran its critical time limit of " +
                               std::to_string(limits->critical).substr(0, 5) + "s";
            set_failed("time limit exceeded", note);
        }
    }
    return result;
}

struct Selection {
    std::vector<const CaseDescriptor *> cases;
    std::size_t filtered_out = 0;
};

bool name_matches(std::string_view name, std::string_view filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

Selection select_cases(std::span<const CaseDescriptor> cases, const Options &options) {
    Selection selection;
    for (const CaseDescriptor &descriptor : cases) {
        const auto matches = [&](const std::string &filter) { return name_matches(descriptor.name, filter, options.exact); };
        const bool wanted = options.filters.empty() || std::ranges::any_of(options.filters, matches);
        const bool skipped = std::ranges::any_of(options.skip, matches);
        const bool ignored_ok = options.ignored != IgnoredMode::only || descriptor.ignore;
        const bool kind_ok = !options.exclude_should_fail || descriptor.expected == ExpectedOutcome::completes;
        if (wanted && !skipped && ignored_ok && kind_ok) {
            selection.cases.push_back(&descriptor);
        } else {
            ++selection.filtered_out;
        }
    }
    std::ranges::stable_sort(selection.cases, {}, &CaseDescriptor::name);
    return selection;
}

// Fisher-Yates with our own index draw, so one seed gives one order on every standard library.
void shuffle_cases(std::vector<const CaseDescriptor *> &cases, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    for (std::size_t i = cases.size(); i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(generator() % i);
        std::swap(cases[i - 1], cases[j]);
    }
}

std::string suite_name(const std::string &program) {
    const std::string stem = base::utf8_of(base::path_from_utf8(program).stem());
    return stem.empty() ? "test" : stem;
}

struct FileCloser {
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

// Runs the selected cases and reports each as it ends; returns every result in the order they ended.
std::vector<CaseResult> run_cases(const Selection &selection, const Options &options, Reporter &reporter) {
    const std::size_t count = selection.cases.size();
    std::size_t threads = options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency()));
    // Capture redirects the process's descriptors 1 and 2, which every thread shares: two cases running at
    // once would mix their output. With capture on, cases run one at a time whatever --test-threads says.
    const bool capture = !options.nocapture;
    if (capture) {
        threads = 1;
    }
    const bool serial = threads == 1;

    std::vector<CaseResult> results;
    std::vector<RawOutcome> outcomes(count);
    std::vector<std::thread> workers(count);
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::size_t> finished;
    std::size_t next = 0;
    std::size_t running = 0;
    bool stop_starting = false;

    const auto record = [&](CaseResult result) {
        if (result.status == Status::failed && options.fail_fast) {
            stop_starting = true;
        }
        reporter.case_finished(result, serial);
        results.push_back(std::move(result));
    };

    while ((next < count && !stop_starting) || running > 0) {
        while (next < count && !stop_starting && running < threads) {
            const std::size_t index = next++;
            const CaseDescriptor &descriptor = *selection.cases[index];
            // Under --bench only benchmarks run, and this harness registers cases only.
            const bool ignored = options.bench || (descriptor.ignore && options.ignored == IgnoredMode::leave_out);
            if (ignored || descriptor.no_run || descriptor.compile_fail) {
                CaseResult result;
                result.descriptor = &descriptor;
                // A build-only case was built with this program; compile-fail checks cannot be run here.
                result.status = ignored || descriptor.compile_fail ? Status::ignored : Status::passed;
                result.not_run = true;
                reporter.case_started(descriptor, serial);
                record(std::move(result));
                continue;
            }

            reporter.case_started(descriptor, serial);
            if (serial) {
                std::string held_back;
                RawOutcome raw;
                try {
                    std::optional<sys::OutputCapture> guard;
                    if (capture) {
                        guard = sys::OutputCapture::start();
                    }
                    std::thread worker([&] { raw = call_case(descriptor); });
                    // The harness never stops a running case: it waits for the case's thread to end.
                    worker.join();
                    if (guard) {
                        held_back = guard->finish();
                    }
                } catch (const std::system_error &error) {
                    raw = {true, std::string("the harness could not run the case: ") + error.what(), 0};
                    held_back += "error: " + raw.message + "\n";
                }
                record(settle(descriptor, std::move(raw), std::move(held_back), options));
                continue;
            }

            try {
                workers[index] = std::thread([&, index] {
                    outcomes[index] = call_case(*selection.cases[index]);
                    const std::lock_guard lock(mutex);
                    finished.push_back(index);
                    ended.notify_one();
                });
                ++running;
            } catch (const std::system_error &error) {
                RawOutcome raw{true, std::string("the harness could not start the case's thread: ") + error.what(), 0};
                record(settle(descriptor, raw, "error: " + raw.message + "\n", options));
            }
        }
        if (running == 0) {
            continue;
        }
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return !finished.empty(); });
            index = finished.front();
            finished.erase(finished.begin());
        }
        workers[index].join();
        --running;
        record(settle(*selection.cases[index], std::move(outcomes[index]), {}, options));
    }
    return results;
}

} // namespace

void fail(std::string_view message, std::source_location location) {
    throw CaseFailure(std::string(message), location);
}

namespace detail {
void fail_equality(std::string_view message, const std::string &left, const std::string &right,
                   std::source_location location) {
    std::string text = "assertion `left == right` failed";
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    text += "\n  left: " + left + "\n right: " + right;
    throw CaseFailure(text, location);
}
} // namespace detail

int run_main(int argc, char **argv, void (*harness_main)()) {
    try {
        ProcessArguments &arguments = process_arguments();
        arguments.args.clear();
        if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
            arguments.program = argv[0];
        }
        for (int i = 1; i < argc; ++i) {
            arguments.args.emplace_back(argv[i]);
        }
        sys::prepare_process();
        harness_main();
        return exit_success;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "error: %s\n", error.what());
    } catch (...) {
        std::fputs("error: the test program's main ended with an exception of an unknown type\n", stderr);
    }
    return exit_failure;
}

void test_main(std::span<const CaseDescriptor> cases) {
    const ProcessArguments &arguments = process_arguments();
    Options options;
    try {
        options = parse_options(arguments.args);
    } catch (const UsageError &error) {
        usage_error(error.what());
    }

    if (options.help) {
        const std::string text = usage_text(arguments.program);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            end_process(exit_failure);
        }
        return;
    }

    std::unique_ptr<std::FILE, FileCloser> log;
    if (options.logfile) {
        try {
            log.reset(sys::open_for_writing(*options.logfile));
        } catch (const std::system_error &error) {
            usage_error(std::string("option '--logfile': ") + error.what());
        }
    }
    const bool text_format = options.format == Format::pretty || options.format == Format::terse;
    const bool color = text_format && (options.color == ColorChoice::always ||
                                       (options.color == ColorChoice::automatic && sys::stdout_is_terminal()));
    Sink sink(color, log.get());

    Selection selection = select_cases(cases, options);
    if (options.list) {
        write_listing(selection.cases, options, sink);
        if (!sink.flush()) {
            std::fputs("error: writing the listing failed\n", stderr);
            end_process(exit_failure);
        }
        return;
    }

    std::optional<std::uint64_t> seed;
    if (options.shuffle) {
        seed = options.shuffle_seed.value_or(static_cast<std::uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count()));
        shuffle_cases(selection.cases, *seed);
    }

    const auto started = std::chrono::steady_clock::now();
    const std::unique_ptr<Reporter> reporter = make_reporter(options, sink, suite_name(arguments.program));
    reporter->run_started(selection.cases.size(), seed);
    const std::vector<CaseResult> results = run_cases(selection, options, *reporter);

    Totals totals;
    totals.filtered_out = selection.filtered_out;
    for (const CaseResult &result : results) {
        totals.passed += result.status == Status::passed ? 1 : 0;
        totals.failed += result.status == Status::failed ? 1 : 0;
        totals.ignored += result.status == Status::ignored ? 1 : 0;
    }
    totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reporter->run_finished(results, totals);

    if (!sink.flush()) {
        std::fputs("error: writing the report failed\n", stderr);
        end_process(exit_failure);
    }
    if (totals.failed > 0) {
        end_process(exit_failure);
    }
}

} // namespace harness
