// `vesk hook-check`: the agent host's hook, which hands the session every message no one delivered yet.

#include "vesk/commands.hpp"
#include "base/path.hpp"

#include "base/process_entry.hpp"
#include "vesk/os.hpp"
#include "vesk/spool.hpp"
#include "vesk/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Hook input larger than this is drained but not parsed.
constexpr std::size_t hook_input_limit = 1 << 20;

std::optional<std::string> session_from(const std::string &hook_input) {
    if (auto id = base::environment_variable("VESK_SESSION_ID"); id && !id->empty()) return id;
    const nlohmann::json input = nlohmann::json::parse(hook_input, nullptr, false);
    if (input.is_object()) {
        const auto id = input.find("session_id");
        if (id != input.end() && id->is_string()) return id->get<std::string>();
    }
    return std::nullopt;
}

// Moves a corrupt info.json aside, so that later hook checks do not report it again.
void set_aside(const fs::path &folder) {
    std::error_code error;
    fs::create_directories(folder / "bad", error);
    if (!error) fs::rename(folder / info_file, folder / "bad" / ("info.json." + os::random_hex(4)), error);
    if (error) std::cerr << "vesk: could not move it aside: " << error.message() << "\n";
}

std::optional<fs::path> listener_of(const std::string &session_id) {
    const fs::path veskery = veskery_folder();
    if (!fs::is_directory(veskery)) return std::nullopt;
    for (const fs::directory_entry &entry : fs::directory_iterator(veskery)) {
        const std::string name = base::utf8_of(entry.path().filename());
        if (name.empty() || name.front() == '.' || !entry.is_directory()) continue;
        try {
            const std::optional<ListenerInfo> info = read_info(entry.path());
            if (info && info->session_id == session_id) return entry.path();
        } catch (const std::exception &error) {
            std::cerr << "vesk: skipping listener " << name << ": " << error.what() << "\n";
            set_aside(entry.path());
        }
    }
    return std::nullopt;
}

void deliver(const fs::path &folder) {
    const Spool spool(folder);
    spool.create_layout();
    Consumer consumer(spool);
    consumer.recover_abandoned();
    for (const std::string &id : consumer.pending()) {
        std::optional<Claim> claim = consumer.claim(id);
        if (!claim) continue;
        if (!os::write_stdout(delivery_line(claim->message))) {
            consumer.release(*claim);
            std::cerr << "vesk: hook-check: standard output is closed; undelivered messages stay queued\n";
            return;
        }
        consumer.complete(*claim);
    }
}

} // namespace

int run_hook_check() noexcept {
    try {
        os::ignore_broken_pipe();
        // Drained in full even when the environment names the session, so the host's write never fails.
        bool truncated = false;
        const std::string hook_input = os::read_stdin(hook_input_limit, truncated);
        const std::optional<std::string> session_id = session_from(truncated ? std::string() : hook_input);
        if (!session_id) {
            std::cerr << "vesk: hook-check: no session id (set VESK_SESSION_ID or pass {\"session_id\":...} "
                         "on standard input)\n";
            return exit_ok;
        }
        // A session without a vesk listener is the common case for a host-wide hook: nothing to say.
        if (const std::optional<fs::path> folder = listener_of(*session_id)) deliver(*folder);
    } catch (const std::exception &error) {
        std::cerr << "vesk: hook-check: " << error.what() << "\n";
    }
    return exit_ok;
}

} // namespace vesk
