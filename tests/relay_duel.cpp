#include "tests/relay_duel.hpp"

#include "base/path.hpp"
#include "harness/harness.hpp"
#include "platform/line_reader.hpp"
#include "platform/system.hpp"
#include "tests/schedule.hpp"
#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

namespace relay_duel {

namespace {

using namespace std::chrono_literals;
using Environment = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void fail_with(std::string_view message, const std::exception &error,
                            std::source_location location = std::source_location::current()) {
    harness::fail(std::string(message) + ": " + error.what(), location);
}

// HOME, USERPROFILE and KOV_HOME, in this order: every vesk run gets them over our own environment.
Environment sandbox_environment(const std::filesystem::path &home) {
    return {{"HOME", base::utf8_of(home)},
            {"USERPROFILE", base::utf8_of(home)},
            {"KOV_HOME", base::utf8_of(home / ".kov")}};
}

platform::Command product_command(const std::filesystem::path &home, std::vector<std::string> arguments) {
    platform::Command command;
    command.program = product_path();
    command.arguments = std::move(arguments);
    command.env = sandbox_environment(home);
    return command;
}

platform::Child start_or_fail(const platform::Command &command, std::string_view message,
                              std::source_location location = std::source_location::current()) {
    try {
        return platform::Child::start(command);
    } catch (const std::exception &error) {
        fail_with(message, error, location);
    }
}

std::filesystem::path listener_info_path(const std::filesystem::path &home, std::string_view listener_name) {
    return home / ".kov" / "veskery" / listener_name / "info.json";
}

// The "session_id" member of an info file's document, when it holds a string.
std::optional<std::string> session_id_in(const nlohmann::json &document) {
    const auto member = document.is_object() ? document.find("session_id") : document.end();
    if (member == document.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

// The session id that the listener recorded in its info file, read once.
std::string read_session_id(const std::filesystem::path &info_path) {
    std::string info;
    try {
        info = platform::read_file(info_path);
    } catch (const std::exception &error) {
        fail_with("info.json missing", error);
    }
    if (!text::is_valid_utf8(info)) {
        harness::fail("info.json missing: " + base::utf8_of(info_path) + " is not valid UTF-8");
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(info);
    } catch (const nlohmann::json::exception &error) {
        fail_with("info.json parse", error);
    }
    std::optional<std::string> session_id = session_id_in(document);
    if (!session_id) {
        harness::fail("session_id field missing");
    }
    return std::move(*session_id);
}

// A thread that reads one of the listener's pipes: joined when the listener has ended, left to run by itself
// when the case fails first. It owns everything it touches (the pipe and its share of what it fills), so it
// may outlive the case.
class ReaderThread {
  public:
    template <class Function, class Sink>
    ReaderThread(Function function, platform::Pipe pipe, std::shared_ptr<Sink> sink) {
        std::promise<void> done;
        finished_ = done.get_future();
        thread_ = std::thread(
            [function, done = std::move(done)](platform::Pipe source, std::shared_ptr<Sink> into) mutable {
                function(std::move(source), std::move(into));
                done.set_value();
            },
            std::move(pipe), std::move(sink));
    }
    ReaderThread(const ReaderThread &) = delete;
    ReaderThread &operator=(const ReaderThread &) = delete;
    ~ReaderThread() {
        if (thread_.joinable())
            thread_.detach();
    }
    void join() noexcept {
        try {
            thread_.join();
        } catch (const std::system_error &) {
            // Joining is tidy-up: its outcome is not the case's.
        }
    }
    // Joins the thread once it has read its pipe to the end, waiting at most `limit`; false when the pipe is
    // still open then.
    bool join_within(std::chrono::milliseconds limit) noexcept {
        if (finished_.wait_for(limit) != std::future_status::ready)
            return false;
        join();
        return true;
    }

  private:
    std::future<void> finished_;
    std::thread thread_;
};

template <class Function, class Sink>
ReaderThread start_reader(Function function, platform::Pipe pipe, std::shared_ptr<Sink> sink) {
    try {
        return ReaderThread(function, std::move(pipe), std::move(sink));
    } catch (const std::system_error &error) {
        harness::fail(error.what());
    }
}

// What the products said and how they ended, added to a failure's message after its own text: a crash, and
// the standard error that bears on the failure (the listener's, the hook check's; the send's is in the
// send's own message).
class Diagnosis {
  public:
    void listener_started(platform::Child &listener, std::shared_ptr<ErrorText> errors) {
        listener_ = &listener;
        listener_errors_ = std::move(errors);
    }
    // Past this point the listener's end is the case's doing, not news.
    void listener_asked_to_stop() { listener_ = nullptr; }
    void ended(std::string_view who, const platform::Ending &ending) {
        if (ending.abnormal()) {
            endings_ += "\n" + std::string(who) + ": " + ending.describe();
        }
    }
    void hook_errors(std::shared_ptr<ErrorText> errors) { hook_errors_ = std::move(errors); }
    void schedule(std::string line) { schedule_ = std::move(line); }

    // The lines to add to a failure's message; empty when there is nothing to say.
    std::string text() const {
        std::string text = schedule_.empty() ? std::string() : "\n" + schedule_;
        text += endings_;
        if (listener_ != nullptr) {
            try {
                if (listener_->try_wait()) {
                    text += "\nlistener: " + listener_->ending()->describe() + " before it was asked to stop";
                }
            } catch (const std::exception &) {
                // Nothing more to say about it.
            }
        }
        text += errors_text("listener", listener_errors_ ? listener_errors_->text() : std::string());
        text += errors_text("hook-check", hook_errors_ ? hook_errors_->text() : std::string());
        return text;
    }

    // "\nWHO stderr:\n" and `errors` without its last line break; empty when `errors` is.
    static std::string errors_text(std::string_view who, const std::string &errors) {
        std::string text;
        if (!errors.empty()) {
            text += "\n" + std::string(who) + " stderr:\n" + errors;
            if (text.ends_with('\n')) {
                text.pop_back();
            }
        }
        return text;
    }

  private:
    platform::Child *listener_ = nullptr;
    std::shared_ptr<ErrorText> listener_errors_;
    std::shared_ptr<ErrorText> hook_errors_;
    std::string endings_;
    std::string schedule_;
};

// How a product command that the case waited for ended, and what it wrote to its standard error.
struct Finished {
    platform::ExitCode exit_code = -1;
    platform::Ending ending;
    std::shared_ptr<ErrorText> errors;
};

// Closes the child's input, reads its standard output into `take_output` (called with each piece) on this
// thread and its standard error into an ErrorText on another, each to its end, neither waiting for the
// other, then waits for the child's exit. What is held does not grow with what the child prints. Throws.
template <class Sink> Finished finish(platform::Child &child, Sink take_output) {
    if (platform::Pipe *input = child.stdin_pipe())
        input->close();
    Finished finished;
    finished.errors = std::make_shared<ErrorText>();
    ReaderThread error_reader = start_reader(drain_errors, child.take_stderr(), finished.errors);
    platform::Pipe output = child.take_stdout();
    std::string chunk(64 * 1024, '\0');
    while (const std::size_t got = output.valid() ? output.read(chunk.data(), chunk.size()) : 0) {
        take_output(std::string_view(chunk).substr(0, got));
    }
    error_reader.join();
    finished.exit_code = child.wait();
    finished.ending = *child.ending();
    return finished;
}

void drop_output(std::string_view) {}

// Starts `vesk send` and writes the delivery line to its standard input.
platform::Child start_send(const std::filesystem::path &home, const std::string &listener_name,
                           std::string_view delivery_line) {
    platform::Command command = product_command(home, {"send", listener_name, "racesender"});
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    platform::Child send = start_or_fail(command, "spawn send failed");
    platform::Pipe *input = send.stdin_pipe();
    if (input == nullptr) {
        harness::fail("deliver stdin missing");
    }
    try {
        input->write_all(delivery_line);
        input->close(); // the send reads to the end of its input before it queues anything
    } catch (const std::exception &error) {
        fail_with("write to deliver stdin failed", error);
    }
    return send;
}

// Waits for a started send to end; returns how it ended and its standard error.
Finished finish_send(platform::Child &send) {
    try {
        return finish(send, drop_output);
    } catch (const std::exception &error) {
        fail_with("wait send failed", error);
    }
}

// Asks the listener to stop. Tidy-up: nothing about it can fail the case.
void run_stop(const std::filesystem::path &home, const std::string &listener_name) noexcept {
    try {
        platform::Command command = product_command(home, {"stop", listener_name});
        command.stdin_mode = platform::Stdio::null;
        command.stdout_mode = platform::Stdio::pipe;
        command.stderr_mode = platform::Stdio::pipe;
        platform::Child stop = platform::Child::start(command);
        finish(stop, drop_output);
    } catch (const std::exception &) {
        // The second wait and the forced termination follow whatever happened here.
    }
}

// How often the waits below look: a default run at the fixed pace of its steps, an exploring run about every
// millisecond, so that it moves on as soon as what it waits for has happened.
struct Pace {
    std::chrono::milliseconds token_poll{100};
    std::chrono::milliseconds exit_poll{200};
};
constexpr Pace default_pace{};
constexpr Pace exploring_pace{1ms, 1ms};

// How long the case waits for the message to show once the hook check has ended.
constexpr std::chrono::milliseconds message_wait = 2s;

// Whether the listener has ended, with every process it started (a launcher that has ended may have left
// the listener running); a question that fails tells nothing.
bool listener_ended(platform::Child &listener) noexcept {
    try {
        return !listener.any_running();
    } catch (const std::exception &) {
        return false;
    }
}

// Waits, at most message_wait, until the token shows on the stream or in the hook's output; in an exploring
// run also until the listener has ended (`listener`, when given): then its stream can bring nothing more, and
// a message still queued is the next hook check's.
void wait_for_token(const StreamCollector &collector, const HookCheckResult &hook, const Pace &pace,
                    platform::Child *listener) {
    const auto deadline = std::chrono::steady_clock::now() + message_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (collector.token_count() > 0 || hook.token_count > 0) {
            return;
        }
        if (listener != nullptr && listener_ended(*listener))
            return;
        std::this_thread::sleep_for(pace.token_poll);
    }
}

// Waits, at most `limit`, polling every `poll`, until `child` has exited; a failed question ends the wait
// too.
void wait_for_exit(platform::Child &child, std::chrono::milliseconds poll,
                   std::chrono::steady_clock::duration limit = 12s) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (child.try_wait().has_value())
                return;
        } catch (const std::exception &) {
            return;
        }
        std::this_thread::sleep_for(poll);
    }
}

