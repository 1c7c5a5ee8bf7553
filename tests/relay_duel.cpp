#include "tests/relay_duel.hpp"

#include "base/path.hpp"
#include "harness/harness.hpp"
#include "platform/line_reader.hpp"
#include "platform/system.hpp"
#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <source_location>
#include <thread>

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
    return {{"HOME", base::utf8_of(home)}, {"USERPROFILE", base::utf8_of(home)}, {"KOV_HOME", base::utf8_of(home / ".kov")}};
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
    const auto member = document.is_object() ? document.find("session_id") : document.end();
    if (member == document.end() || !member->is_string()) {
        harness::fail("session_id field missing");
    }
    return member->get<std::string>();
}

// The reader thread: joined when the listener has ended, left to run by itself when the case fails first.
// It owns everything it touches (the pipe and its share of the collector), so it may outlive the case.
class ReaderThread {
  public:
    ReaderThread(platform::Pipe pipe, std::shared_ptr<StreamCollector> collector)
        : thread_(read_stream, std::move(pipe), std::move(collector)) {}
    ReaderThread(const ReaderThread &) = delete;
    ReaderThread &operator=(const ReaderThread &) = delete;
    ~ReaderThread() {
        if (thread_.joinable()) thread_.detach();
    }
    void join() noexcept {
        try {
            thread_.join();
        } catch (const std::system_error &) {
            // Joining is tidy-up: its outcome is not the case's.
        }
    }

  private:
    std::thread thread_;
};

ReaderThread start_reader(platform::Pipe pipe, std::shared_ptr<StreamCollector> collector) {
    try {
        return ReaderThread(std::move(pipe), std::move(collector));
    } catch (const std::system_error &error) {
        harness::fail(error.what());
    }
}

// Runs `vesk send` with the delivery line on its standard input; returns its exit code and standard error.
platform::Output run_send(const std::filesystem::path &home, const std::string &listener_name,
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
    } catch (const std::exception &error) {
        fail_with("write to deliver stdin failed", error);
    }
    try {
        return send.wait_with_output();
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
        platform::Child::start(command).wait_with_output();
    } catch (const std::exception &) {
        // The second wait and the forced termination follow whatever happened here.
    }
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Waits, at most 2 s, until the token shows on the stream or in the hook's output.
void wait_for_token(const StreamCollector &collector, const HookCheckResult &hook, std::string_view token) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(collector.snapshot(), token) || contains(hook.stdout_text, token)) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// Waits, at most 12 s, until the stream child has exited; a failed question ends the wait too.
void wait_for_exit(platform::Child &child) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (child.try_wait().has_value()) return;
        } catch (const std::exception &) {
            return;
        }
        std::this_thread::sleep_for(200ms);
    }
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

platform::TempDir make_sandbox_home(std::string_view product) {
    try {
        platform::TempDir home = platform::TempDir::create();
        const std::filesystem::path claude = home.path() / ".claude";
        std::filesystem::create_directories(claude);
        platform::write_file(claude / "settings.json", host_settings_text(product));
        platform::write_file(claude / "LIVE_AGENT_IDS.json", live_agent_ids_seed);
        return home;
    } catch (const std::exception &error) {
        harness::fail(error.what());
    }
}

platform::TempDir make_sandbox_home() { return make_sandbox_home(product_path()); }

platform::Child spawn_product(const std::filesystem::path &home, const std::vector<std::string> &arguments,
                              const Environment &extra_env) {
    platform::Command command = product_command(home, arguments);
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

void StreamCollector::append_line(std::string_view line) {
    const std::lock_guard lock(mutex_);
    text_.append(line);
    text_.push_back('\n');
}

std::string StreamCollector::snapshot() const {
    const std::lock_guard lock(mutex_);
    return text_;
}

void read_stream(platform::Pipe pipe, std::shared_ptr<StreamCollector> collector) noexcept {
    try {
        platform::LineReader reader(std::move(pipe));
        std::string line;
        while (reader.read_line(line) && text::is_valid_utf8(line)) {
            if (line.ends_with('\n')) {
                line.pop_back();
                if (line.ends_with('\r')) line.pop_back();
            }
            collector->append_line(line);
        }
    } catch (const std::exception &) {
        // A failed read (or lock) ends the reading; the lines kept so far stay in the collector.
    }
}

HookCheckResult run_hook_check(const std::filesystem::path &home, std::string_view session_id) {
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
    } catch (const std::exception &error) {
        harness::fail(error.what());
    }
    platform::Output output;
    try {
        output = hook.wait_with_output();
    } catch (const std::exception &error) {
        fail_with("wait hook-check failed", error);
    }
    return HookCheckResult{text::decode_lossy(output.out), output.exit_code};
}

std::string verdict_message(std::size_t stream_count, std::size_t hook_count, std::string_view stream_text,
                            std::string_view hook_text) {
    return "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
           " hook_count=" + std::to_string(hook_count) + " (expected total=1)\nstream stdout: " +
           text::quoted(stream_text) + "\nhook stdout: " + text::quoted(hook_text);
}

// A message sent to a listening session reaches it exactly once: on the listener's stream or in the hook
// check's output, never on both and never on neither, while the two race.
void stream_and_hook_check_deliver_exactly_once() {
    const platform::TempDir home = make_sandbox_home();

    // The listener, followed line by line on a reader thread.
    const std::string listener_name = unique_label("relay_duel");
    platform::Child stream_child = spawn_product(
        home.path(), {"poll", listener_name, "listen", "--setup", "--pulse-interval", "10"}, {});
    platform::Pipe stream_stdout = stream_child.take_stdout();
    if (!stream_stdout.valid()) {
        harness::fail("stream child stdout missing");
    }
    const auto collector = std::make_shared<StreamCollector>();
    ReaderThread reader = start_reader(std::move(stream_stdout), collector);
    std::this_thread::sleep_for(500ms);
    const std::string session_id = read_session_id(listener_info_path(home.path(), listener_name));

    // The race: one message, then the hook check while the listener is live.
    const std::string race_token = "RACE_TOKEN_" + unique_label("body");
    const platform::Output send_outcome = run_send(home.path(), listener_name, race_token + "\n");
    harness::check_eq(send_outcome.exit_code, 0, "send must exit 0; stderr: " + text::decode_lossy(send_outcome.err));
    std::this_thread::sleep_for(50ms);
    const HookCheckResult hook = run_hook_check(home.path(), session_id);
    harness::check_eq(hook.exit_status, 0, "hook-check must always exit 0");

    wait_for_token(*collector, hook, race_token);
    run_stop(home.path(), listener_name);
    wait_for_exit(stream_child);
    terminate_and_reap(stream_child);
    reader.join();

    // The verdict, over everything the listener printed until it ended.
    const std::string stream_text = collector->snapshot();
    const std::size_t stream_count = text::count_occurrences(stream_text, race_token);
    const std::size_t hook_count = text::count_occurrences(hook.stdout_text, race_token);
    if (stream_count > std::numeric_limits<std::size_t>::max() - hook_count) {
        harness::fail("token count overflows");
    }
    const std::size_t total = stream_count + hook_count;
    harness::check_eq(total, std::size_t{1}, verdict_message(stream_count, hook_count, stream_text, hook.stdout_text));
}

} // namespace relay_duel
