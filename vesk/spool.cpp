#include "vesk/spool.hpp"
#include "base/path.hpp"

#include "vesk/fault.hpp"
#include "vesk/state.hpp"

#include "text/escape.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <map>
#include <system_error>
#include <utility>

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Names starting with a dot are temporary files of other writers, never messages.
bool is_hidden(const std::string &name) {
    return name.empty() || name.front() == '.';
}

std::vector<std::string> visible_names(const fs::path &folder) {
    std::vector<std::string> names = os::list_folder(folder);
    std::erase_if(names, is_hidden);
    return names;
}

// The clock in nanoseconds since 1970 for queued_at_ns, held to what 64 bits hold (the years 1677 to
// 2262): the value is information for readers and orders nothing.
std::int64_t queued_at_ns(const os::WallTime &time) {
    constexpr std::int64_t billion = 1'000'000'000;
    if (time.seconds > (INT64_MAX - time.nanoseconds) / billion)
        return INT64_MAX;
    if (time.seconds < INT64_MIN / billion)
        return INT64_MIN;
    return time.seconds * billion + time.nanoseconds;
}

Message parse_message(const std::string &text) {
    const nlohmann::json object = nlohmann::json::parse(text);
    Message message;
    message.id = object.at("id").get<std::string>();
    message.sender = object.at("sender").get<std::string>();
    message.body = object.at("body").get<std::string>();
    message.queued_at_ns = object.at("queued_at_ns").get<std::int64_t>();
    return message;
}

// The delivery line's escaping rule: backslash, line break, carriage return and tab by name, every other
// control character (C0, DEL, C1, U+2028, U+2029) as \u{hex}.
struct DeliveryRule {
    // How many bytes the control character at `i` takes, or 0 when a plain character starts there.
    static std::size_t control_length(std::string_view body, std::size_t i) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(body[i + k]); };
        if (byte(0) < 0x20 || byte(0) == 0x7f || byte(0) == '\\')
            return 1;
        if (byte(0) == 0xc2 && i + 1 < body.size() && byte(1) <= 0x9f)
            return 2;
        const bool line_or_paragraph_separator =
            byte(0) == 0xe2 && i + 2 < body.size() && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9);
        if (line_or_paragraph_separator)
            return 3;
        return 0;
    }

    std::size_t find(std::string_view body, std::size_t from) const {
        while (from < body.size() && control_length(body, from) == 0)
            ++from;
        return from;
    }

    std::size_t write(std::string &out, std::string_view body, std::size_t at) const {
        const std::size_t length = control_length(body, at);
        const auto last = static_cast<unsigned char>(body[at + length - 1]);
        switch (length == 1 ? body[at] : '\0') {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            text::append_unicode_escape(out, length == 3 ? 0x2000u + last - 0x80u : last);
        }
        return length;
    }
};

} // namespace

std::string delivery_line(const Message &message) {
    std::string line;
    line.reserve(message.sender.size() + message.body.size() + 8);
    line += '[';
    text::append_escaped(line, message.sender, DeliveryRule{});
    line += "] ";
    text::append_escaped(line, message.body, DeliveryRule{});
    line += '\n';
    return line;
}

std::string describe_output_failure(const os::WriteOutcome &outcome) {
    std::string text = outcome.disk_full ? "the disk of standard output is full"
                       : outcome.closed  ? "standard output is closed"
                                         : "standard output failed";
    text += " (" + outcome.error + "); ";
    if (outcome.written > 0) {
        text += "a torn line (" + std::to_string(outcome.written) + " of " + std::to_string(outcome.size) +
                " bytes, without its line break) was left there, and its message stays queued to come again "
                "whole";
    } else {
        text += "the message being written stays queued";
    }
    return text;
}

Spool::Spool(fs::path state_folder) : folder_(std::move(state_folder)) {}

namespace {

// The longest name of a claim (cur/ID.OWNER) that any process can make: an id of the widest time stamp,
// process id and unique part, and an owner of the widest process id.
std::string longest_claim_name() {
    const std::string pid(19, '9');
    return std::string(20, '9') + "." + pid + "." + std::string(12, 'f') + ".p" + pid + "-" +
           std::string(16, 'f');
}

} // namespace

void Spool::check_paths_fit() const {
    const fs::path longest = claimed_folder() / longest_claim_name();
    if (!os::path_fits(longest)) {
        throw Failure("the state folder " + base::utf8_of(folder_) +
                      " is too long: the paths of messages below it (" +
                      std::to_string(longest.native().size()) +
                      " characters) would pass the system's limit, so no message could be claimed; "
                      "choose a shorter KOV_HOME");
    }
}