// Waits, at most 2 s, for the end of the listener's `stream` ("standard output") once the listener has ended;
// fails the case when a process it started still holds the stream open, naming that process where the
// platform can tell.
void await_end_of(std::string_view stream, ReaderThread &reader, const platform::Child &listener,
                  std::uint64_t pipe) {
    const std::string ended = listener.ending() ? listener.ending()->describe() : std::string("ended");
    harness::step("waiting for the end of the listener's " + std::string(stream) + " (the listener " + ended +
                  ")");
    if (reader.join_within(2s))
        return;
    std::string holders;
    for (const std::string &holder : platform::processes_holding(pipe))
        holders += (holders.empty() ? ", held by " : ", ") + holder;
    harness::fail("the listener " + ended + ", but its " + std::string(stream) + " stayed open" +
                  (holders.empty() ? std::string(" (held by a process it started)") : holders));
}

void terminate_and_reap(platform::Child &child) noexcept {
    try {
        child.kill();
    } catch (const std::exception &) {
        // An already-ended child, or any other outcome, changes nothing: the wait below reaps it.
    }
    try {
        child.wait();
    } catch (const std::exception &) {
    }
}

} // namespace

std::string host_settings_text(std::string_view product) {
    const std::string converted = text::replace_all(product, U'\\', U'/');
    return R"({"env":{"VESK":")" + converted + R"(","LIVE":")" + converted + R"( live"},"hooks":{}})";
}

