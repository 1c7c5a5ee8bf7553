/*
 * Validates names, works out where vesk's state lives and reads and formats what is recorded
 * there. Paths are built in a chain: the root comes from the environment, the listeners' folder
 * hangs below it, and one listener's folder below that. Those path functions only compute, while
 * checked_listener_folder walks the same chain on disk and tests each level. Nothing is cached, so
 * every call reads the environment again. A name has to pass check_name before it is used as a
 * path component.
 */
#include "vesk/state.hpp"

#include "vesk/os.hpp"

#include "base/path.hpp"
#include "base/process_entry.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace vesk {

namespace fs = std::filesystem;

// The tests run from the whole value to its single bytes, and the first one that fails decides the
// message. The length counts bytes, not characters.
void check_name(std::string_view what, std::string_view value) {
    if (value.empty())
        throw BadInput(std::string(what) + " must not be empty");
    if (value.size() > max_name_bytes) {
        throw BadInput(std::string(what) + " is " + std::to_string(value.size()) + " bytes long; at most " +
                       std::to_string(max_name_bytes) + " are allowed");
    }
    if (value == "." || value == "..")
        throw BadInput(std::string(what) + " must not be \"" + std::string(value) + "\"");
    for (const char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) {
            // The cast through unsigned char stops a negative char from being sign-extended: byte
            // 0xc3 prints as 0xc3, not 0xffffffc3. The text is then four characters and a
            // terminator, which fits the buffer.
            char shown[8];
            std::snprintf(shown, sizeof shown, "0x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            throw BadInput(std::string(what) + " holds the byte " + shown +
                           "; only letters, digits, '.', '_' and '-' are allowed");
        }
    }
}

std::optional<fs::path> home_folder() {
    // A Windows session names the home in USERPROFILE and usually sets no HOME.
    for (const char *variable : {"HOME", "USERPROFILE"}) {
        // An empty variable counts as unset, so an empty HOME still lets USERPROFILE be tried.
        if (const auto home = base::environment_variable(variable); home && !home->empty())
            return base::path_from_utf8(*home);
    }
    return std::nullopt;
}

fs::path kov_home() {
    // A relative state folder would be another one in each working folder: a hook run by an agent host
    // from its own would find nothing.
    if (const auto kov = base::environment_variable("KOV_HOME"); kov && !kov->empty()) {
        fs::path path = base::path_from_utf8(*kov);
        if (!path.is_absolute())
            throw BadInput("KOV_HOME must be an absolute path, got '" + *kov + "'");
        return path;
    }
    if (const auto home = home_folder()) {
        if (!home->is_absolute()) {
            throw BadInput(
                "the home folder (HOME, else USERPROFILE) must be an absolute path when KOV_HOME is "
                "not set, got '" +
                base::utf8_of(*home) + "'");
        }
        return *home / ".kov";
    }
    throw Failure("none of KOV_HOME, HOME and USERPROFILE is set, so vesk has no place for its state");
}

fs::path veskery_folder() {
    return kov_home() / "veskery";
}

// Relies on a checked name: operator/ drops its left side when the right side is an absolute path,
// which would lead out of the state root.
fs::path listener_folder(std::string_view name) {
    return veskery_folder() / base::path_from_utf8(name);
}

void check_private(const fs::path &folder, std::string_view what) {
    // The returned problem is a phrase that continues the sentence after the folder's path; no
    // value means that the folder passed.
    if (const std::optional<std::string> problem = os::not_private(folder)) {
        const std::string shown = base::utf8_of(folder);
        throw Failure(std::string(what) + " " + shown + " " + *problem +
                      ": others could read, plant or remove messages there, so vesk refuses it. Make it "
                      "yours and private (" +
                      os::how_to_make_private(folder) + "), or set KOV_HOME to a folder of your own");
    }
}