void Spool::create_layout() const {
    try {
        for (const fs::path &folder :
             {tmp_folder(), new_folder(), claimed_folder(), bad_folder(), owners_folder()}) {
            os::ensure_folder(folder, true);
        }
    } catch (const os::NotARealEntry &error) {
        throw Failure(error.what());
    }
}

bool Spool::layout_present() const {
    for (const fs::path &folder :
         {tmp_folder(), new_folder(), claimed_folder(), bad_folder(), owners_folder()}) {
        switch (os::entry_kind(folder)) {
        case os::EntryKind::folder:
            break;
        case os::EntryKind::missing:
            return false;
        default:
            throw Failure(base::utf8_of(folder) + " is no folder (a link?)");
        }
    }
    return true;
}

namespace {

constexpr std::size_t number_digits = 20;

// The number that `name` starts with: a message id ("NUMBER.UNIQUE", NUMBER 20 digits, also the claims
// "ID.OWNER" in cur/) or a number's marker (".NUMBER"); nullopt for every other name.
std::optional<std::uint64_t> number_in(std::string_view name) {
    if (name.starts_with('.')) {
        name.remove_prefix(1);
        if (name.size() != number_digits)
            return std::nullopt;
    } else if (name.size() <= number_digits || name[number_digits] != '.') {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(0, number_digits);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t number = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (parsed.ec != std::errc())
        return std::nullopt; // past 64 bits: no name that vesk gave
    return number;
}

std::string number_text(std::uint64_t number) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
    return digits;
}

} // namespace

std::uint64_t Spool::last_number_unmarked() const {
    std::uint64_t last = 0;
    for (const std::string &name : visible_names(claimed_folder())) {
        if (const std::optional<std::uint64_t> number = number_in(name))
            last = std::max(last, *number);
    }
    // The counter that vesk kept before numbers were marked; one that holds no number orders nothing.
    std::optional<std::string> text;
    try {
        text = os::read_file(folder_ / sequence_file);
    } catch (const std::exception &) {
        // Unreadable, a link or no file: it orders nothing either.
    }
    if (text) {
        std::uint64_t counted = 0;
        const char *end = text->data() + text->size();
        const auto parsed = std::from_chars(text->data(), end, counted);
        if (parsed.ec == std::errc() && (parsed.ptr == end || *parsed.ptr == '\n') &&
            counted <= max_sequence_number) {
            last = std::max(last, first_sequence_name + counted);
        }
    }
    return last;
}

std::uint64_t Spool::take_number() const {
    // Lock-free: a number is taken by creating its marker, new/.NUMBER, which only one sender can do. A
    // sender held still anywhere holds up nobody. The markers keep the highest number taken once its
    // message is delivered; each sender removes those below its own, never the highest. Should all of
    // them go, the messages still queued carry their numbers in their names.
    for (;;) {
        std::uint64_t last = first_sequence_name;
        std::vector<std::uint64_t> markers;
        for (const std::string &name : os::list_folder(new_folder())) {
            if (const std::optional<std::uint64_t> number = number_in(name)) {
                last = std::max(last, *number);
                if (name.starts_with('.'))
                    markers.push_back(*number);
            }
        }
        if (markers.empty())
            last = std::max(last, last_number_unmarked());
        // A few senders that took the next numbers meanwhile are passed by; many, by listing again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (last == UINT64_MAX)
                throw Failure("the spool " + base::utf8_of(folder_) + " has given its last number");
            ++last;
            if (os::create_file_exclusively(new_folder() / base::path_from_utf8("." + number_text(last)))) {
                fault::point("numbered");
                for (const std::uint64_t marker : markers) {
                    if (marker < last)
                        os::remove_file_if_possible(new_folder() /
                                                    base::path_from_utf8("." + number_text(marker)));
                }
                return last;
            }
        }
    }
}

std::string Spool::enqueue(std::string_view sender, std::string_view body) const {
    const std::int64_t queued_at = queued_at_ns(os::wall_clock());
    // Numbered in this spool, not by the sender's clock: the names of messages sort in the order in which
    // their numbers were taken, and above every name an earlier vesk gave (a clock stamp below 2^63).
    const std::string id = number_text(take_number()) + "." + os::unique_hex(6);

    nlohmann::ordered_json object;
    object["id"] = id;
    object["sender"] = std::string(sender);
    object["body"] = std::string(body);
    object["queued_at_ns"] = queued_at;

    {
        // Held until published, so that no sweep takes it for a dead writer's; a failure removes it.
        os::HeldFile draft(tmp_folder() / id);
        draft.write(object.dump() + "\n", true);
        fault::point("draft-written");
        if (draft.move_to(new_folder() / id, false) != os::MoveOutcome::moved) {
            throw Failure("could not publish message " + id + ": its name is taken or its draft vanished");
        }
    }
    os::sync_folder(new_folder());
    return id;
}

