/*
 * Turns the argument list into one call of a command function and turns whatever comes back, a
 * status or an exception, into the process's exit status. The entry point answers the program-wide
 * options itself and hands the first argument, with the rest as a separate list, to the
 * dispatcher, which parses what that command needs and calls it. The parsing helpers report bad
 * input only by throwing BadInput, so the wording and the exit status for usage errors are settled
 * in one place at the end. A request for help is looked for before a command's arguments are
 * parsed, so it works on an otherwise incomplete line.
 */
#include "vesk/cli.hpp"

#include "vesk/commands.hpp"
#include "vesk/state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <optional>
#include <string_view>

namespace vesk {

namespace {

// The help texts are raw string literals, printed exactly as they stand: backslashes and quotes
// need no escaping, but a closing parenthesis directly followed by a double quote would end the
// literal early.
constexpr std::string_view tool_help = R"(vesk - messages for agent sessions, delivered exactly once

Usage:
  vesk poll NAME listen [--setup] [--pulse-interval SECONDS]
  vesk send NAME SENDER          (message body on standard input)
  vesk hook-check                (session from VESK_SESSION_ID or {"session_id":...} on standard input)
  vesk stop NAME [--wait SECONDS]
  vesk --help | --version
  vesk COMMAND --help

A message sent to a listener is delivered once: either the running listener prints it, or the agent
host's hook check does. State lives in $KOV_HOME (default HOME/.kov), below veskery/NAME/.

HOME is the home folder: $HOME, or $USERPROFILE when HOME is unset or empty, as in a plain Windows
session. The agent host's settings folder is HOME/.claude.

Names (NAME, SENDER): 1 to 128 letters, digits, '.', '_' or '-'; not "." or "..".
Exit status: 0 success, 1 failure, 2 bad command line or input (hook-check always exits 0).

Faults and crashes:
  - A message that `vesk send` has acknowledged (exit 0) is on disk and is never lost, whatever crashes
    afterwards. A send that fails (a full disk, say) leaves nothing behind and says so; drafts of senders
    that were killed are removed by the next send, listener or hook check.
  - Messages come in the order in which they were queued in their listener's spool (a send that returned
    before another began comes first), whatever the clocks of their senders say. A send takes its number
    without waiting for anyone: a sender held still (stopped, in a debugger) holds up no other, and a
    record of the numbers that is lost or damaged costs nothing, as a message always sorts after every
    message still queued.
  - Delivery is at least once, and exactly once unless a consumer (listener or hook check) dies by force
    (a crash, SIGKILL, TerminateProcess) after it has printed a message's line but before it has marked the
    message done, a window of one file removal: that message is put back by the next consumer and printed
    again. A consumer killed at any other point causes no duplicate and loses nothing.
  - SIGTERM, SIGINT and SIGHUP (console control events on Windows) never cut a delivery short: the line
    being written is finished and its message marked done before the process exits, so a host that ends a
    slow hook check at its time limit never causes a duplicate.
  - A listener whose state folder is removed, moved away or replaced (by a link, a file or another
    folder) ends with its summary and status 0; on Windows, a folder whose deletion is pending counts as
    removed. A send never makes a folder of the spool: into a state
    being removed it fails, saying that nothing was queued, and never brings a folder back.
  - A stop request is never lost to a listener that is starting; one left by a stop that is gone is not
    taken for a new one. Each `vesk stop` answers for its own request only (see `vesk stop --help`).
  - The state is private: the folders vesk makes are 0700 and its files 0600, whatever the umask, and
    every command refuses a $KOV_HOME, veskery or NAME folder that another user owns or that others may
    write, naming it and how to put it right (on Windows, the user profile's access list applies). A
    folder of an earlier vesk that others may read but not write is made private when a listener or a
    send first uses it.
  - Nothing below $KOV_HOME is followed if it is a symbolic link: such entries are refused with an error.
    A command touches only the state of the listener it serves; a damaged listener record is skipped with
    a note on standard error, never moved or changed.
  - A delivery line is written whole, or its message is not counted delivered: when standard output fails
    part-way (a full disk, a reader that closed its end), the message stays queued for the next consumer
    and the listener stops with status 1, naming the cause. A last line without its line break is torn;
    its message comes again, whole.
  - An entry of the queue that cannot be claimed, read or parsed (a name too long, a folder, a file it may
    not move) holds up nothing: it is skipped, reported once per process on standard error, and set aside
    in NAME/bad when it can be moved. Only a message whose file is gone counts as "claimed first by another
    consumer"; other failed claims are reported and counted apart, and the message stays queued.
  - When the system refuses the listener a change notification (inotify's per-user quotas spent), the
    listener says so once and finds new messages by its rescan, every 200 ms.
  - KOV_HOME must be an absolute path, short enough for the messages' paths below it: every command refuses
    one that is not. On Windows, paths past 260 characters work.
)";

// The default of 10 and the limit of 86400 are written out by hand: the first repeats
// ListenOptions::pulse_interval (10'000 ms), the second the bound in parse_seconds. A change to
// either has to be made here too.
constexpr std::string_view poll_help = R"(Usage: vesk poll NAME listen [--setup] [--pulse-interval SECONDS]

Runs listener NAME until `vesk stop NAME`, SIGTERM/SIGINT/SIGHUP, the end of its standard output, or the
removal of its state folder; it then says on standard error why it stopped, how many messages it
delivered, how many another consumer claimed first, and how many could not be claimed. It exits 1 when a
line could not be written whole (a full disk, an output closed in the middle of a delivery); the message
then stays queued. Each run gets a fresh session id, recorded in $KOV_HOME/veskery/NAME/info.json
({"name","session_id","pid","started_at"}) before anything else happens. A run that starts removes the
session id of an earlier run of NAME that died from the live-agent list (and no other id).

Each delivered message is printed as one line on standard output:
  [SENDER] BODY
where, in SENDER and BODY alike, backslash, line feed, carriage return and tab are written \\, \n, \r, \t,
and every other control character (U+0000-U+001F, U+007F-U+009F, U+2028, U+2029) as \u{hex}, e.g. \u{1b}:
whatever a queued entry holds, it shows as one line.

Options:
  --setup                   create the listener's state if missing, and list the session in the agent
                            host's HOME/.claude/LIVE_AGENT_IDS.json ("ids" gains it, "last_used" becomes
                            it) while the listener runs. On exit the id is removed; if it was "last_used",
                            that becomes the last id still listed, or "". Without --setup the state must
                            already exist.
  --pulse-interval SECONDS  how often the liveness heartbeat (NAME/pulse) is written; a positive number,
                            at most 86400; default 10. A heartbeat that cannot be written (a full disk)
                            is reported once on standard error; delivering goes on.
)";

