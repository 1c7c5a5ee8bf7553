// `vesk hook-check`: the agent host's hook, which hands the session every message no one delivered yet.

#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "vesk/commands.hpp"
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
    if (auto id = base::environment_variable("VESK_SESSION_ID"); id && !id->empty())
        return id;
    const nlohmann::json input = nlohmann::json::parse(hook_input, nullptr, false);
    if (input.is_object()) {
        const auto id = input.find("session_id");
        if (id != input.end() && id->is_string())
            return id->get<std::string>();
    }
    return std::nullopt;
}

// The state folder of the listener whose info.json holds `session_id`. Every other listener's state is only
// read, never changed: one whose info.json is damaged, unreadable, a link, or names another listener is
// skipped with a note.
std::optional<fs::path> listener_of(const std::string &session_id) {
    const fs::path veskery = veskery_folder();
    const os::EntryKind kind = os::entry_kind(veskery);
    if (kind == os::EntryKind::missing)
        return std::nullopt;
    if (kind != os::EntryKind::folder) {
        std::cerr << "vesk: hook-check: " << base::utf8_of(veskery)
                  << " is not a folder (a link?); nothing is delivered\n";
        return std::nullopt;
    }
    try {
        check_private(kov_home(), "the state folder (KOV_HOME)");
        check_private(veskery, "the listeners' folder");
    } catch (const Failure &error) {
        std::cerr << "vesk: hook-check: " << error.what() << "; nothing is delivered\n";
        return std::nullopt;
    }
    for (const std::string &name : os::list_folder(veskery)) {
        try {
            check_name("", name);
        } catch (const BadInput &) {
            continue; // not a listener's folder
        }
        const fs::path folder = veskery / base::path_from_utf8(name);
        const os::EntryKind entry_kind = os::entry_kind(folder);
        if (entry_kind == os::EntryKind::link) {
            std::cerr << "vesk: hook-check: skipping listener " << name
                      << ": its folder is a symbolic link\n";
            continue;
        }
        if (entry_kind != os::EntryKind::folder)
            continue;
        try {
            const std::optional<ListenerInfo> info = read_info(folder);
            if (!info)
                continue;
            if (info->name != name) {
                std::cerr << "vesk: hook-check: skipping listener " << name
                          << ": its info.json belongs to listener " << info->name << "\n";
                continue;
            }
            if (info->session_id == session_id) {
                check_private(folder, "the state folder of listener " + name);
                return folder;
            }
        } catch (const std::exception &error) {
            std::cerr << "vesk: hook-check: skipping listener " << name << ": " << error.what() << "\n";
        }
    }
    return std::nullopt;
}

void deliver(const fs::path &folder, os::Termination &termination) {
    const Spool spool(folder);
    // The listener made the spool when it started; one with a folder missing is being removed, and the
    // hook check brings none of it back.
    if (!spool.layout_present())
        return;
    Consumer consumer(spool);
    consumer.recover_abandoned();
    for (const std::string &id : consumer.pending()) {
        // A termination request ends the run between two messages: the line in hand is finished and its
        // claim completed first, so a host's time limit never leaves a claim to be printed again.
        if (termination.requested())
            break;
        if (consumer.deliver(id, os::write_stdout) == Consumer::Delivery::output_failed) {
            std::cerr << "vesk: hook-check: " << describe_output_failure(consumer.output_failure())
                      << "; the messages after it stay queued as well\n";
            break;
        }
    }
    if (consumer.contested_claims() > 0) {
        std::cerr << "vesk: hook-check: " << consumer.contested_claims()
                  << " pending message(s) claimed first by another consumer\n";
    }
    if (consumer.failed_claims() > 0) {
        std::cerr << "vesk: hook-check: " << consumer.failed_claims()
                  << " queued entr(y/ies) could not be claimed (reported above)\n";
    }
}

} // namespace

int run_hook_check() noexcept {
    try {
        os::ignore_broken_pipe();
        // Drained in full even when the environment names the session, so the host's write never fails.
        bool truncated = false;
        const std::string hook_input = os::read_stdin(hook_input_limit, truncated).value_or("");
        // Until now a termination request simply ends the process, which holds nothing yet; from here on it
        // is noted and honoured between two messages.
        os::Termination &termination = os::Termination::take_over();
        const std::optional<std::string> session_id = session_from(truncated ? std::string() : hook_input);
        if (!session_id) {
            std::cerr << "vesk: hook-check: no session id (set VESK_SESSION_ID or pass {\"session_id\":...} "
                         "on standard input)\n";
            return exit_ok;
        }
        // A session without a vesk listener is the common case for a host-wide hook: nothing to say.
        if (const std::optional<fs::path> folder = listener_of(*session_id))
            deliver(*folder, termination);
    } catch (const std::exception &error) {
        std::cerr << "vesk: hook-check: " << error.what() << "\n";
    }
    return exit_ok;
}

} // namespace vesk