platform::TempDir make_sandbox_home(std::string_view product, const std::filesystem::path &in) {
    try {
        platform::TempDir home = platform::TempDir::create(in);
        const std::filesystem::path claude = home.path() / ".claude";
        // Not create_directories: a home removed meanwhile (the program is ending) must not come back.
        std::filesystem::create_directory(claude);
        platform::write_file(claude / "settings.json", host_settings_text(product));
        platform::write_file(claude / "LIVE_AGENT_IDS.json", live_agent_ids_seed);
        return home;
    } catch (const std::exception &error) {
        harness::fail(error.what());
    }
}

platform::TempDir make_sandbox_home() {
    return make_sandbox_home(product_path(), sandbox_location());
}

std::filesystem::path sandbox_location() {
#ifdef __linux__
    if (harness::exploration() && !base::configured_temporary_folder() &&
        ::access("/dev/shm", W_OK | X_OK) == 0) {
        std::error_code error;
        if (std::filesystem::is_directory("/dev/shm", error))
            return "/dev/shm";
    }
#endif
    return {};
}

platform::Child spawn_product(const std::filesystem::path &home, const std::vector<std::string> &arguments,
                              const Environment &extra_env, bool as_a_whole) {
    platform::Command command = product_command(home, arguments);
    command.hold_as_a_whole = as_a_whole;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
    return start_or_fail(command, "spawn failed");
}

std::string format_label(std::string_view prefix, std::uint32_t process_id, platform::uint128 nanoseconds) {
    return std::string(prefix) + "_" + std::to_string(process_id) + "_" + platform::to_decimal(nanoseconds);
}

std::string unique_label(std::string_view prefix) {
    return format_label(prefix, platform::current_process_id(), platform::wall_clock_nanoseconds());
}

void StreamCollector::append_line(const text::BoundedText &line, std::uint64_t token_count) {
    const std::lock_guard lock(mutex_);
    text_.append(line);
    text_.append("\n");
    token_count_ = token_count;
}

StreamCollector::Snapshot StreamCollector::snapshot() const {
    std::uint64_t count = 0;
    std::optional<text::BoundedText> kept;
    {
        const std::lock_guard lock(mutex_);
        count = token_count_;
        kept = text_;
    }
    return {count, kept->text()};
}

std::uint64_t StreamCollector::token_count() const {
    const std::lock_guard lock(mutex_);
    return token_count_;
}

namespace {

// Takes a stream's bytes in parts, none holding more than one line break, at its end (what
// platform::LineReader::read_part gives), into a collector line by line: the token counted over the text as
// the collector holds it, lines joined by one line break each; a line's occurrences count once its line
// break has been read and the line proved valid UTF-8. A CR LF line ending counts as LF.
class StreamLines {
  public:
    explicit StreamLines(std::shared_ptr<StreamCollector> collector)
        : collector_(std::move(collector)), counter_(collector_->token()) {}

    // False once a line is not valid UTF-8: that line and everything after it are dropped.
    bool take_part(std::string_view part) {
        if (!checker_.feed(part))
            return false;
        in_line_ = true;
        std::string_view content = part;
        const bool line_break = content.ends_with('\n');
        if (line_break) {
            content.remove_suffix(1);
            if (content.empty() && held_cr_) {
                held_cr_ = false; // CR LF across two parts
            } else if (content.ends_with('\r')) {
                content.remove_suffix(1);
            }
        }
        if (held_cr_)
            take("\r");
        held_cr_ = !line_break && content.ends_with('\r');
        if (held_cr_)
            content.remove_suffix(1);
        take(content);
        return !line_break || end_line();
    }

    // The stream has ended: a last line without its line break counts too.
    void finish() {
        if (in_line_)
            end_line();
    }

  private:
    void take(std::string_view bytes) {
        counter_.feed(bytes);
        line_.append(bytes);
    }
    bool end_line() {
        if (held_cr_)
            take("\r");
        if (!checker_.finish())
            return false;
        counter_.feed("\n");
        collector_->append_line(line_, counter_.count());
        line_.clear();
        in_line_ = false;
        held_cr_ = false;
        return true;
    }

    std::shared_ptr<StreamCollector> collector_;
    text::OccurrenceCounter counter_;
    text::Utf8Checker checker_;
    text::BoundedText line_{output_head_size, output_tail_size};
    bool in_line_ = false;
    bool held_cr_ = false; // the part so far ended with a carriage return, which a line break may follow
};

// Reads what `pipe` holds now, without waiting for more, into `lines`: at most 1 MiB, more than a pipe's
// buffer holds, so a product that floods its output cannot keep this reading. Returns how many bytes.
// Throws std::system_error.
std::size_t read_what_is_held(platform::Pipe &pipe, StreamLines lines) {
    constexpr std::size_t most = 1024 * 1024;
    std::string chunk;
    std::size_t total = 0;
    while (total < most) {
        const std::size_t waiting = std::min(pipe.available(), most - total);
        if (waiting == 0)
            break;
        chunk.resize(waiting);
        const std::size_t got = pipe.read(chunk.data(), chunk.size());
        if (got == 0)
            break;
        total += got;
        // In parts of at most one line each, as a line reader gives them.
        std::string_view rest(chunk.data(), got);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::size_t size = end == std::string_view::npos ? rest.size() : end + 1;
            if (!lines.take_part(rest.substr(0, size)))
                return total;
            rest.remove_prefix(size);
        }
    }
    lines.finish();
    return total;
}

} // namespace

void read_stream(platform::Pipe pipe, std::shared_ptr<StreamCollector> collector) noexcept {
    try {
        platform::LineReader reader(std::move(pipe));
        StreamLines lines(std::move(collector));
        std::string part;
        while (reader.read_part(part)) {
            if (!lines.take_part(part))
                return;
        }
        lines.finish();
    } catch (const std::exception &) {
        // A failed read (or lock) ends the reading; the lines kept so far stay in the collector.
    }
}