constexpr std::string_view send_help = R"(Usage: vesk send NAME SENDER

Reads a message body from standard input (one trailing line break is not part of it; 1 byte to 1 MiB of
UTF-8) and queues it for listener NAME, which must have run here before. Exits 0 once the message is
safely on disk; the listener, or the next hook check of its session, delivers it. Standard input that is
closed or a terminal, or an empty body, is refused (exit 2).
)";

// The promise of status 0 for a bad command line is kept in dispatch, which catches the BadInput
// itself; if it reached run_command_line it would become exit_usage.
constexpr std::string_view hook_check_help = R"(Usage: vesk hook-check

The agent host's hook. The session is VESK_SESSION_ID, else the "session_id" member of the JSON object on
standard input (which is always read to its end). Prints every message pending for the listener of that
session, one line each in the listener's format, and nothing when none is pending. Always exits 0, also
for a bad command line; problems are reported on standard error, and so is the number of pending
messages that another consumer claimed first, when there were any.
)";

// The default of 5 seconds repeats the 5000 ms that dispatch starts from, and the upper limit is
// the one parse_seconds enforces.
constexpr std::string_view stop_help = R"(Usage: vesk stop NAME [--wait SECONDS]

Asks listener NAME to stop and returns once its process has exited. Each stop puts a request of its own
(NAME/stops/), so stops that run at once never speak for one another: each returns 0 once the listener
has ended, whichever request it took. A stop exits 1 when no such listener is running, or when it did not
stop in time; it then says what happens next:
  - the listener had not taken this stop's request (a process held still, say): the request is withdrawn,
    and the listener goes on running and delivering as if this stop had never asked; the answer says so
    when the request of another stop has been taken (the listener is stopping) or still waits;
  - the listener has taken this stop's request: it is stopping, and ends as soon as it can run on.
