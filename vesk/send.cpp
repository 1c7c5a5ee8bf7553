// `vesk send NAME SENDER`: queues one message for a listener.

#include "vesk/commands.hpp"
#include "vesk/os.hpp"
#include "vesk/spool.hpp"
#include "vesk/state.hpp"

#include "base/path.hpp"
#include "text/utf8.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_body_bytes = std::size_t{1} << 20;

} // namespace

int run_send(const std::string &name, const std::string &sender) {
    check_name("listener NAME", name);
    check_name("SENDER", sender);
    const std::optional<fs::path> folder = checked_listener_folder(name, false);
    if (!folder || os::entry_kind(*folder / info_file) == os::EntryKind::missing) {
        throw Failure("no listener named " + name + " has run here (" + base::utf8_of(listener_folder(name)) +
                      " has no info.json); nothing was queued");
    }

    // Room for the body and one line break (CR LF) that is not part of it, plus one byte to detect more.
    bool truncated = false;
    std::optional<std::string> input = os::read_stdin(max_body_bytes + 3, truncated);
    if (!input) {
        throw BadInput(
            "standard input is closed or a terminal; pipe the message body into vesk send; nothing "
            "was queued");
    }
    std::string body = std::move(*input);
    if (body.ends_with("\r\n")) {
        body.resize(body.size() - 2);
    } else if (body.ends_with('\n')) {
        body.pop_back();
    }
    if (truncated || body.size() > max_body_bytes) {
        throw BadInput("message body is larger than 1 MiB (1048576 bytes); nothing was queued");
    }
    if (!text::is_valid_utf8(body))
        throw BadInput("message body is not valid UTF-8; nothing was queued");
    if (body.empty())
        throw BadInput("message body is empty; nothing was queued");

    const Spool spool(*folder);
    try {
        spool.check_paths_fit();
        // The spool is the listener's to create: a send never makes a folder, so it never brings back one
        // that is being removed (which would also make the removal fail), and fails instead.
        for (const fs::path &part : {spool.new_folder(), spool.tmp_folder()}) {
            if (!os::ensure_folder(part, false)) {
                throw Failure("the state of listener " + name + " is being removed or incomplete (" +
                              base::utf8_of(part) + " is missing)");
            }
        }
        // Drafts of senders killed halfway would otherwise fill the disk for good.
        spool.remove_abandoned_drafts();
        spool.enqueue(sender, body);
    } catch (const std::exception &error) {
        throw Failure(std::string(error.what()) + "; nothing was queued");
    }
    return exit_ok;
}

} // namespace vesk