namespace {

// Starts `vesk hook-check` for `session_id` and writes the agent host's input to it; ends that input too
// unless `end_input` is false (then the caller closes the pipe, the moment the hook check may go on).
platform::Child start_hook_check(const std::filesystem::path &home, std::string_view session_id,
                                 bool end_input = true) {
    // The agent host inserts the id as it stands, without escaping it.
    const std::string hook_input = R"({"session_id":")" + std::string(session_id) + R"("})";
    platform::Command command = product_command(home, {"hook-check"});
    command.env.emplace_back("VESK_SESSION_ID", session_id);
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    platform::Child hook = start_or_fail(command, "spawn hook-check failed");
    try {
        hook.stdin_pipe()->write_all(hook_input);
        if (end_input)
            hook.stdin_pipe()->close(); // the hook check reads to the end of its input before it claims
    } catch (const std::exception &error) {
        harness::fail(error.what());
    }
    return hook;
}

// Reads a started hook check's output to its end, counting `token`, and waits for its exit.
HookCheckResult finish_hook_check(platform::Child &hook, const std::string &token) {
    // The token is ASCII, which no replacement of ill-formed UTF-8 takes in: counted in the raw bytes, it
    // is counted as in the decoded text.
    text::OccurrenceCounter counter(token);
    text::BoundedText kept(output_head_size, output_tail_size);
    Finished finished;
    try {
        finished = finish(hook, [&](std::string_view bytes) {
            counter.feed(bytes);
            kept.append(bytes);
        });
    } catch (const std::exception &error) {
        fail_with("wait hook-check failed", error);
    }
    return HookCheckResult{counter.count(), kept.text(), finished.exit_code, std::move(finished.errors),
                           finished.ending};
}

} // namespace

HookCheckResult run_hook_check(const std::filesystem::path &home, std::string_view session_id,
                               const std::string &token) {
    platform::Child hook = start_hook_check(home, session_id);
    return finish_hook_check(hook, token);
}

void ErrorText::append(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    kept_.append(bytes);
}

std::string ErrorText::text() const {
    std::optional<text::BoundedText> kept;
    {
        const std::lock_guard lock(mutex_);
        kept = kept_;
    }
    return kept->text();
}

void drain_errors(platform::Pipe pipe, std::shared_ptr<ErrorText> kept) noexcept {
    try {
        std::string chunk(64 * 1024, '\0');
        while (const std::size_t got = pipe.read(chunk.data(), chunk.size())) {
            kept->append(std::string_view(chunk).substr(0, got));
        }
    } catch (const std::exception &) {
        // A failed read ends the draining; what was kept stays.
    }
}

std::string verdict_message(std::uint64_t stream_count, std::uint64_t hook_count,
                            std::string_view stream_text, std::string_view hook_text,
                            const HookCheckResult *last_hook) {
    std::string message = "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
                          " hook_count=" + std::to_string(hook_count);
    if (last_hook != nullptr)
        message += " last_hook_count=" + std::to_string(last_hook->token_count);
    message += " (expected total=1)\nstream stdout: " + text::quoted(stream_text) +
               "\nhook stdout: " + text::quoted(hook_text);
    if (last_hook != nullptr)
        message += "\nlast hook stdout: " + text::quoted(last_hook->stdout_text);
    return message;
}

namespace {

using Clock = std::chrono::steady_clock;

// What the exploring runs of this program share: the search for the crossover, how long the latest send
// took (a gap before the send's end is counted back from its expected end), and how long a stop takes.
struct ExplorationState {
    std::mutex mutex;
    std::optional<schedule::Explorer> explorer;
    Clock::duration send_took{0};
    Clock::duration stop_took{0}; // the longest that a stop of a running listener took, at a run's end
};

ExplorationState &exploration_state() {
    static ExplorationState state;
    return state;
}

// A run is counted as having met the race when its listener was let go this close to the crossover.
constexpr schedule::Micros near_crossover{200};

// The seed of this run's schedule: the one to replay, or the explorer's next.
std::uint64_t schedule_seed(const harness::Exploration &exploration) {
    if (exploration.mode == harness::Exploration::Mode::replay) {
        return exploration.seed;
    }
    ExplorationState &state = exploration_state();
    const std::lock_guard lock(state.mutex);
    if (!state.explorer) {
        state.explorer.emplace(exploration.seed);
    }
    return state.explorer->next();
}

// Tells the explorer who delivered in the run of `seed` and why it could not meet the race (empty when it
// could), and the report how the runs went so far.
void learn_outcome(const harness::Exploration &exploration, std::uint64_t seed, schedule::Winner winner,
                   std::string_view could_not_meet) {
    if (exploration.mode != harness::Exploration::Mode::explore) {
        return;
    }
    ExplorationState &state = exploration_state();
    const std::lock_guard lock(state.mutex);
    state.explorer->learn(seed, winner, could_not_meet);
    harness::summarize("schedule exploration", state.explorer->summary(near_crossover));
}

std::string_view winner_name(schedule::Winner winner) {
    switch (winner) {
    case schedule::Winner::stream:
        return "stream";
    case schedule::Winner::hook:
        return "hook-check";
    case schedule::Winner::both:
        return "both";
    case schedule::Winner::neither:
        return "neither";
    case schedule::Winner::last_hook:
        return "last-hook-check";
    }
    return "?";
}

schedule::Winner winner_of(std::uint64_t stream_count, std::uint64_t hook_count, std::uint64_t last_count) {
    const int delivered = (stream_count > 0 ? 1 : 0) + (hook_count > 0 ? 1 : 0) + (last_count > 0 ? 1 : 0);
    if (delivered > 1)
        return schedule::Winner::both;
    if (stream_count > 0)
        return schedule::Winner::stream;
    if (hook_count > 0)
        return schedule::Winner::hook;
    return last_count > 0 ? schedule::Winner::last_hook : schedule::Winner::neither;
}

// Sleeps until `moment`, then spins through its last half millisecond: a schedule's moments are finer than
// a sleep's wake-up.
void pause_until(Clock::time_point moment) {
    std::this_thread::sleep_until(moment - 500us);
    while (Clock::now() < moment) {
        std::this_thread::yield();
    }
}

// Waits, at most 5 s, polling about every millisecond, until the listener's info file holds a session id,
// and returns it; past that, reads it once more as a default run does, which fails the case saying why.
std::string await_session_id(const std::filesystem::path &info_path) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        try {
            if (std::optional<std::string> session_id =
                    session_id_in(nlohmann::json::parse(platform::read_file(info_path)))) {
                return std::move(*session_id);
            }
        } catch (const std::exception &) {
            // Not written yet, or not whole yet.
        }
        std::this_thread::sleep_for(1ms);
    }
    return read_session_id(info_path);
}