A request never takes effect after its stop has reported that it was withdrawn, and one left by a stop
that is gone never stops a later run. Its state, and messages queued for it, stay.

Options:
  --wait SECONDS  how long to wait for the listener's exit; a positive number, at most 86400; default 5.
)";

// Looks at every argument, whatever its position, so help wins even where a value is expected:
// `stop a --wait --help` prints the help text and stops nothing.
bool wants_help(const std::vector<std::string> &arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string &a) { return a == "--help" || a == "-h"; });
}

// Throws BadInput unless `arguments` holds exactly `count` entries and none that looks like an
// option. Callers index the list straight afterwards and rely on this check for their bounds.
void expect_count(const std::string &command, const std::vector<std::string> &arguments, std::size_t count,
                  const char *shape) {
    // Options are looked for before the count is compared, so `send a b --x` is reported as an
    // unknown option and not as three arguments.
    for (const std::string &argument : arguments) {
        // A lone "-" is not an option here; it counts as an ordinary argument.
        if (argument.size() > 1 && argument.front() == '-') {
            throw BadInput("unknown option '" + argument + "' for " + command);
        }
    }
    if (arguments.size() != count) {
        throw BadInput(command + " takes " + shape + ", got " + std::to_string(arguments.size()) +
                       " argument(s)");
    }
}

// The value of `option`, a positive number of seconds up to a day.
std::chrono::milliseconds parse_seconds(const std::string &option, const std::string &text) {
    double seconds = 0;
    const char *end = text.data() + text.size();
    // from_chars ignores the locale and skips neither leading spaces nor a plus sign, so the
    // decimal separator is a point on every system. It stops at the first character it cannot use,
    // which is why `stop` is compared with `end`: "5s" parses as 5 but leaves the "s" and is
    // refused.
    const auto [stop, error] = std::from_chars(text.data(), end, seconds);
    // The isfinite test is needed because from_chars accepts "nan", and a NaN would pass both
    // range comparisons, as each of them is false for it.
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400) {
        throw BadInput(option + " must be a positive number of seconds up to 86400, got '" + text + "'");
    }
    // Rounds to whole milliseconds, but never down to zero: "1.5" gives 1500, while "0.0001"
    // rounds to 0 and is raised to 1, so an accepted positive value stays positive. The limit of
    // 86400 checked above keeps the product at 86,400,000 or less, far inside the range of long
    // long.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

// Takes the value of `option` at `arguments[i]`, given as "OPTION VALUE" or "OPTION=VALUE"; nullopt when
// the argument is not that option.
std::optional<std::chrono::milliseconds>
seconds_option(const std::string &option, const std::vector<std::string> &arguments, std::size_t &i) {
    // `i` moves only in the two-argument form, where it ends on the value, so the caller's own ++i
    // then steps past it. When nullopt is returned `i` is unchanged and the caller can go on
    // examining the same argument.
    const std::string &argument = arguments[i];
    if (argument == option) {
        // Must come before the increment below, which would otherwise read past the end when the
        // option is the last argument.
        if (i + 1 == arguments.size())
            throw BadInput(option + " needs a value (seconds)");
        // Whatever follows is taken as the value, even if it starts with a dash: `--wait -5` is
        // refused as a number out of range, not as an unknown option.
        return parse_seconds(option, arguments[++i]);
    }
    // The equals sign is part of the prefix, so a longer option that merely begins the same way
    // does not match. "--wait=" matches with an empty value, which parse_seconds refuses.
    if (argument.starts_with(option + "="))
        return parse_seconds(option, argument.substr(option.size() + 1));
    return std::nullopt;
}

