#pragma once
// A listener's message queue, kept as a Maildir: messages are written to tmp/, published by a move into
// new/, claimed by a move out of new/ into cur/ under a name unique to the claimer, and removed once
// delivered. The move is the arbitration: of any number of consumers, exactly one claims a message.

#include "vesk/os.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct Message {
    std::string id;
    std::string sender;
    std::string body;
    std::int64_t queued_at_ns = 0;
};

// The one line (line break included) that shows `message` to a reader: "[SENDER] BODY", with the body's
// backslashes, line breaks, carriage returns and tabs written as \\, \n, \r, \t and every other control
// character (C0, DEL, C1, U+2028, U+2029) as \u{hex}. `message.body` must be valid UTF-8.
std::string delivery_line(const Message &message);

// The spool folders of one listener's state folder.
class Spool {
  public:
    explicit Spool(std::filesystem::path state_folder);

    // Creates the spool's folders where missing.
    void create_layout() const;

    // Queues a message durably (written and flushed in tmp/, moved into new/, new/ flushed) and returns its
    // id. Ids sort in queueing order.
    std::string enqueue(std::string_view sender, std::string_view body) const;

    std::filesystem::path new_folder() const { return folder_ / "new"; }
    std::filesystem::path claimed_folder() const { return folder_ / "cur"; }
    std::filesystem::path bad_folder() const { return folder_ / "bad"; }
    std::filesystem::path owners_folder() const { return folder_ / "owners"; }
    std::filesystem::path tmp_folder() const { return folder_ / "tmp"; }

  private:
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

    // The ids now waiting in new/, oldest first.
    std::vector<std::string> pending() const;

    // Claims message `id`. nullopt when another consumer claimed it first, or when the file is corrupt, in
    // which case it is moved to bad/ and reported on standard error.
    std::optional<Claim> claim(const std::string &id);

    // Marks a delivered claim done (removes it).
    void complete(const Claim &claim);

    // Returns an undelivered claim to new/, where any consumer may claim it again.
    void release(const Claim &claim);

  private:
    bool owner_running(const std::string &owner);

    Spool spool_;
    std::string owner_;
    os::FileLock owner_lock_;
};

} // namespace vesk