// The race at the fixed moments of a default run: the send, 50 ms, the hook check.
HookCheckResult race_by_default(const platform::TempDir &home, const std::string &listener_name,
                                const std::string &session_id, const std::string &race_token,
                                Diagnosis &diagnosis) {
    harness::step("sending the message");
    platform::Child send = start_send(home.path(), listener_name, race_token + "\n");
    const Finished send_outcome = finish_send(send);
    diagnosis.ended("send", send_outcome.ending);
    harness::check_eq(send_outcome.exit_code, 0, "send must exit 0; stderr: " + send_outcome.errors->text());
    std::this_thread::sleep_for(50ms);
    harness::step("running the hook check");
    return run_hook_check(home.path(), session_id, race_token);
}

// Puts the two consumers on processors of their own, the listener on one and the hook check on another,
// so that they run at once and a claim can meet the other's within microseconds; and says how they were
// placed. With `this_thread`, the calling thread is kept on the hook check's processor too, until
// `this_thread` is reset: a pause run does so until its pause is over, while the hook check has nothing to
// do yet, so that between its release and its pause the listener runs on a processor of its own, unhindered
// by the case's wait for the pause's moment. (Against a listener that swallows a line once a stop was asked
// for, 11 runs in 300 caught it so, against 1 in 200 with this thread left where the system puts it and
// the same search of the pause.)
// Left where the system puts them when this process has one processor only, or the system refuses, and
// on Windows: under Wine the claim races were met less often with the consumers apart (a look at the
// message then its claim: 25 against 42 runs in 100; a line printed before the claim: 28 against 43).
std::string place_apart([[maybe_unused]] platform::Child &listener,
                        [[maybe_unused]] platform::Child &hook_check,
                        [[maybe_unused]] std::optional<platform::ThreadOnProcessor> *this_thread) {
#ifdef _WIN32
    return "not placed apart: the system places them";
#else
    try {
        const std::vector<unsigned> processors = platform::allowed_processors();
        if (processors.size() < 2)
            return "not placed apart: one processor only";
        listener.keep_on_processor(processors[0]);
        hook_check.keep_on_processor(processors[1]);
        std::string placed = "listener on " + std::to_string(processors[0]) + ", hook check on " +
                             std::to_string(processors[1]);
        if (this_thread != nullptr) {
            this_thread->emplace(processors[1]);
            placed += ", the case's thread with it until the pause is over";
        }
        return placed;
    } catch (const std::exception &error) {
        return std::string("not placed apart: ") + error.what();
    }
#endif
}

// Keeps the send on the listener's processor (on POSIX the one place_apart gave it), so that a listener
// woken by the send's first change of its state takes the processor from the send there and then, in the
// middle of what the send is doing, as on a machine of few processors; and says so. On a machine of many, a
// send on a processor of its own finishes what it writes long before the listener, woken on another, comes
// to look (a message written in place, not published whole: caught 0 of 300 exploring runs on fifteen
// processors with the send left where the system put it, 11 of 200 and 9 of 300 so).
std::string keep_with_listener(platform::Child &listener, platform::Child &send) {
    try {
        const std::vector<unsigned> processors = platform::allowed_processors();
        if (processors.size() < 2)
            return "where the system puts it: one processor only";
        listener.keep_on_processor(processors[0]);
        send.keep_on_processor(processors[0]);
        return "on the listener's processor, " + std::to_string(processors[0]);
    } catch (const std::exception &error) {
        return std::string("where the system puts it: ") + error.what();
    }
}

// The longest an exploring run holds its listener still, whatever its schedule and whatever the case waits
// for meanwhile: no longer than a default run gives the product to show the message. A sound product may
// make its send wait on its listener (a lock that the listener held when it was stopped); the case then lets
// the listener go at this limit rather than wait on it for good.
constexpr std::chrono::milliseconds hold_limit = message_wait;

// How an exploring run's race went: the hook check's result, and why the run could not meet the race, when
// its hold did not go as its schedule said (empty when it did).
struct ScheduledRace {
    HookCheckResult hook;
    std::string could_not_meet;
    std::optional<platform::Child> paused_stop; // the stop asked for during a pause, to be awaited
};

// How long a stop asked for during a pause has to put its request before the listener goes on: that cannot
// be seen from here, so as long as the longest that a stop at a run's end has taken in this program, from
// its start to its end (it puts its request before the listener has seen it, ended, and told the stop so:
// under Wine about 55 ms into a stop of 80), and never longer than as long as starting a product takes,
// and more. A slower stop only makes the pause meet nothing.
#ifdef _WIN32
constexpr std::chrono::milliseconds stop_settle_limit{500};
#else
constexpr std::chrono::milliseconds stop_settle_limit{50};
#endif

// How long into a pause the hook check starts, when it is what meets the pause: long enough that a claim
// the listener took before it was held is no longer a fresh one, as after a debugger's stop or a stalled
// disk, and short enough to cost a run little.
constexpr std::chrono::milliseconds hook_check_into_pause{30};

std::chrono::milliseconds stop_settle() {
    Clock::duration took{0};
    {
        const std::lock_guard lock(exploration_state().mutex);
        took = exploration_state().stop_took;
    }
    if (took == Clock::duration{0})
        return stop_settle_limit;
    return std::min(stop_settle_limit, std::chrono::ceil<std::chrono::milliseconds>(took));
}