// Accepts options before, between or after the positional arguments. Anything not given keeps the
// default from ListenOptions, and a repeated interval replaces the earlier one: `--pulse-interval
// 5 --pulse-interval=20` leaves 20000 ms.
ListenOptions parse_poll(const std::vector<std::string> &arguments) {
    ListenOptions options;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // Only the exact word matches; "--setup=yes" falls through to the unknown-option error.
        if (argument == "--setup") {
            options.setup = true;
        } else if (const auto interval = seconds_option("--pulse-interval", arguments, i)) {
            options.pulse_interval = *interval;
        } else if (argument.size() > 1 && argument.front() == '-') {
            throw BadInput("unknown option '" + argument + "' for poll");
        } else {
            positional.push_back(argument);
        }
    }
    // Also guards the two index accesses below.
    if (positional.size() != 2) {
        throw BadInput("poll takes NAME listen, got " + std::to_string(positional.size()) + " argument(s)");
    }
    if (positional[1] != "listen")
        throw BadInput("unknown poll mode '" + positional[1] + "'; the mode is 'listen'");
    options.name = positional[0];
    // The name becomes the name of a folder in the state, so it is checked before the options
    // reach run_listener.
    check_name("listener NAME", options.name);
    return options;
}

// `rest` excludes the command's own name. BadInput thrown here or in a command passes through to
// run_command_line, except for the argument check of hook-check.
int dispatch(const std::string &command, const std::vector<std::string> &rest) {
    if (command == "poll") {
        // The return below uses the comma operator: it writes the text, discards the stream and
        // returns exit_ok. The other help branches do the same.
        if (wants_help(rest))
            return std::cout << poll_help, exit_ok;
        return run_listener(parse_poll(rest));
    }
    if (command == "send") {
        if (wants_help(rest))
            return std::cout << send_help, exit_ok;
        expect_count(command, rest, 2, "NAME SENDER");
        return run_send(rest[0], rest[1]);
    }
    if (command == "hook-check") {
        if (wants_help(rest))
            return std::cout << hook_check_help, exit_ok;
        // The host must never see the hook fail: a bad command line is reported, and the check still runs.
        try {
            expect_count(command, rest, 0, "no arguments");
        } catch (const BadInput &error) {
            std::cerr << "vesk: hook-check: " << error.what() << "; ignored\n";
        }
        // Nothing from `rest` is passed on, so stray arguments have no effect beyond the note
        // above.
        return run_hook_check();
    }
    if (command == "stop") {
        if (wants_help(rest))
            return std::cout << stop_help, exit_ok;
        std::vector<std::string> positional;
        std::chrono::milliseconds wait{5000};
        // Everything that is not --wait is collected, unknown options included; expect_count then
        // rejects those by name. `stop a --foo` therefore reports '--foo', not a wrong number of
        // arguments.
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (const auto given = seconds_option("--wait", rest, i))
                wait = *given;
            else
                positional.push_back(rest[i]);
        }
        expect_count(command, positional, 1, "NAME");
        return run_stop(positional[0], wait);
    }
    throw BadInput("unknown command '" + command + "'");
}

} // namespace

int run_command_line(const std::vector<std::string> &arguments) noexcept {
    // Copied outside the try block because the handler for BadInput needs it to choose its hint.
    // It is empty when no argument was given.
    const std::string command = arguments.empty() ? std::string() : arguments.front();
    try {
        // Thrown inside the try block so that it is reported like other usage errors; it also
        // ensures that begin() + 1 below is valid.
        if (arguments.empty())
            throw BadInput("no command given");
        // Only the first argument is examined here, so `vesk --help send` prints the general text,
        // while `vesk send --help` goes on to dispatch.
        if (command == "--help" || command == "-h" || command == "help")
            return std::cout << tool_help, exit_ok;
        if (command == "--version")
            return std::cout << "vesk " << version << "\n", exit_ok;
        return dispatch(command, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    } catch (const BadInput &error) {
        // Repeats the command names that dispatch compares, so a new command has to be added in
        // both places. `vesk send a` ends with "Try 'vesk send --help'.", whereas `vesk foo` gets
        // "Try 'vesk --help'.", since foo has no help of its own.
        const bool known =
            command == "poll" || command == "send" || command == "hook-check" || command == "stop";
        std::cerr << "vesk: error: " << error.what() << "\nTry 'vesk " << (known ? command + " " : "")
                  << "--help'.\n";
        return exit_usage;
    } catch (const std::exception &error) {
        // Reached by exceptions other than BadInput, whose handler stands first. No hint about
        // --help is added, as the command line was not the problem.
        std::cerr << "vesk: error: " << error.what() << "\n";
        return exit_failure;
    }
}

} // namespace vesk
