#include "harness/harness.hpp"

#include "harness/capture.hpp"
#include "harness/capture_backend.hpp"
#include "harness/options.hpp"
#include "harness/report.hpp"
#include "harness/scheduler.hpp"
#include "harness/selection.hpp"
#include "harness/totals.hpp"

#include "base/path.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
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

std::string suite_name(const std::string &program) {
    const std::string stem = base::utf8_of(base::path_from_utf8(program).stem());
    return stem.empty() ? "test" : stem;
}

struct FileCloser {
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

Options parse_command_line(const ProcessArguments &arguments) {
    try {
        return parse_options(arguments.args);
    } catch (const UsageError &error) {
        usage_error(error.what());
    }
}

void print_help(const std::string &program) {
    const std::string text = usage_text(program);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        end_process(exit_failure);
    }
}

std::unique_ptr<std::FILE, FileCloser> open_log(const Options &options) {
    std::unique_ptr<std::FILE, FileCloser> log;
    if (options.logfile) {
        try {
            log.reset(sys::open_for_writing(*options.logfile));
        } catch (const std::system_error &error) {
            usage_error(std::string("option '--logfile': ") + error.what());
        }
    }
    return log;
}

bool use_color(const Options &options) {
    const bool text_format = options.format == Format::pretty || options.format == Format::terse;
    return text_format && (options.color == ColorChoice::always ||
                           (options.color == ColorChoice::automatic && sys::stdout_is_terminal()));
}

// Pushes the report out and ends the process with 101 when writing it failed or a case failed. After an
// interrupt the process ends by it; after a time-out it ends at once, without waiting for the case threads
// left behind or running the exit handlers under them.
void finish_run(Sink &sink, const Totals &totals, bool stopped) {
    const bool written = sink.flush();
    if (!written) {
        std::fputs("error: writing the report failed\n", stderr);
    }
    const std::optional<sys::Interrupt> interrupt = noted_interrupt();
    if (interrupt) {
        sys::flush_streams();
        sys::end_by_interrupt(*interrupt);
    }
    if (stopped) {
        sys::flush_streams();
        std::_Exit(exit_failure);
    }
    if (!written || totals.failed > 0) {
        end_process(exit_failure);
    }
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
    const Options options = parse_command_line(arguments);
    if (options.help) {
        print_help(arguments.program);
        return;
    }
    const std::unique_ptr<std::FILE, FileCloser> log = open_log(options);
    Sink sink(use_color(options), log.get());

    Selection selection = select_cases(cases, options);
    if (options.list) {
        write_listing(selection.cases, options, sink);
        if (!sink.flush()) {
            std::fputs("error: writing the listing failed\n", stderr);
            end_process(exit_failure);
        }
        return;
    }

    const std::optional<std::uint64_t> seed = shuffle_if_asked(selection, options);
    const std::vector<Run> runs = plan_runs(selection.cases, options);
    // Both before the first thread: the watchdog is a fork of this process, and the signal mask that keeps
    // interrupts off the other threads is inherited by each thread from the one that starts it.
    platform::children::contain();
    sys::watch_interrupts(note_interrupt);
    const auto started = std::chrono::steady_clock::now();
    const std::unique_ptr<Reporter> reporter = make_reporter(options, sink, suite_name(arguments.program));
    reporter->run_started(runs.size(), seed);
    const Schedule schedule = run_all(runs, options, *reporter);
    Totals totals = count_results(schedule.results, selection.filtered_out, options);
    totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reporter->run_finished(schedule.results, totals);
    finish_run(sink, totals, schedule.stopped);
}

} // namespace harness