// Starts `vesk stop` and leaves it running; what it prints goes nowhere.
platform::Child start_stop(const std::filesystem::path &home, const std::string &listener_name) {
    platform::Command command = product_command(home, {"stop", listener_name});
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::null;
    command.stderr_mode = platform::Stdio::null;
    return start_or_fail(command, "spawn stop failed");
}

// The race on a schedule: the listener held still from before the send until `moments.release` after the
// hook check starts (or never held, when `moments.free`), which starts `moments.gap` after the send ends
// (when negative, that long before the send's expected end, while it still runs). The hook check's process
// is started before the send, its input written but not ended: it "starts" when its input ends, as an agent
// host's hook reads all of it before it acts. So its moment does not carry the cost, and the noise, of
// starting a process, and a schedule can meet a window of microseconds. The two run on processors of
// their own (place_apart), so that neither waits for the other to leave a processor. The hold ends by
// hold_limit: a send that has not ended by then lets the listener go, and the run goes on unheld.
// `before_release` runs once the listener's moment is near, or its hold reaches the limit, before it is
// let go (each time: it does its work once).
ScheduledRace race_on_schedule(const platform::TempDir &home, platform::Child &listener,
                               const std::string &listener_name, const std::string &session_id,
                               const std::string &race_token, const schedule::Moments &moments,
                               Diagnosis &diagnosis, const std::function<void()> &before_release) {
    platform::Hold hold;
    Clock::time_point hold_ends = Clock::time_point::max();
    if (!moments.free) {
        harness::step("holding the listener still");
        try {
            hold = listener.hold();
        } catch (const std::exception &error) {
            fail_with("holding the listener still failed", error);
        }
        hold_ends = Clock::now() + hold_limit;
        if (hold.held())
            harness::property("held", std::to_string(hold.processes()) + " process(es)");
    }
    const bool was_held = hold.held();
    std::string could_not_meet;
    const std::string limit_text = std::to_string(hold_limit.count()) + " ms";
    const auto let_go = [&] {
        before_release();
        hold.release();
    };
    // Lets the listener go at `moment`, or at the hold's limit when that comes first.
    const auto release_at = [&](Clock::time_point moment) {
        if (!hold.held())
            return;
        harness::step("holding the listener still until its release");
        if (moment > hold_ends) {
            moment = hold_ends;
            could_not_meet = "the hold reached its limit of " + limit_text + " before its release";
        }
        before_release(); // its own time is not the moment's
        pause_until(moment);
        let_go();
    };
    platform::Child hook_check = start_hook_check(home.path(), session_id, false);
    std::optional<platform::ThreadOnProcessor> case_thread; // a pause run's, until its pause is over
    harness::property("processors",
                      place_apart(listener, hook_check, moments.pause ? &case_thread : nullptr));
    harness::step(hold.held() ? "sending the message while the listener is held still"
                              : "sending the message");
    const Clock::time_point send_started = Clock::now();
    platform::Child send = start_send(home.path(), listener_name, race_token + "\n");
    if (moments.free)
        harness::property("send", keep_with_listener(listener, send));
    Clock::duration send_took{0};
    {
        const std::lock_guard lock(exploration_state().mutex);
        send_took = exploration_state().send_took;
    }
    // The send's end, awaited on a thread of its own, so that the wait can be bounded while the listener is
    // held.
    std::future<Finished> send_end = std::async(std::launch::async, [&send] { return finish_send(send); });
    std::optional<Finished> send_outcome;
    // Once the send has ended: a failed send fails the case at once, the listener let go as it unwinds.
    const auto send_ended = [&] {
        if (hold.held() && send_end.wait_until(hold_ends) == std::future_status::timeout) {
            let_go();
            could_not_meet = "the hold blocked the send: the listener was let go after " + limit_text;
            harness::step("sending the message");
        }
        send_outcome = send_end.get();
        diagnosis.ended("send", send_outcome->ending);
        harness::check_eq(send_outcome->exit_code, 0,
                          "send must exit 0; stderr: " + send_outcome->errors->text());
    };
    Clock::time_point hook_at;
    if (moments.gap >= schedule::Micros{0}) {
        send_ended();
        hook_at = Clock::now() + moments.gap;
        // Measured only here, where nothing else waits on the send's end, and only when the hold held
        // nothing up.
        if (could_not_meet.empty()) {
            const std::lock_guard lock(exploration_state().mutex);
            exploration_state().send_took = hook_at - moments.gap - send_started;
        }
    } else {
        // The send's output waits in its pipes until the hook check has started.
        hook_at = send_started + send_took + moments.gap;
    }
    // A pause with a stop (see schedule::Moments), once the listener has been let go at `released`.
    std::optional<platform::Child> paused_stop;
    bool paused = false;
    const auto pause_if_drawn = [&](Clock::time_point released) {
        if (!moments.pause || paused || !was_held)
            return;
        paused = true;
        // Only once the send has ended: a stop before its end may make a sound product refuse it. (A drawn
        // pause always comes after; a seed given back may not.)
        const bool awaited_send = !send_outcome;
        if (awaited_send) {
            harness::step("sending the message");
            send_ended();
        }
        // A pause of a few microseconds may also have passed before the case comes to it; one of none holds
        // the listener at once, however long the case takes to come to it.
        const bool at_once = *moments.pause == schedule::Micros{0} && !awaited_send;
        if (!at_once && Clock::now() > released + *moments.pause) {
            harness::property("pause", awaited_send ? "none: the send ended after its moment"
                                                    : "none: its moment had passed when it came");
            if (could_not_meet.empty()) {
                could_not_meet = awaited_send ? "the send ended after the moment of the pause"
                                              : "the moment of the pause had passed when it came";
            }
            return;
        }
        pause_until(released + *moments.pause);
        platform::Hold again;
        try {
            again = listener.hold();
        } catch (const std::exception &error) {
            fail_with("holding the listener still again failed", error);
        }
        if (!again.held()) {
            harness::property("pause", "none: the listener had ended before it");
            return;
        }
        if (schedule::hook_check_meets(moments.pause_meets)) {
            // The stop first, when one meets the pause too; then the hook check runs to its end, or until the
            // hold's limit, while the listener is held, and the stop has had its time to put its request.
            const Clock::time_point held_at = Clock::now();
            std::chrono::milliseconds settle{0};
            if (schedule::stop_meets(moments.pause_meets)) {
                harness::step("asking the listener to stop while it is held still again");
                diagnosis.listener_asked_to_stop();
                paused_stop = start_stop(home.path(), listener_name);
                settle = stop_settle();
            }
            std::this_thread::sleep_for(hook_check_into_pause);
            harness::step("running the hook check while the listener is held still again");
            case_thread.reset();
            if (platform::Pipe *input = hook_check.stdin_pipe())
                input->close();
            wait_for_exit(hook_check, 1ms, hold_limit);
            if (paused_stop && Clock::now() < held_at + settle) {
                wait_for_exit(*paused_stop, 1ms,
                              std::chrono::ceil<std::chrono::milliseconds>(held_at + settle - Clock::now()));
            }
            again.release();
            const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held_at);
            harness::property("pause", "held " + std::to_string(held.count()) + " ms" +
                                           (paused_stop ? " while a stop was asked for" : "") +
                                           ", the hook check started after " +
                                           std::to_string(hook_check_into_pause.count()) + " ms of it");
            return;
        }
        harness::step("asking the listener to stop while it is held still again");
        diagnosis.listener_asked_to_stop();
        paused_stop = start_stop(home.path(), listener_name);
        const std::chrono::milliseconds settle = stop_settle();
        wait_for_exit(*paused_stop, 1ms, settle);
        again.release();
        case_thread.reset();
        harness::property("pause",
                          "held " + std::to_string(settle.count()) + " ms while a stop was asked for");
    };
    const Clock::time_point release_moment = hook_at + moments.release;
    // A pause that the hook check meets starts it: the listener is let go first, whatever its release.
    if (release_moment < hook_at || (moments.pause && schedule::hook_check_meets(moments.pause_meets))) {
        release_at(release_moment);
        if (moments.pause) {
            pause_if_drawn(Clock::now());
            hook_at = std::max(hook_at, Clock::now()); // the hook check starts once the pause is over
        }
    }
    pause_until(hook_at);
    harness::step("running the hook check");
    case_thread.reset(); // off the hook check's processor, once it runs
    if (platform::Pipe *input = hook_check.stdin_pipe())
        input->close();
    // A listener that has ended claims nothing: no moment of its release can meet the hook check's claim.
    // (After a pause, the stop asked for meanwhile may have ended it: that is what the pause seeks.)
    if (could_not_meet.empty() && !moments.close_reader && !paused && listener_ended(listener))
        could_not_meet = "the listener had ended before the hook check started";
    release_at(release_moment);
    pause_if_drawn(Clock::now());
    if (!send_outcome) {
        harness::step("sending the message");
        send_ended();
    }
    harness::step("running the hook check");
    if (!could_not_meet.empty())
        harness::property("could_not_meet", could_not_meet);
    return {finish_hook_check(hook_check, race_token), std::move(could_not_meet), std::move(paused_stop)};
}