std::size_t Spool::remove_abandoned_drafts() const {
    std::size_t removed = 0;
    // Drafts only take room: a folder that cannot be listed, or a draft that cannot be removed, is left
    // for a later sweep and holds up nothing else.
    const auto sweep = [&](const fs::path &folder, const auto &is_temporary) {
        std::vector<std::string> names;
        try {
            names = os::list_folder(folder);
        } catch (const std::exception &) {
            return;
        }
        for (const std::string &name : names) {
            if (is_temporary(name) && os::remove_unless_held(folder / base::path_from_utf8(name)))
                ++removed;
        }
    };
    // Everything in tmp/ is a draft; in the state folder, the temporary files of atomic replacements.
    sweep(tmp_folder(), [](const std::string &) { return true; });
    sweep(folder_, [](const std::string &name) { return os::is_temporary_name(name); });
    return removed;
}

Consumer::Consumer(Spool spool)
    : spool_(std::move(spool)), owner_("p" + std::to_string(os::current_pid()) + "-" + os::unique_hex(8)) {
    // The lock file appears under its final name only once locked, so nobody ever finds it unlocked while
    // this consumer lives and mistakes it for a dead one.
    const fs::path draft = spool_.owners_folder() / ("." + owner_ + ".tmp");
    std::optional<os::FileLock> lock = os::FileLock::try_acquire(draft);
    if (!lock)
        throw Failure("could not lock the new consumer file " + base::utf8_of(draft));
    owner_lock_ = std::move(*lock);
    if (os::move_no_replace(draft, spool_.owners_folder() / (owner_ + ".lock")) != os::MoveOutcome::moved) {
        throw Failure("could not register the consumer file " + base::utf8_of(draft));
    }
}

Consumer::~Consumer() {
    os::remove_file_if_possible(spool_.owners_folder() / (owner_ + ".lock"));
}

bool Consumer::owner_running(const std::string &owner) {
    if (owner == owner_)
        return true;
    return os::FileLock::is_held(spool_.owners_folder() / (owner + ".lock"));
}

std::size_t Consumer::recover_abandoned() {
    unreadable_.clear();
    spool_.remove_abandoned_drafts();
    std::size_t recovered = 0;
    // Recovery is a service to others: a folder it cannot read, or a claim it cannot move back, is reported
    // once and holds up no delivery.
    try {
        std::map<std::string, bool> running;
        for (const std::string &name : visible_names(spool_.claimed_folder())) {
            const auto dot = name.rfind('.');
            if (dot == std::string::npos || dot == 0)
                continue;
            const std::string owner = name.substr(dot + 1);
            auto known = running.find(owner);
            if (known == running.end())
                known = running.emplace(owner, owner_running(owner)).first;
            if (known->second)
                continue;
            const std::string id = name.substr(0, dot);
            if (os::move_no_replace(spool_.claimed_folder() / base::path_from_utf8(name),
                                    spool_.new_folder() / base::path_from_utf8(id)) ==
                os::MoveOutcome::moved) {
                ++recovered;
            }
        }
    } catch (const std::exception &error) {
        // A state folder removed under the consumer is the end of its work, which its caller notices; so is
        // one that was missing at the listing and is back by now (moved away, a link put in its place).
        const auto *system = dynamic_cast<const std::system_error *>(&error);
        if ((system != nullptr && (system->code() == std::errc::no_such_file_or_directory ||
                                   system->code() == std::errc::not_a_directory)) ||
            os::entry_kind(spool_.claimed_folder()) == os::EntryKind::missing)
            throw;
        report_once("recover:" + base::utf8_of(spool_.claimed_folder()),
                    std::string("cannot put back the claims of ended consumers: ") + error.what());
    }
    // Lock files of consumers that ended without removing theirs (a crash).
    try {
        for (const std::string &name : visible_names(spool_.owners_folder())) {
            const fs::path path = spool_.owners_folder() / base::path_from_utf8(name);
            if (name.size() > 5 && name.ends_with(".lock") && name != owner_ + ".lock" &&
                !os::FileLock::is_held(path)) {
                os::remove_file_if_possible(path);
            }
        }
    } catch (const std::exception &error) {
        if (os::entry_kind(spool_.owners_folder()) == os::EntryKind::missing)
            throw;
        report_once("owners:" + base::utf8_of(spool_.owners_folder()),
                    std::string("cannot clear the records of ended consumers: ") + error.what());
    }
    return recovered;
}

