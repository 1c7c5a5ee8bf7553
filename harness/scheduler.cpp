#include "harness/scheduler.hpp"

#include "harness/os_services.hpp"
#include "harness/settle.hpp"

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace harness {

namespace {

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

// What ended a run before its case did.
enum class StopKind { timed_out, interrupted };

struct Stop {
    StopKind kind;
    sys::Interrupt interrupt; // when interrupted
};

// What the harness's threads share: the interrupt, once one came, and the runs' ends. One lock, one
// condition: the scheduler waits on it for whichever comes first.
struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<sys::Interrupt> interrupt;
    Properties summaries; // harness::summarize's, by key
};

// Sets `name` to `value` in `properties`, keeping the order in which names first came.
void set_entry(Properties &properties, std::string_view name, std::string_view value) {
    const auto found = std::ranges::find(properties, name, &Properties::value_type::first);
    if (found != properties.end()) {
        found->second = value;
    } else {
        properties.emplace_back(name, value);
    }
}

// What the command line asked of schedule exploration; set once before the first run starts.
std::optional<Exploration> &exploration_asked() {
    static std::optional<Exploration> asked;
    return asked;
}

Control &control() {
    static Control instance;
    return instance;
}

// One run in progress, shared by its case's thread and the scheduler, which may have to leave the thread
// behind. Guarded by the control's lock.
struct CaseRun {
    bool done = false;
    bool abandoned = false;
    RawOutcome raw;
    std::string step;                      // the step the case last named
    std::function<std::string()> describe; // what the case would add to the report of a stop
    Properties properties;                 // harness::property's, for the run's result
};

// The run the calling thread is the case thread of.
thread_local CaseRun *current_run = nullptr;

std::mutex &control_mutex() {
    return control().mutex;
}

// The control's lock must be held.
bool run_abandoned() {
    return current_run != nullptr && current_run->abandoned;
}

// Writes the failure to standard error, where capture holds it back with the rest of the case's output. A
// run that the harness has left behind says nothing more: its report is written, and what fails in it now
// fails because the harness ended its processes.
void announce_failure(std::string_view name, std::string_view where, std::string_view message) noexcept {
    try {
        const std::lock_guard lock(control_mutex());
        if (run_abandoned()) {
            return;
        }
        // Whatever the case wrote to the buffered standard output goes first, so the text keeps its
        // order.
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

// How many cases run at once. Capture redirects the process's descriptors 1 and 2, which every thread
// shares: two cases running at once would mix their output, so with capture on cases run one at a time,
// whatever --test-threads says. Under --repeat the iterations of a case run in a row, one at a time, as
// asked.
std::size_t concurrent_runs(const Options &options) {
    if (!options.nocapture || options.repeat) {
        return 1;
    }
    return options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency()));
}

std::string stop_message(const Stop &stop, const Options &options, const std::string &step) {
    std::string message = stop.kind == StopKind::timed_out
                              ? "timed out after " + seconds_text(*options.timeout_seconds) + " s"
                              : "interrupted by " + std::string(stop.interrupt.name);
    if (!step.empty()) {
        message += " in step: " + step;
    }
    return message;
}

// Ends the child processes that are still running and says which, for a note in the report and on the
// console; empty when there were none.
std::string end_leftover_processes(std::string_view run_name) {
    const std::vector<std::string> ended = platform::children::end_running();
    if (ended.empty()) {
        return {};
    }
    std::string note = "note: ended " + std::to_string(ended.size()) + " process(es) that " +
                       std::string(run_name) + " left running: ";
    for (std::size_t i = 0; i < ended.size(); ++i) {
        note += (i == 0 ? "" : ", ") + ended[i];
    }
    return note;
}

// Runs the planned runs, at most `concurrent_runs` at a time, and hands each result to the reporter as it
// ends. A run that outlasts --timeout, or an interrupt, ends the whole run: what runs is failed, its
// child processes ended and its temporary folders removed, and no further run starts.
class Scheduler {
  public:
    Scheduler(const RunPlan &runs, const Options &options, Reporter &reporter)
        : runs_(runs), options_(options), reporter_(reporter), threads_(concurrent_runs(options)),
          serial_(threads_ == 1) {
        // A run's temporary folders go after its processes, which could otherwise write them back.
        platform::TempDir::defer_removals();
    }

    // Returns every result in the order the runs ended.
    std::vector<CaseResult> run_all() {
        while (may_start() || !active_.empty()) {
            while (may_start() && active_.size() < threads_) {
                start(next_++);
            }
            if (!active_.empty()) {
                wait_for_an_end();
            }
        }
        if (!serial_) {
            print_note(end_leftover_processes("the cases"));
            platform::TempDir::remove_released();
        }
        return std::move(results_);
    }

    // What ended the run early, if anything did.
    const std::optional<Stop> &stopped() const noexcept { return stopped_; }

  private:
    // A run whose case thread is running.
    struct Active {
        std::size_t index = 0;
        std::shared_ptr<CaseRun> run;
        std::thread thread;
        std::optional<sys::OutputCapture> capture;
        std::chrono::steady_clock::time_point started;
    };

    bool may_start() const {
        if (next_ >= runs_.size() || stop_starting_ || stopped_) {
            return false;
        }
        const std::lock_guard lock(control().mutex);
        return !control().interrupt;
    }

    void record(CaseResult result) {
        if (result.status == Status::failed && options_.fail_fast) {
            stop_starting_ = true;
        }
        reporter_.case_finished(result, serial_);
        results_.push_back(std::move(result));
    }

    CaseResult settled(std::size_t index, RawOutcome raw, std::string held_back) const {
        Run run = runs_[index];
        CaseResult result = settle(*run.descriptor, std::move(raw), std::move(held_back), options_);
        result.name = std::move(run.name);
        return result;
    }

    // The result of a run that calls nothing, or nothing when the case is to be called.
    std::optional<CaseResult> result_without_calling(const Run &run) const {
        const CaseDescriptor &descriptor = *run.descriptor;
        // Under --bench only benchmarks run, and this harness registers cases only.
        const bool ignored =
            options_.bench || (descriptor.ignore && options_.ignored == IgnoredMode::leave_out);
        if (!ignored && !descriptor.no_run && !descriptor.compile_fail) {
            return std::nullopt;
        }
        CaseResult result;
        result.descriptor = &descriptor;
        result.name = run.name;
        // A build-only case was built with this program; compile-fail checks cannot be run here.
        result.status = ignored || descriptor.compile_fail ? Status::ignored : Status::passed;
        result.not_run = true;
        return result;
    }

    void start(std::size_t index) {
        const Run run = runs_[index];
        reporter_.case_started(*run.descriptor, run.name, serial_);
        if (std::optional<CaseResult> result = result_without_calling(run)) {
            record(std::move(*result));
            return;
        }
        Active active;
        active.index = index;
        active.run = std::make_shared<CaseRun>();
        try {
            // Capture holds back the output of a case that runs alone; under --nocapture it goes straight
            // out.
            if (serial_ && !options_.nocapture) {
                active.capture = sys::OutputCapture::start();
            }
            active.started = std::chrono::steady_clock::now();
            active.thread = std::thread([shared = active.run, descriptor = run.descriptor] {
                current_run = shared.get();
                RawOutcome raw = call_case(*descriptor);
                {
                    const std::lock_guard lock(control().mutex);
                    shared->raw = std::move(raw);
                    shared->done = true;
                }
                control().changed.notify_all();
            });
        } catch (const std::system_error &error) {
            std::string held_back = active.capture ? finish_capture(active) : std::string();
            RawOutcome raw{true, std::string("the harness could not run the case: ") + error.what(), 0};
            record(settled(index, raw, held_back + "error: " + raw.message + "\n"));
            return;
        }
        active_.push_back(std::move(active));
    }

    static std::string finish_capture(Active &active) {
        try {
            return active.capture->finish();
        } catch (const std::system_error &error) {
            return std::string("error: the harness could not read the case's output: ") + error.what() + "\n";
        }
    }

    // Waits until a run ends, its time is up or an interrupt comes, and deals with what happened.
    void wait_for_an_end() {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (options_.timeout_seconds) {
            const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(*options_.timeout_seconds));
            for (const Active &active : active_) {
                deadline = std::min(deadline.value_or(active.started + limit), active.started + limit);
            }
        }
        std::vector<std::size_t> ended;
        std::optional<Stop> stop;
        {
            std::unique_lock lock(control().mutex);
            const auto something_happened = [&] {
                return control().interrupt ||
                       std::ranges::any_of(active_, [](const Active &active) { return active.run->done; });
            };
            if (deadline) {
                control().changed.wait_until(lock, *deadline, something_happened);
            } else {
                control().changed.wait(lock, something_happened);
            }
            for (std::size_t i = 0; i < active_.size(); ++i) {
                if (active_[i].run->done) {
                    ended.push_back(i);
                }
            }
            if (control().interrupt) {
                stop = Stop{StopKind::interrupted, *control().interrupt};
            } else if (ended.empty() && deadline && std::chrono::steady_clock::now() >= *deadline) {
                stop = Stop{StopKind::timed_out, {}};
            }
        }
        // Runs that ended are reported as usual, latest first out of the list so the indices stay good.
        for (auto i = ended.rbegin(); i != ended.rend(); ++i) {
            Active active = std::move(active_[*i]);
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(*i));
            collect(active);
        }
        if (stop && !active_.empty()) {
            abandon_all(*stop);
        } else if (stop) {
            stopped_ = stop;
        }
    }

    void collect(Active &active) {
        active.thread.join();
        std::string held_back = active.capture ? finish_capture(active) : std::string();
        RawOutcome raw;
        Properties properties;
        {
            const std::lock_guard lock(control().mutex);
            raw = std::move(active.run->raw);
            properties = std::move(active.run->properties);
        }
        CaseResult result = settled(active.index, std::move(raw), std::move(held_back));
        result.properties = std::move(properties);
        // Processes that a case leaves behind end with it; only a case that runs alone can be told by
        // them.
        std::string note;
        if (serial_) {
            note = end_leftover_processes(result.name);
            if (!note.empty()) {
                append_note(result, note);
            }
            // Only now that nothing of the run's is left to write into them.
            platform::TempDir::remove_released();
        }
        record(std::move(result));
        print_note(note);
    }

    // Leaves the running cases' threads behind: ends every child process, removes every temporary folder,
    // and reports each running case as failed with what stopped it.
    void abandon_all(const Stop &stop) {
        stopped_ = stop;
        if (stop.kind == StopKind::timed_out) {
            end_after_allowance();
        }
        // What each run was doing when it was stopped, before the ending of its processes moves it on.
        std::vector<std::string> steps;
        std::vector<std::function<std::string()>> describes;
        std::vector<Properties> properties;
        {
            const std::lock_guard lock(control().mutex);
            for (const Active &active : active_) {
                steps.push_back(active.run->step);
                describes.push_back(active.run->describe);
                properties.push_back(active.run->properties);
                active.run->abandoned = true;
            }
        }
        std::vector<std::string> held_back;
        for (Active &active : active_) {
            held_back.push_back(active.capture ? finish_capture(active) : std::string());
        }
        platform::children::refuse_new();
        const std::string note = end_leftover_processes(
            active_.size() == 1 ? runs_[active_.front().index].name : std::string("the cases"));
        platform::TempDir::remove_all_remaining();
        for (std::size_t i = 0; i < active_.size(); ++i) {
            Active &active = active_[i];
            active.thread.detach();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - active.started).count();
            RawOutcome raw{true, stop_message(stop, options_, steps[i]) + described(describes[i]), seconds};
            announce_failure_to(held_back[i], runs_[active.index].descriptor->name, raw.message);
            CaseResult result = settled(active.index, std::move(raw), std::move(held_back[i]));
            result.properties = std::move(properties[i]);
            if (!note.empty()) {
                append_note(result, note);
            }
            record(std::move(result));
        }
        active_.clear();
        print_note(note);
    }

    // The time limit bounds the whole program: should the ending of the processes, the removal of the folders
    // or the report take longer than the allowance, the program ends then, with what it could write.
    static void end_after_allowance() {
        try {
            std::thread([] {
                std::this_thread::sleep_for(report_allowance);
                std::fprintf(stderr,
                             "error: the run did not end within %lld s of the time limit; ending now\n",
                             static_cast<long long>(report_allowance.count()));
                platform::TempDir::remove_all_now();
                std::_Exit(exit_failure);
            }).detach();
        } catch (const std::system_error &) {
            // No thread to spare: the program ends as fast as it can anyway.
        }
    }

    // What the case adds to the report of its stop; nothing when it names nothing or its description fails.
    static std::string described(const std::function<std::string()> &describe) noexcept {
        try {
            return describe ? describe() : std::string();
        } catch (...) {
            return {};
        }
    }

    // A note on the console, after the result it belongs to; the report carries it as well.
    static void print_note(const std::string &note) {
        if (!note.empty()) {
            std::fprintf(stderr, "%s\n", note.c_str());
        }
    }

    static void announce_failure_to(std::string &held_back, std::string_view name,
                                    const std::string &message) {
        if (!held_back.empty() && held_back.back() != '\n') {
            held_back += '\n';
        }
        held_back += "thread '" + std::string(name) + "' " + message + "\n";
    }

    const RunPlan &runs_;
    const Options &options_;
    Reporter &reporter_;
    std::size_t threads_;
    bool serial_;
    std::vector<CaseResult> results_;
    std::vector<Active> active_;
    std::uint64_t next_ = 0;
    bool stop_starting_ = false;
    std::optional<Stop> stopped_;
};

} // namespace