std::optional<fs::path> checked_listener_folder(std::string_view name, bool create) {
    const fs::path home = kov_home();
    try {
        // $KOV_HOME itself is the user's choice and may well be a link; below it, nothing is followed.
        if (create)
            os::create_folders(home);
        bool checked_home = false;
        // Parent before child, so that a listener's folder is looked at only once the folder above
        // it has passed.
        for (const fs::path &folder : {veskery_folder(), listener_folder(name)}) {
            if (!os::ensure_folder(folder, create))
                return std::nullopt;
            // The root is judged once, after veskery is known to exist. Without `create`, a
            // missing veskery therefore gives nullopt before any privacy check.
            if (!checked_home) {
                check_private(home, "the state folder (KOV_HOME)");
                checked_home = true;
            }
            check_private(folder, folder == veskery_folder()
                                      ? "the listeners' folder"
                                      : "the state folder of listener " + std::string(name));
        }
    } catch (const os::NotARealEntry &error) {
        throw Failure(std::string(error.what()) + " (the state of listener " + std::string(name) + ")");
    }
    return listener_folder(name);
}

std::string info_json(const ListenerInfo &info) {
    // ordered_json keeps the members in the order of insertion; the plain json type would sort
    // them by key.
    nlohmann::ordered_json object;
    object["name"] = info.name;
    object["session_id"] = info.session_id;
    object["pid"] = info.pid;
    object["started_at"] = info.started_at;
    return object.dump(2) + "\n";
}

std::optional<ListenerInfo> read_info(const fs::path &folder) {
    const fs::path path = folder / info_file;
    const std::optional<std::string> text = os::read_file(path);
    if (!text)
        return std::nullopt;
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error(base::utf8_of(path) + " is not JSON: " + error.what());
    }
    if (!object.is_object())
        throw std::runtime_error(base::utf8_of(path) + " holds no JSON object");
    ListenerInfo info;
    // Copies one required member into `out`, whose type selects the JSON type to demand. The test
    // comes before get() because get() converts between number types: a pid of 12.7 would
    // otherwise be read as 12. Members not asked for are ignored.
    const auto member = [&](const char *key, auto &out) {
        const auto found = object.find(key);
        using Out = std::remove_reference_t<decltype(out)>;
        const bool fits =
            found != object.end() &&
            (std::is_same_v<Out, std::string> ? found->is_string() : found->is_number_integer());
        if (!fits)
            throw std::runtime_error(base::utf8_of(path) + " lacks a valid \"" + key + "\" member");
        out = found->template get<Out>();
    };
    member("name", info.name);
    member("session_id", info.session_id);
    member("pid", info.pid);
    member("started_at", info.started_at);
    return info;
}

std::string utc_timestamp() {
    const os::WallTime now = os::wall_clock();
    // The calendar from <chrono>, not gmtime_r, which the Windows C runtime lacks; from whole seconds, as
    // a count of nanoseconds would wrap after 2262.
    constexpr std::int64_t first = -62135596800; // 0001-01-01T00:00:00Z
    constexpr std::int64_t last = 253402300799;  // 9999-12-31T23:59:59Z
    // Within these bounds the year fits the four digits of the format.
    if (now.seconds < first || now.seconds > last) {
        throw Failure("the system clock reads " + std::to_string(now.seconds) +
                      " s since 1970-01-01, outside the years 1 to 9999");
    }
    const std::chrono::sys_seconds seconds{std::chrono::seconds(now.seconds)};
    // floor rounds towards the past, also before 1970: second -1 belongs to day -1 and leaves
    // 86399 s, so it shows as 1969-12-31T23:59:59. Truncation would give day 0 and a negative
    // time.
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    char full[48];
    // Milliseconds are cut, not rounded: 999,999,999 ns shows as .999, so nothing has to carry
    // into the seconds.
    std::snprintf(full, sizeof full, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(now.nanoseconds / 1'000'000));
    return full;
}

} // namespace vesk