// The case's steps, from the sandbox home to the verdict; `diagnosis` learns what the products say.
void race(const platform::TempDir &home, std::optional<platform::Child> &stream_child, Diagnosis &diagnosis) {
    const std::optional<harness::Exploration> exploration = harness::exploration();
    const Pace &pace = exploration ? exploring_pace : default_pace;
    // An exploring run's schedule, drawn first: whether the listener's output is read from the start
    // depends on it.
    std::optional<std::uint64_t> seed;
    schedule::Moments moments;
    if (exploration) {
        seed = schedule_seed(*exploration);
        try {
            moments = schedule::decode(*seed);
        } catch (const std::invalid_argument &error) {
            harness::fail(error.what());
        }
    }
    // The listener, followed line by line on a reader thread; its standard error drained on another.
    harness::step("starting the listener");
    // The token is formed before the listener starts, so that its stream is counted as it comes in.
    const std::string race_token = "RACE_TOKEN_" + unique_label("body");
    const std::string listener_name = unique_label("relay_duel");
    // An exploring run holds the listener with every process it starts: whichever of them claims the message
    // (one that a launcher started, one that it forks) is held with it.
    stream_child =
        spawn_product(home.path(), {"poll", listener_name, "listen", "--setup", "--pulse-interval", "10"}, {},
                      exploration.has_value());
    platform::Pipe stream_stdout = stream_child->take_stdout();
    if (!stream_stdout.valid()) {
        harness::fail("stream child stdout missing");
    }
    const auto listener_errors = std::make_shared<ErrorText>();
    platform::Pipe stream_stderr = stream_child->take_stderr();
    const std::uint64_t errors_pipe = platform::pipe_identity(stream_stderr);
    ReaderThread error_reader = start_reader(drain_errors, std::move(stream_stderr), listener_errors);
    diagnosis.listener_started(*stream_child, listener_errors);
    // The report of a stop carries the listener's standard error as every failure does.
    harness::on_stop_describe(
        [listener_errors] { return Diagnosis::errors_text("listener", listener_errors->text()); });
    const std::uint64_t stream_pipe = platform::pipe_identity(stream_stdout);
    const auto collector = std::make_shared<StreamCollector>(race_token);
    // Read on a thread from the start; in a run whose reader closes, kept unread until the listener's
    // release (see close_or_read below).
    std::optional<ReaderThread> reader;
    const auto read_on_a_thread = [&] {
        try {
            reader.emplace(read_stream, std::move(stream_stdout), collector);
        } catch (const std::system_error &error) {
            harness::fail(error.what());
        }
    };
    if (!moments.close_reader)
        read_on_a_thread();
    harness::step("waiting for the listener's info file");
    const std::filesystem::path info_path = listener_info_path(home.path(), listener_name);
    std::string session_id;
    if (exploration) {
        session_id = await_session_id(info_path);
    } else {
        std::this_thread::sleep_for(500ms);
        session_id = read_session_id(info_path);
    }

    // The hook check of the agent host's next turn, after the listener's end (exploring runs): started now,
    // its input written but not ended, so that its start costs nothing later, as the race's own.
    std::optional<platform::Child> next_turn;
    if (exploration)
        next_turn = start_hook_check(home.path(), session_id, false);

    // The race: one message, then the hook check while the listener is live.
    HookCheckResult hook;
    std::string could_not_meet;
    std::optional<platform::Child> paused_stop;
    if (exploration) {
        const std::string seed_text = std::to_string(*seed);
        harness::property("schedule_seed", seed_text);
        harness::property("schedule", schedule::describe(moments));
        const std::string schedule_line = "schedule: seed " + seed_text + ", " + schedule::describe(moments) +
                                          "; replay it with -Z unstable-options --schedule-seed " + seed_text;
        diagnosis.schedule(schedule_line);
        // A run that times out or is interrupted says its schedule too, before what the listener said.
        harness::on_stop_describe([listener_errors, schedule_line] {
            return "\n" + schedule_line + Diagnosis::errors_text("listener", listener_errors->text());
        });
        // Just before the listener is let go: in a run whose reader closes, what the held listener has
        // printed so far is read and its output closed, so that what it prints afterwards reaches nobody.
        const auto close_or_read = [&] {
            if (!stream_stdout.valid())
                return;
            std::size_t kept = 0;
            try {
                kept = read_what_is_held(stream_stdout, StreamLines(collector));
            } catch (const std::exception &error) {
                fail_with("reading the held listener's output failed", error);
            }
            stream_stdout.close();
            harness::property("reader", "closed before the release, after " + std::to_string(kept) +
                                            " byte(s) of output");
        };
        ScheduledRace raced = race_on_schedule(home, *stream_child, listener_name, session_id, race_token,
                                               moments, diagnosis, close_or_read);
        hook = std::move(raced.hook);
        could_not_meet = std::move(raced.could_not_meet);
        paused_stop = std::move(raced.paused_stop);
        // A listener that was never held (it had ended, or nothing could hold it) keeps its reader.
        if (stream_stdout.valid()) {
            harness::property("reader", "kept open: the listener was not held");
            read_on_a_thread();
        }
    } else {
        hook = race_by_default(home, listener_name, session_id, race_token, diagnosis);
    }
    diagnosis.ended("hook-check", hook.ending);
    diagnosis.hook_errors(hook.errors);
    harness::check_eq(hook.exit_status, 0, "hook-check must always exit 0");

    harness::step("waiting for the message");
    wait_for_token(*collector, hook, pace, exploration ? &*stream_child : nullptr);
    harness::step("stopping the listener");
    diagnosis.listener_asked_to_stop();
    // A stop asked for during a pause ends once the listener has taken its request and ended (or has ended
    // by then anyway); one that has not ended within the wait for a message is ended. A listener that has
    // ended is not asked again: that would only cost a process start.
    if (paused_stop) {
        wait_for_exit(*paused_stop, pace.exit_poll, message_wait);
        terminate_and_reap(*paused_stop);
    }
    const bool stops_a_listener = exploration && !listener_ended(*stream_child);
    if (!paused_stop || stops_a_listener) {
        const Clock::time_point stop_started = Clock::now();
        run_stop(home.path(), listener_name);
        if (stops_a_listener) {
            const std::lock_guard lock(exploration_state().mutex);
            exploration_state().stop_took =
                std::max(exploration_state().stop_took, Clock::now() - stop_started);
        }
    }
    harness::step("waiting for the listener to exit");
    wait_for_exit(*stream_child, pace.exit_poll);
    terminate_and_reap(*stream_child);
    if (reader)
        await_end_of("standard output", *reader, *stream_child, stream_pipe);
    await_end_of("standard error", error_reader, *stream_child, errors_pipe);

    // The agent host's next turn: a message still queued when the listener ended is its hook check's.
    std::optional<HookCheckResult> last_hook;
    if (next_turn) {
        harness::step("running the hook check after the listener's end");
        last_hook = finish_hook_check(*next_turn, race_token);
        diagnosis.ended("last hook-check", last_hook->ending);
        harness::check_eq(last_hook->exit_status, 0, "hook-check must always exit 0");
        harness::property("last_hook_check", std::to_string(last_hook->token_count) + " delivered");
    }

    // The verdict, over everything the listener printed until it ended.
    harness::step("judging the outcome");
    const StreamCollector::Snapshot stream = collector->snapshot();
    const std::uint64_t hook_count = hook.token_count;
    const std::uint64_t last_count = last_hook ? last_hook->token_count : 0;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (stream.token_count > most - hook_count || last_count > most - hook_count - stream.token_count) {
        harness::fail("token count overflows");
    }
    const std::uint64_t total = stream.token_count + hook_count + last_count;
    if (seed) {
        const schedule::Winner winner = winner_of(stream.token_count, hook_count, last_count);
        harness::property("delivered_by", winner_name(winner));
        learn_outcome(*exploration, *seed, winner, could_not_meet);
    }
    harness::check_eq(total, std::uint64_t{1},
                      verdict_message(stream.token_count, hook_count, stream.text, hook.stdout_text,
                                      last_hook ? &*last_hook : nullptr));
}

} // namespace

// A message sent to a listening session reaches it exactly once: on the listener's stream or in the hook
// check's output, never on both and never on neither, while the two race.
static_assert(__LINE__ + 1 == case_definition_line, "case_definition_line must name the line below");
void stream_and_hook_check_deliver_exactly_once() {
    harness::step("creating the sandbox home");
    platform::TempDir home = make_sandbox_home();
    std::optional<platform::Child> stream_child;
    Diagnosis diagnosis;
    try {
        race(home, stream_child, diagnosis);
    } catch (const harness::CaseFailure &failure) {
        // The failure's own text first, then what the products said about it.
        throw harness::CaseFailure(failure.what() + diagnosis.text(), failure.location());
    }
}

} // namespace relay_duel