std::uint64_t most_runs() noexcept {
    return static_cast<std::uint64_t>(std::vector<CaseResult>().max_size());
}

Schedule run_all(const RunPlan &runs, const Options &options, Reporter &reporter) {
    Scheduler scheduler(runs, options, reporter);
    std::vector<CaseResult> results = scheduler.run_all();
    return {std::move(results), scheduler.stopped().has_value()};
}

void note_interrupt(sys::Interrupt interrupt) {
    Control &shared = control();
    bool again = false;
    {
        const std::lock_guard lock(shared.mutex);
        again = shared.interrupt.has_value();
        shared.interrupt = interrupt;
    }
    shared.changed.notify_all();
    if (again) {
        // The program ends at once: what the first interrupt's clean-up has not removed yet goes now, after
        // the processes that could write it back.
        platform::children::refuse_new();
        platform::children::end_running();
        platform::TempDir::remove_all_now();
    }
}

std::optional<sys::Interrupt> noted_interrupt() {
    const std::lock_guard lock(control().mutex);
    return control().interrupt;
}

void on_stop_describe(std::function<std::string()> describe) {
    if (CaseRun *run = current_run) {
        const std::lock_guard lock(control().mutex);
        run->describe = std::move(describe);
    }
}

Properties run_summaries() {
    const std::lock_guard lock(control().mutex);
    return control().summaries;
}

void set_exploration(const Options &options, std::uint64_t drawn) {
    if (options.schedule_seed) {
        exploration_asked() = Exploration{Exploration::Mode::replay, *options.schedule_seed};
    } else if (options.explore_schedules) {
        exploration_asked() = Exploration{Exploration::Mode::explore, drawn};
    }
}

std::optional<Exploration> exploration() {
    return exploration_asked();
}

void property(std::string_view name, std::string_view value) {
    if (CaseRun *run = current_run) {
        const std::lock_guard lock(control().mutex);
        set_entry(run->properties, name, value);
    }
}

void summarize(std::string_view key, std::string_view line) {
    const std::lock_guard lock(control().mutex);
    set_entry(control().summaries, key, line);
}

void step(std::string_view what) {
    if (CaseRun *run = current_run) {
        const std::lock_guard lock(control().mutex);
        run->step = what;
    }
}

} // namespace harness
