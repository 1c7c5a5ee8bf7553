#include "harness/harness.hpp"

#include "harness/options.hpp"
#include "harness/os_services.hpp"
#include "harness/report.hpp"
#include "harness/scheduler.hpp"
#include "harness/selection.hpp"
#include "harness/totals.hpp"

#include "base/path.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace harness {

namespace {

// The program's name as the usage text and the report show it, and the arguments after it.
struct CommandLine {
    std::string program = "test";
    std::span<const std::string> args;
};

CommandLine split_program(ProgramArguments arguments) {
    if (arguments.empty()) {
        return {};
    }
    return {arguments.front(), arguments.subspan(1)};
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

[[noreturn]] void usage_error(const std::string &message, const std::string &program) {
    std::fprintf(stderr, "error: %s\nTry '%s --help' for more information.\n", message.c_str(),
                 program.c_str());
    end_process(exit_failure);
}

std::string suite_name(const std::string &program) {
    const std::string stem = base::utf8_of(base::path_from_utf8(program).stem());
    return stem.empty() ? "test" : stem;
}

struct FileCloser {
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

Options parse_command_line(const CommandLine &command_line) {
    try {
        return parse_options(command_line.args);
    } catch (const UsageError &error) {
        usage_error(error.what(), command_line.program);
    }
}

RunPlan make_plan(std::vector<const CaseDescriptor *> cases, const Options &options,
                  const std::string &program) {
    try {
        return RunPlan(std::move(cases), options, most_runs());
    } catch (const UsageError &error) {
        usage_error(error.what(), program);
    }
}

void print_help(const std::string &program) {
    const std::string text = usage_text(program);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        end_process(exit_failure);
    }
}

std::unique_ptr<std::FILE, FileCloser> open_log(const Options &options, const std::string &program) {
    std::unique_ptr<std::FILE, FileCloser> log;
    if (options.logfile) {
        try {
            log.reset(sys::open_for_writing(*options.logfile));
        } catch (const std::system_error &error) {
            usage_error(std::string("option '--logfile': ") + error.what(), program);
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
        // A second interrupt may be ending the processes and removing the folders on its own thread right
        // now: this waits for that, and takes what it has not reached, so that the program does not end
        // half-way through it.
        platform::children::end_running();
        platform::TempDir::remove_all_remaining();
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

int run_main(ProgramArguments arguments, void (*harness_main)(ProgramArguments arguments)) {
    try {
        sys::prepare_process();
        harness_main(arguments);
        return exit_success;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "error: %s\n", error.what());
    } catch (...) {
        std::fputs("error: the test program's main ended with an exception of an unknown type\n", stderr);
    }
    return exit_failure;
}

void test_main(ProgramArguments arguments, std::span<const CaseDescriptor> cases,
               ScheduleSeedCheck check_schedule_seed) {
    const CommandLine command_line = split_program(arguments);
    const Options options = parse_command_line(command_line);
    if (options.schedule_seed && check_schedule_seed != nullptr) {
        try {
            check_schedule_seed(*options.schedule_seed);
        } catch (const std::invalid_argument &error) {
            usage_error(std::string("option '--schedule-seed': ") + error.what(), command_line.program);
        }
    }
    if (options.help) {
        print_help(command_line.program);
        return;
    }
    const std::unique_ptr<std::FILE, FileCloser> log = open_log(options, command_line.program);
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
    const RunPlan runs = make_plan(std::move(selection.cases), options, command_line.program);
    set_exploration(options, static_cast<std::uint64_t>(
                                 std::chrono::system_clock::now().time_since_epoch().count()));
    // Both before the first thread: the watchdog is a fork of this process, and the signal mask that keeps
    // interrupts off the other threads is inherited by each thread from the one that starts it.
    platform::children::contain();
    sys::watch_interrupts(note_interrupt);
    const auto started = std::chrono::steady_clock::now();
    const std::unique_ptr<Reporter> reporter = make_reporter(options, sink, suite_name(command_line.program));
    reporter->run_started(runs.size(), seed);
    const Schedule schedule = run_all(runs, options, *reporter);
    Totals totals = count_results(schedule.results, selection.filtered_out, options);
    totals.summaries = run_summaries();
    totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reporter->run_finished(schedule.results, totals);
    finish_run(sink, totals, schedule.stopped);
}

} // namespace harness
