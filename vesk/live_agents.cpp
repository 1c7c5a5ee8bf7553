#include "vesk/live_agents.hpp"

#include "base/path.hpp"
#include "vesk/os.hpp"
#include "vesk/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

namespace vesk {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// How long a change of the list waits for another process's change to finish.
constexpr std::chrono::milliseconds live_agents_lock_limit{10'000};

// True when the list at `path`, or the folder that holds it, does not exist (or cannot be looked at).
bool list_missing(const fs::path &path) noexcept {
    try {
        return !os::is_folder(path.parent_path()) || os::entry_kind(path) == os::EntryKind::missing;
    } catch (const std::exception &) {
        return true;
    }
}

// Runs `change` on the parsed list under the lock and writes the result back when it returns true.
// With `quiet_when_missing`, a missing list or folder is no problem worth a word.
bool update_list(const char *action, const std::function<bool(Json &)> &change,
                 bool quiet_when_missing = false) noexcept {
    try {
        const std::optional<fs::path> path = live_agents_path();
        if (!path) {
            if (!quiet_when_missing)
                std::cerr << "vesk: cannot " << action << ": neither HOME nor USERPROFILE is set\n";
            return false;
        }
        // The agent host's folder may well be a link (dotfiles often are); the list itself is never followed.
        if (list_missing(*path)) {
            if (!quiet_when_missing)
                std::cerr << "vesk: cannot " << action << ": " << base::utf8_of(*path) << " does not exist\n";
            return false;
        }
        fs::path lock_path = *path;
        lock_path += ".lock";
        const std::optional<os::FileLock> lock = os::FileLock::acquire_within(lock_path, live_agents_lock_limit);
        if (!lock) {
            std::cerr << "vesk: cannot " << action << ": another process has held " << base::utf8_of(lock_path)
                      << " for " << live_agents_lock_limit.count() / 1000
                      << " s (a stopped or hung agent host?); the list was left unchanged\n";
            return false;
        }
        const std::optional<std::string> text = os::read_file(*path);
        if (!text) {
            if (!quiet_when_missing)
                std::cerr << "vesk: cannot " << action << ": " << base::utf8_of(*path) << " does not exist\n";
            return false;
        }
        Json list = Json::parse(*text, nullptr, false);
        if (list.is_discarded() || !list.is_object() || !list.contains("ids") || !list["ids"].is_array()) {
            std::cerr << "vesk: cannot " << action << ": " << base::utf8_of(*path)
                      << " is not an object with an \"ids\" array; left unchanged\n";
            return false;
        }
        if (change(list))
            os::write_file_atomically(*path, list.dump(), true);
        return true;
    } catch (const std::exception &error) {
        // Removed while it was being changed (with the home that held it): as if it had been missing.
        if (const auto path = live_agents_path(); quiet_when_missing && path && list_missing(*path))
            return false;
        std::cerr << "vesk: cannot " << action << ": " << error.what() << "\n";
        return false;
    }
}

} // namespace

std::optional<fs::path> live_agents_path() {
    if (const auto home = home_folder())
        return *home / ".claude" / "LIVE_AGENT_IDS.json";
    return std::nullopt;
}

bool register_live_agent(std::string_view session_id) noexcept {
    return update_list("register the session in the live-agent list", [&](Json &list) {
        Json &ids = list["ids"];
        bool listed = false;
        for (const Json &id : ids)
            listed = listed || (id.is_string() && id.get<std::string>() == session_id);
        if (!listed)
            ids.push_back(std::string(session_id));
        list["last_used"] = std::string(session_id);
        return true;
    });
}

namespace {

bool remove_id(Json &list, std::string_view session_id) {
    Json &ids = list["ids"];
    Json kept = Json::array();
    for (const Json &id : ids) {
        if (!(id.is_string() && id.get<std::string>() == session_id))
            kept.push_back(id);
    }
    const bool changed = kept.size() != ids.size();
    ids = std::move(kept);
    const auto last_used = list.find("last_used");
    if (last_used != list.end() && last_used->is_string() && last_used->get<std::string>() == session_id) {
        std::string fallback;
        for (const Json &id : ids) {
            if (id.is_string())
                fallback = id.get<std::string>();
        }
        *last_used = fallback;
        return true;
    }
    return changed;
}

} // namespace

void unregister_live_agent(std::string_view session_id) noexcept {
    // A list removed meanwhile (with the home that held it) lists nobody: nothing to undo.
    update_list(
        "remove the session from the live-agent list",
        [&](Json &list) { return remove_id(list, session_id); }, true);
}

void prune_live_agent(std::string_view session_id) noexcept {
    update_list(
        "remove a dead run's session from the live-agent list",
        [&](Json &list) { return remove_id(list, session_id); }, true);
}

} // namespace vesk
