#pragma once
// The exactly-once delivery race case and the routines it is built from.

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/temp_dir.hpp"
#include "text/bounded.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay_duel {

// Absolute path of the vesk executable, exactly as configured at build time.
std::string product_path();

// The host settings text that the sandbox home's `.claude/settings.json` holds for `product`.
std::string host_settings_text(std::string_view product);

// The product's state seed, `.claude/LIVE_AGENT_IDS.json`.
inline constexpr std::string_view live_agent_ids_seed = R"({"ids":[],"last_used":""})";

// Creates the sandbox home for `product`: a new temporary folder (in `in`, by default the system's temporary
// location) holding `.claude/settings.json` and `.claude/LIVE_AGENT_IDS.json`. Fails the case on any
// file-system error, leaving nothing behind. Without a product: the case's, where the case puts its home
// (sandbox_location()).
platform::TempDir make_sandbox_home(std::string_view product, const std::filesystem::path &in = {});
platform::TempDir make_sandbox_home();

// Where the case puts its sandbox home: the system's temporary location, except in an exploring run on
// Linux with no TMPDIR set, which puts it in memory, in /dev/shm where that is a folder it may write: the
// product's writes and flushes then cost no disk's time, whose noise of milliseconds would hide a window of
// microseconds. Empty for the system's temporary location.
std::filesystem::path sandbox_location();

// Starts vesk with `arguments` under the sandbox environment of `home` plus `extra_env`, standard output
// and standard error piped, standard input inherited; `as_a_whole`: with every process it starts, for a
// hold (platform::Command::hold_as_a_whole). Fails the case with "spawn failed".
platform::Child spawn_product(const std::filesystem::path &home, const std::vector<std::string> &arguments,
                              const std::vector<std::pair<std::string, std::string>> &extra_env,
                              bool as_a_whole = false);

// `prefix`, "_", this process's id, "_", the wall clock's nanoseconds since the Unix epoch.
std::string unique_label(std::string_view prefix);
std::string format_label(std::string_view prefix, std::uint32_t process_id, platform::uint128 nanoseconds);

// How much of each text that a product prints a failure message shows: the first and the last bytes, with
// "[... N bytes cut ...]" between them. Standard output (the listener's stream, the hook check's output):
inline constexpr std::size_t output_head_size = 2048;
inline constexpr std::size_t output_tail_size = 6144;
// Standard error:
inline constexpr std::size_t errors_head_size = 1024;
inline constexpr std::size_t errors_tail_size = 3072;

// What the listener's standard output holds, as whole lines each followed by one line break: the exact
// number of occurrences of the race token in it, and its first and last bytes. Shared by the reader thread
// (which appends) and the case's thread (which copies). The lock is held for one append or one copy, never
// longer.
class StreamCollector {
  public:
    explicit StreamCollector(std::string token) : token_(std::move(token)) {}

    const std::string &token() const noexcept { return token_; }

    // Appends one whole line, kept as `line` holds it, then one line break. `token_count` is the number of
    // occurrences of the token in everything appended, this line and its line break included.
    void append_line(const text::BoundedText &line, std::uint64_t token_count);

    struct Snapshot {
        std::uint64_t token_count = 0;
        std::string text; // the kept text, cut as text::BoundedText::text() cuts it
    };
    Snapshot snapshot() const;
    std::uint64_t token_count() const;

  private:
    const std::string token_;
    mutable std::mutex mutex_;
    text::BoundedText text_{output_head_size, output_tail_size};
    std::uint64_t token_count_ = 0;
};

// Follows the lines of `pipe` into `collector` until the end of the stream, a failed read or the first line
// that is not valid UTF-8 (which is dropped, with everything after it). A CR LF line ending counts as LF.
// A line of any length is taken in parts: what is held does not grow with it.
void read_stream(platform::Pipe pipe, std::shared_ptr<StreamCollector> collector) noexcept;

// What a product process wrote to its standard error, kept for failure messages within a fixed size.
// Appended to by one thread, read by another.
class ErrorText {
  public:
    void append(std::string_view bytes);
    // The kept text, ill-formed UTF-8 replaced, with "[... N bytes cut ...]" where bytes were cut.
    std::string text() const;

  private:
    mutable std::mutex mutex_;
    text::BoundedText kept_{errors_head_size, errors_tail_size};
};

// Reads `pipe` to its end into `kept`: a product that writes much to its standard error is never held up.
void drain_errors(platform::Pipe pipe, std::shared_ptr<ErrorText> kept) noexcept;

// What vesk's hook check printed, and how it ended. Its standard error and the way it ended serve only the
// failure messages.
struct HookCheckResult {
    std::uint64_t token_count = 0; // occurrences of the token in everything it printed
    std::string stdout_text;       // what it printed, ill-formed UTF-8 replaced, cut as the stream's text
    std::int32_t exit_status = -1;
    std::shared_ptr<ErrorText> errors;
    platform::Ending ending;
};

// Runs `vesk hook-check` for `session_id` the way an agent host does, counting `token` in its output.
HookCheckResult run_hook_check(const std::filesystem::path &home, std::string_view session_id,
                               const std::string &token);

// The report of a broken exactly-once invariant: both counts and both texts in quoted form; in an
// exploring run also the count and text of the hook check that ran after the listener's end (`last_hook`).
std::string verdict_message(std::uint64_t stream_count, std::uint64_t hook_count,
                            std::string_view stream_text, std::string_view hook_text,
                            const HookCheckResult *last_hook = nullptr);

// The case: a message sent to a listening session is delivered exactly once, on the listener's stream
// or by the hook check.
void stream_and_hook_check_deliver_exactly_once();

// The line of tests/relay_duel.cpp where the case's definition stands, for the harness's listing; the
// module checks it as it compiles.
inline constexpr std::size_t case_definition_line = 1243;

} // namespace relay_duel