bool Consumer::report_once(const std::string &key, const std::string &text) {
    if (!reported_.insert(key).second)
        return false;
    std::cerr << "vesk: " << text << "\n";
    return true;
}

std::vector<std::string> Consumer::pending() const {
    std::vector<std::string> ids = visible_names(spool_.new_folder());
    std::erase_if(ids, [&](const std::string &id) { return unreadable_.contains(id); });
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<Claim> Consumer::claim(const std::string &id) {
    Claim claim;
    claim.path = spool_.claimed_folder() / base::path_from_utf8(id + "." + owner_);
    claim.message.id = id; // the file name, not its content, is what release() moves back
    const fs::path queued = spool_.new_folder() / base::path_from_utf8(id);
    try {
        const os::MoveOutcome moved = os::move_no_replace(queued, claim.path);
        if (moved == os::MoveOutcome::source_missing) {
            ++contested_; // the one outcome that means another consumer has it
            return std::nullopt;
        }
        if (moved == os::MoveOutcome::target_exists)
            throw std::runtime_error("the claim's name " + base::utf8_of(claim.path) + " is taken");
    } catch (const std::exception &error) {
        return claim_failed(id, queued, claim.path, error);
    }
    std::optional<std::string> text;
    try {
        text = os::read_file(claim.path);
        if (!text)
            throw std::runtime_error("the claimed file vanished");
    } catch (const os::NotARealEntry &error) {
        return set_aside(id, claim.path, error.what());
    } catch (const std::exception &error) {
        // Unreadable is not malformed: a permission or I/O problem may pass, so the message stays queued.
        release(claim);
        skip(id);
        report_once(id, "cannot read message " + id + ", left queued: " + error.what());
        return std::nullopt;
    }
    try {
        claim.message = parse_message(*text);
        claim.message.id = id;
    } catch (const std::exception &error) {
        return set_aside(id, claim.path, error.what());
    }
    fault::point("claimed");
    return claim;
}

std::nullopt_t Consumer::claim_failed(const std::string &id, const fs::path &queued, const fs::path &claimed,
                                      const std::exception &error) {
    // Not a lost race: the entry is still there for the next consumer. One that nobody can ever claim (a
    // name too long to take the claimer's mark, something other than a file) is set aside in bad/. Not
    // every system names a name that is too long as such (Wine says "file not found"), so the length is
    // judged here too.
    skip(id);
    failed_.insert(id);
    const auto *system_error = dynamic_cast<const std::system_error *>(&error);
    bool hopeless =
        !os::path_fits(claimed) || (system_error != nullptr && os::path_too_long(system_error->code()));
    try {
        hopeless = hopeless || os::entry_kind(queued) != os::EntryKind::file;
    } catch (const std::exception &) {
    }
    std::string outcome = "left queued";
    if (hopeless) {
        try {
            if (os::move_no_replace(queued, spool_.bad_folder() / base::path_from_utf8(id)) ==
                os::MoveOutcome::moved) {
                outcome = "moved to " + base::utf8_of(spool_.bad_folder());
            }
        } catch (const std::exception &set_aside_error) {
            outcome = std::string("left in place, as it cannot be moved to bad/ either (") +
                      set_aside_error.what() + ")";
        }
    }
    report_once(id, "cannot claim queued entry " + id + " (" + outcome + "): " + error.what());
    return std::nullopt;
}

void Consumer::skip(const std::string &id) {
    unreadable_.insert(id);
}

void Consumer::after_write() {
    fault::point("delivered");
}

std::nullopt_t Consumer::set_aside(const std::string &id, const fs::path &claimed,
                                   const std::string &reason) {
    std::cerr << "vesk: skipping corrupt message " << id << " (moved to "
              << base::utf8_of(spool_.bad_folder()) << "): " << reason << "\n";
    if (os::move_no_replace(claimed, spool_.bad_folder() / base::path_from_utf8(id)) !=
        os::MoveOutcome::moved)
        os::remove_file_if_possible(claimed);
    return std::nullopt;
}

void Consumer::complete(const Claim &claim) {
    os::remove_file(claim.path);
}

void Consumer::release(const Claim &claim) {
    os::move_no_replace(claim.path, spool_.new_folder() / base::path_from_utf8(claim.message.id));
}

} // namespace vesk
