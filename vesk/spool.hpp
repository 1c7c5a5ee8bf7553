#pragma once
// A listener's message queue, kept as a Maildir: messages are written to tmp/, published by a move into
// new/, claimed by a move out of new/ into cur/ under a name unique to the claimer, and removed once
// delivered. The move is the arbitration: of any number of consumers, exactly one claims a message.

#include "vesk/os.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Message names are numbers above this, so that they sort after the names that the earliest versions
// made of a clock stamp (below 2^63); the number stops short of 2^64.
inline constexpr std::uint64_t first_sequence_name = 10'000'000'000'000'000'000ULL;
inline constexpr std::uint64_t max_sequence_number = UINT64_MAX - first_sequence_name;

struct Message {
    std::string id;
    std::string sender;
    std::string body;
    std::int64_t queued_at_ns = 0;
};

// The one line (line break included) that shows `message` to a reader: "[SENDER] BODY", with the
// backslashes, line breaks, carriage returns and tabs of both fields written as \\, \n, \r, \t and every
// other control character (C0, DEL, C1, U+2028, U+2029) as \u{hex}, so that whatever an entry holds, it
// shows as one line. `message.sender` and `message.body` must be valid UTF-8.
std::string delivery_line(const Message &message);

// What went wrong with a delivery line that `outcome` did not write whole, and what becomes of its
// message, for standard error: the cause (the disk is full, standard output is closed), the OS's text, and
// whether a torn line was left behind.
std::string describe_output_failure(const os::WriteOutcome &outcome);

// The spool folders of one listener's state folder.
class Spool {
  public:
    explicit Spool(std::filesystem::path state_folder);

    // Throws Failure when the paths that consumers use below the state folder would be too long for the
    // system, so that no message could ever be claimed.
    void check_paths_fit() const;

    // Creates the spool's folders where missing. Throws Failure when one of them is a link or no folder.
    void create_layout() const;

    // True when every folder of the spool is there; false when one is missing (a state folder being
    // removed). Throws Failure when one of them is a link or no folder.
    bool layout_present() const;

    // Queues a message durably (numbered, written and flushed in tmp/, moved into new/, new/ flushed) and
    // returns its id. Ids are 20 digits, a dot and 12 hexadecimal digits; they sort in the order in which
    // their numbers were taken in this spool (a send that returned before another began sorts first),
    // whatever the senders' clocks say, after the ids of earlier vesk versions and after every message
    // still queued. Taking a number waits for no other sender. When it fails (a full disk, say), nothing
    // of it is left behind but the marker of its number (new/.NUMBER), which is no message.
    std::string enqueue(std::string_view sender, std::string_view body) const;

    // Removes the drafts in tmp/ and the temporary files in the state folder that no writer holds any more
    // (a sender killed halfway), judged by the writers' holds (os::HeldFile), which every process on the
    // machine sees alike; returns how many it removed.
    std::size_t remove_abandoned_drafts() const;

    std::filesystem::path new_folder() const { return folder_ / "new"; }
    std::filesystem::path claimed_folder() const { return folder_ / "cur"; }
    std::filesystem::path bad_folder() const { return folder_ / "bad"; }
    std::filesystem::path owners_folder() const { return folder_ / "owners"; }
    std::filesystem::path tmp_folder() const { return folder_ / "tmp"; }

  private:
    // The next number of the spool, above every number taken before (see enqueue); never waits for
    // another sender.
    std::uint64_t take_number() const;
    // The highest number that the spool shows without markers: its claims', and the counter of earlier
    // vesk versions (the state folder's file `sequence`).
    std::uint64_t last_number_unmarked() const;

    std::filesystem::path folder_;
};

// A message that this consumer has claimed: nobody else will deliver it unless this process dies first.
struct Claim {
    Message message;
    std::filesystem::path path;
};

// One process taking messages out of a spool. Registers itself while it lives, so that other consumers
// can tell its claims from those of a consumer that died, whose claims they put back. Not thread-safe.
class Consumer {
  public:
    explicit Consumer(Spool spool);
    Consumer(const Consumer &) = delete;
    Consumer &operator=(const Consumer &) = delete;
    ~Consumer();

    // Puts the claims of consumers that no longer run back into new/; returns how many it put back.
    std::size_t recover_abandoned();

    // The ids now waiting in new/, in the order in which they were queued (see Spool::enqueue).
    std::vector<std::string> pending() const;

    // Claims message `id`. nullopt when another consumer claimed it first (its file is gone: a contested
    // claim, counted); when its content is malformed or it is no regular file (moved to bad/ and reported
    // on standard error); when it cannot be read (put back); or when the claim itself fails (counted as
    // failed; moved to bad/ when nobody could ever claim it, such as a name too long for the claimer's
    // mark or an entry that is no file, else left queued). Problems are reported once per process, and the
    // entry is left out of pending() until the next recover_abandoned().
    std::optional<Claim> claim(const std::string &id);

    // Marks a delivered claim done (removes it).
    void complete(const Claim &claim);

    // Returns an undelivered claim to new/, where any consumer may claim it again.
    void release(const Claim &claim);

    enum class Delivery { delivered, not_claimed, output_failed };

    // Claims `id`, hands its line to `write` (which returns an os::WriteOutcome) and completes the claim
    // once the whole line is written; releases the claim when the write fails, even part-way, and keeps
    // its outcome (output_failure()). Between the line's write and the claim's completion lies the one
    // window in which a crash (not a termination request) makes the message appear a second time.
    template <typename Write> Delivery deliver(const std::string &id, Write &&write) {
        std::optional<Claim> claimed = claim(id);
        if (!claimed)
            return Delivery::not_claimed;
        output_failure_ = write(delivery_line(claimed->message));
        if (!output_failure_.ok) {
            release(*claimed);
            return Delivery::output_failed;
        }
        after_write();
        complete(*claimed);
        return Delivery::delivered;
    }

    // How the last write of a line ended; what it says matters after Delivery::output_failed.
    const os::WriteOutcome &output_failure() const { return output_failure_; }

    // Messages this consumer saw pending that another consumer claimed first.
    std::size_t contested_claims() const { return contested_; }

    // Queued entries that this consumer could not claim, for another reason than a lost race.
    std::size_t failed_claims() const { return failed_.size(); }

  private:
    bool owner_running(const std::string &owner);
    void after_write();
    std::nullopt_t claim_failed(const std::string &id, const std::filesystem::path &queued,
                                const std::filesystem::path &claimed, const std::exception &error);
    // Leaves `id` out of pending() until the next recover_abandoned().
    void skip(const std::string &id);
    // Writes "vesk: TEXT" on standard error, the first time for `key` only; true when it did.
    bool report_once(const std::string &key, const std::string &text);
    // Moves a claimed file that holds no message to bad/, reporting why.
    std::nullopt_t set_aside(const std::string &id, const std::filesystem::path &claimed,
                             const std::string &reason);

    Spool spool_;
    std::string owner_;
    os::FileLock owner_lock_;
    std::size_t contested_ = 0;
    std::set<std::string> failed_;     // ids whose claim failed
    std::set<std::string> unreadable_; // left out of pending() until the next recovery
    std::set<std::string> reported_;   // what report_once() has reported
    os::WriteOutcome output_failure_;
};

} // namespace vesk
