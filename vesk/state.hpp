#pragma once
// Where vesk keeps its state, what names it accepts, and the listener's info file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

// Exit statuses of every command.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// A command line or input that vesk refuses before writing anything; ends the command with exit_usage.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command that cannot do its work (missing listener, file-system error); ends it with exit_failure.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t max_name_bytes = 128;

// Throws BadInput naming `what` unless `value` is 1 to max_name_bytes letters, digits, '.', '_' or '-'
// and not "." or "..": such a name is one path component everywhere and never climbs out of its folder.
void check_name(std::string_view what, std::string_view value);

// The user's home: HOME, or USERPROFILE when HOME is unset or empty (a Windows session sets only that);
// nullopt when neither is set.
std::optional<std::filesystem::path> home_folder();

// The root of vesk's state: $KOV_HOME, else the home folder's .kov. Throws Failure when none is set.
std::filesystem::path kov_home();

// The folder that holds every listener's state folder.
std::filesystem::path veskery_folder();

// The state folder of listener `name` (a name that passed check_name).
std::filesystem::path listener_folder(std::string_view name);

// Throws Failure, naming `what` (e.g. "the state folder (KOV_HOME)") and folder `folder` and saying how to
// fix it, when the folder is no private place for this user's messages (os::not_private).
void check_private(const std::filesystem::path &folder, std::string_view what);

// listener_folder(name), checked on the way down from $KOV_HOME: veskery and NAME must be real folders,
// never symbolic links, and all three private to this user (check_private). With `create`, missing ones
// are created, private; without, nullopt when one is missing. Throws Failure naming the link, the odd
// entry or the folder that others may write.
std::optional<std::filesystem::path> checked_listener_folder(std::string_view name, bool create);

// File names inside a listener's state folder.
inline constexpr const char *info_file = "info.json";
inline constexpr const char *lifetime_lock_file = "lock";
// The folder of stop requests: one file per `vesk stop`, STOP.request, which that stop holds locked while
// it waits; the listener takes one by moving it to STOP.SESSION.taken (SESSION: the run that took it).
inline constexpr const char *stops_folder = "stops";
inline constexpr std::string_view request_suffix = ".request";
inline constexpr std::string_view taken_suffix = ".taken";
// The one stop request file of earlier vesk versions, and where their listener moved it; only cleared.
inline constexpr const char *legacy_stop_request_file = "stop-request";
inline constexpr const char *legacy_stop_taken_file = "stop-taken";
inline constexpr const char *pulse_file = "pulse";
// The counter by which earlier vesk versions numbered messages; read, never written.
inline constexpr const char *sequence_file = "sequence";

// What a listener records about its current or last run.
struct ListenerInfo {
    std::string name;
    std::string session_id;
    std::int64_t pid = 0;
    std::string started_at;
};

// Serialises `info` as the JSON object of info.json.
std::string info_json(const ListenerInfo &info);

// Reads `folder`/info.json. nullopt when the file does not exist; throws std::runtime_error, with the
// reason, when it exists but is unreadable, not JSON, or lacks a member.
std::optional<ListenerInfo> read_info(const std::filesystem::path &folder);

// The current time in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ" (os::wall_clock). Throws Failure naming the clock
// when it reads a year outside 1 to 9999.
std::string utc_timestamp();

} // namespace vesk
