// A scriptable stand-in for vesk. The scenario named by STANDIN_SCENARIO decides how each command behaves;
// every invocation records its process id, arguments, environment, standard input and the sandbox's seeded
// files as JSON in the folder STANDIN_RECORD_DIR names, for the tests to inspect: COMMAND.json holds the
// latest of each command, every/COMMAND-PID.json each process's own. A command that hangs records first, so
// its record tells a test that it has started to hang.
//
// Commands share state through files in $KOV_HOME/veskery/NAME: "message" (written by send), "stop"
// (written by stop), "exited" (written by the listener as it ends), "put_back" (the listener's output refused
// the message's line, or it ended before delivering it: the hook checks deliver it) and "hook_delivered" (a
// hook check printed the message, so later ones do not).
// Without a scenario, "emit HEX" prints the given bytes and exits.
//
// STANDIN_LAUNCH has the listener reached through a launcher, as a product reached through a shim is: the
// process started runs this program again as the listener, with the same arguments and standard streams,
// and does not exec it. "waits": it waits for the listener's end; "new_session": the same, the listener in
// a session of its own (POSIX: setsid(); elsewhere as "waits"); "background": it ends at once, leaving
// the listener running.

#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "hex.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "base/windows.hpp"

#include <fcntl.h>
#include <io.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using standin::hex;
using standin::unhex;

// Where a flooding command prints STANDIN_FLOOD_BYTES bytes (16 MiB when unset) before its own text: the
// listener in lines or in one line that the message line then ends, the hook check on its standard output,
// the send on its standard error.
// listener_endless: lines without end (a minute at most) as soon as the listener has started; the others
// print STANDIN_FLOOD_BYTES (default 16 MiB) as they deliver.
enum class Flood { none, listener_endless, listener_lines, listener_one_line, hook_stdout, send_stderr };

enum class Info { good, missing, not_json, trailing_text, array, number_id, no_member, empty_id, odd_id };

struct Scenario {
    int stream_copies = 1;         // how often the listener prints the message line
    bool print_on_stop = false;    // print only once asked to stop (after the test's first wait)
    bool crlf = false;             // end stream lines with CR LF
    bool ill_formed_first = false; // print a line of ill-formed UTF-8 before anything else
    bool ignore_stop = false;      // never end by itself
    bool hook_prints = false;      // hook-check prints the message
    int hook_exit = 0;
    bool hook_floods_stderr = false;
    int send_exit = 0;
    Info info = Info::good;
    // When N > 0, every Nth send, counted across runs in STANDIN_RECORD_DIR, is delivered twice: the listener
    // prints it and so does the hook check. Sends are counted, not listeners: the send is the one command
    // whose end the test program waits for, so no late process of an earlier run can change the count.
    int double_every = 0;
    // The command ("send", "hook-check" or "stop") that records itself and then never ends by itself (it
    // gives up after a bound, so that a broken test program cannot leave it running for good).
    std::string_view hangs_in = {};
    bool send_crashes = false;           // send dies as a crash does: SIGSEGV, or an access violation
    bool listener_floods_stderr = false; // 256 KiB on standard error before delivering
    std::string_view listener_says = {}; // a line on standard error as the listener ends
    Flood flood = Flood::none;
    // The listener starts a daemon that leaves its process group and session (POSIX: setsid() and a second
    // fork), keeps the listener's standard output and error open, and writes below KOV_HOME until killed.
    bool daemonises = false;
    // Both consumers claim a message by copying it out, then removing it: the listener 20 ms after it printed
    // the message, the hook check 2 s after. Only a listener that comes to the message while the hook
    // check's copy is under way delivers it a second time, which a listener that runs freely never does.
    bool claims_by_copy = false;
    // The listener holds the spool's lock (the folder "lock" in its state folder) whenever it runs, and hands
    // it over only when a send asks for it (the file "want"): a sound product whose send waits on its
    // listener, as one on a database or a lock file does. A send to a listener held still waits until the
    // listener runs again.
    bool send_waits_on_listener = false;
    // The listener ends as soon as it has written its info file; the hook check, then the only consumer,
    // waits (a while) for a send under way to queue its message.
    bool listener_ends_at_once = false;
    // A line that the listener's output refused (its reader gone) is dropped, not put back for the hook
    // checks: the message is lost.
    bool drops_refused_line = false;
    // The listener takes a message as soon as it sees it (it looks every millisecond), then takes 300 ms
    // before it prints the line; with `swallows_at_stop`, a stop asked for meanwhile has it complete the
    // message without printing it (lost).
    bool slow_delivery = false;
    bool swallows_at_stop = false;
    // With `slow_delivery`: the listener marks the message it took (the file "claimed"), and a hook check
    // that finds that mark takes the message for one left behind and prints it too (delivered twice).
    bool steals_held_claim = false;
};

const std::map<std::string, Scenario> &scenarios() {
    static const std::map<std::string, Scenario> table = {
        {"stream_only", {}},
        {"hook_only", {.stream_copies = 0, .hook_prints = true}},
        {"both", {.hook_prints = true}},
        {"neither", {.stream_copies = 0}},
        {"stream_twice", {.stream_copies = 2}},
        {"late", {.print_on_stop = true}},
        {"ignores_stop", {.ignore_stop = true}},
        // The message's line follows the ill-formed one, which ends the reading: it is lost, not put back.
        {"ill_formed_first", {.ill_formed_first = true, .drops_refused_line = true}},
        {"crlf", {.crlf = true}},
        {"crlf_both", {.crlf = true, .hook_prints = true}},
        {"info_missing", {.info = Info::missing}},
        {"info_not_json", {.info = Info::not_json}},
        {"info_trailing_text", {.info = Info::trailing_text}},
        {"info_array", {.info = Info::array}},
        {"info_number_id", {.info = Info::number_id}},
        {"info_no_member", {.info = Info::no_member}},
        {"empty_session_id", {.stream_copies = 0, .hook_prints = true, .info = Info::empty_id}},
        {"odd_session_id", {.stream_copies = 0, .hook_prints = true, .info = Info::odd_id}},
        {"send_exits_3", {.send_exit = 3}},
        {"hook_exits_2", {.hook_exit = 2}},
        {"hook_floods_stderr", {.stream_copies = 0, .hook_prints = true, .hook_floods_stderr = true}},
        {"double_every_third", {.double_every = 3}},
        {"send_hangs", {.hangs_in = "send"}},
        {"hook_hangs", {.hangs_in = "hook-check"}},
        {"stop_hangs", {.hangs_in = "stop"}},
        {"send_crashes", {.send_crashes = true}},
        {"listener_floods_stderr", {.listener_floods_stderr = true}},
        {"listener_daemonises", {.daemonises = true}},
        {"listener_floods", {.flood = Flood::listener_endless}},
        {"daemonises_hook_hangs", {.hangs_in = "hook-check", .daemonises = true}},
        {"listener_diagnoses",
         {.stream_copies = 0,
          .listener_says = "0 message(s) delivered, 1 claimed first by another consumer"}},
        {"flood_lines_then_twice", {.stream_copies = 2, .flood = Flood::listener_lines}},
        {"flood_one_line", {.flood = Flood::listener_one_line}},
        {"flood_lines_nothing", {.stream_copies = 0, .flood = Flood::listener_lines}},
        {"hook_floods_stdout", {.hook_prints = true, .flood = Flood::hook_stdout}},
        {"send_floods_stderr", {.send_exit = 1, .flood = Flood::send_stderr}},
        {"claims_by_copy", {.stream_copies = 1, .claims_by_copy = true}},
        {"send_waits_on_listener", {.send_waits_on_listener = true}},
        {"listener_ends_at_once", {.stream_copies = 0, .hook_prints = true, .listener_ends_at_once = true}},
        {"drops_refused_line", {.drops_refused_line = true}},
        {"slow_delivery", {.slow_delivery = true}},
        {"swallows_at_stop", {.slow_delivery = true, .swallows_at_stop = true}},
        {"steals_held_claim", {.slow_delivery = true, .steals_held_claim = true}},
    };
    return table;
}

std::string env_or_empty(const char *name) {
    return base::environment_variable(name).value_or(std::string());
}

// The path that the variable `name` holds, as UTF-8; empty when it is unset.
fs::path env_path(const char *name) {
    return base::path_from_utf8(env_or_empty(name));
}

std::string read_all(std::FILE *stream) {
    std::string bytes;
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        bytes.append(buffer, count);
    }
    return bytes;
}

// The whole file, or an exception: a file that cannot be read is never taken for an empty one. On Windows a
// file that has just been renamed into place can still be held by the renaming process (and scanners open
// fresh files for a moment), so a read refused as a sharing violation or "access denied" (both EACCES in
// the C library) is tried again for a while before it counts.
std::string read_file(const fs::path &path) {
    // Bounded in time rather than in attempts: on a busy machine one failed open under Wine can take long.
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        try {
            return platform::read_file(path);
        } catch (const std::system_error &error) {
            if (error.code() != std::errc::permission_denied || std::chrono::steady_clock::now() >= give_up)
                throw;
        }
        std::this_thread::sleep_for(5ms);
    }
}

void write_file_atomically(const fs::path &path, const std::string &bytes) {
    fs::path temporary = path;
    temporary += ".tmp";
    platform::write_file(temporary, bytes);
    fs::rename(temporary, path);
}

void record(const std::string &command, const std::vector<std::string> &arguments, const std::string &input,
            bool kov_existed) {
    const fs::path folder = env_path("STANDIN_RECORD_DIR");
    if (folder.empty())
        return;
    nlohmann::json entry;
    entry["pid"] = platform::current_process_id();
    entry["args"] = arguments;
    nlohmann::json environment = nlohmann::json::object();
    for (const char *name : {"HOME", "USERPROFILE", "KOV_HOME", "VESK_SESSION_ID", "STANDIN_MARKER"}) {
        if (const std::optional<std::string> value = base::environment_variable(name))
            environment[name] = *value;
    }
    entry["env"] = environment;
    entry["stdin_hex"] = hex(input);
    entry["kov_existed"] = kov_existed;
    const fs::path claude = env_path("HOME") / ".claude";
    nlohmann::json files = nlohmann::json::object();
    for (const char *name : {"settings.json", "LIVE_AGENT_IDS.json"}) {
        if (fs::exists(claude / name))
            files[name] = hex(read_file(claude / name));
    }
    entry["files"] = files;
    entry["top_level"] = nlohmann::json::array();
    for (const auto &item : fs::directory_iterator(env_path("HOME"))) {
        entry["top_level"].push_back(base::utf8_of(item.path().filename()));
    }
    const std::string text = entry.dump();
    fs::create_directories(folder / "every");
    write_file_atomically(
        folder / "every" / (command + "-" + std::to_string(platform::current_process_id()) + ".json"), text);
    write_file_atomically(folder / (command + ".json"), text);
}

// A hang, bounded so that a test program that never ends it cannot leave this process running for good.
void hang() {
    std::this_thread::sleep_for(120s);
}

// Ends this process as a crash does: by SIGSEGV at its default action (no core file, and no handler of a
// sanitizer's in the way), or by an access violation that nothing handles.
[[noreturn]] void crash() {
#ifdef _WIN32
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
    std::abort();
}

std::string info_text(Info info) {
    switch (info) {
    case Info::good:
        return R"({"name":"standin","session_id":"session-1","pid":1})";
    case Info::missing:
        return {};
    case Info::not_json:
        return "session_id=session-1";
    case Info::trailing_text:
        return R"({"session_id":"session-1"} and more)";
    case Info::array:
        return R"(["session_id","session-1"])";
    case Info::number_id:
        return R"({"session_id":17})";
    case Info::no_member:
        return R"({"name":"standin"})";
    case Info::empty_id:
        return R"({"session_id":""})";
    case Info::odd_id:
        return R"({"session_id":"a\"b\\c"})";
    }
    return {};
}

// Counts this send among all sends made with STANDIN_RECORD_DIR; returns its number, from 1.
int count_send() {
    const fs::path counter = env_path("STANDIN_RECORD_DIR") / "send_count";
    const std::string before = fs::exists(counter) ? read_file(counter) : "0";
    const int number = std::stoi(before) + 1;
    write_file_atomically(counter, std::to_string(number));
    return number;
}

// Prints the flood to `stream`: lines of 63 letters, or letters without a line break.
void flood(std::FILE *stream, bool lines) {
    const std::string size = env_or_empty("STANDIN_FLOOD_BYTES");
    std::uint64_t left = size.empty() ? 16 << 20 : std::stoull(size);
    std::string chunk(64 * 1024, 'f');
    if (lines) {
        for (std::size_t at = 63; at < chunk.size(); at += 64)
            chunk[at] = '\n';
    }
    while (left > 0) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (std::fwrite(chunk.data(), 1, count, stream) != count)
            return;
        left -= count;
    }
    std::fflush(stream);
}

// False when the output refused the line (its reader has gone).
bool print_line(const std::string &line, const Scenario &scenario) {
    const std::string ending = scenario.crlf ? "\r\n" : "\n";
    const bool whole = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                       std::fwrite(ending.data(), 1, ending.size(), stdout) == ending.size();
    return std::fflush(stdout) == 0 && whole;
}

// This program's path, as it was started (by absolute path).
std::string own_path;

// The record the daemon makes of itself.
fs::path daemon_record() {
    return env_path("STANDIN_RECORD_DIR") / "daemon.json";
}

// Starts this program as "daemon", with the listener's standard streams.
void start_daemon() {
    fs::remove(daemon_record()); // an earlier run's
    platform::Command command;
    command.program = own_path;
    command.arguments = {"daemon"};
    platform::Child daemon = platform::Child::start(command);
#ifndef _WIN32
    daemon.wait(); // it forks the daemon itself and ends
#endif
    std::fputs("listener started a daemon\n", stderr);
    std::fflush(stderr);
}

// Waits (a while) until the daemon has recorded itself: the hook check does, so that its record tells a test
// that the daemon runs.
void await_daemon() {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(daemon_record()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
}

// The daemon: on POSIX it leaves the session and forks again, so that only its grandparent's ancestors could
// find it; it records itself, then keeps writing below KOV_HOME, re-creating it, until killed (or a minute).
int run_daemon(const fs::path &kov, bool kov_existed) {
#ifndef _WIN32
    if (::setsid() == -1)
        return 71;
    const pid_t grandchild = ::fork();
    if (grandchild == -1)
        return 71;
    if (grandchild > 0)
        return 0;
#endif
    record("daemon", {"daemon"}, {}, kov_existed);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
        std::error_code ignored;
        fs::create_directories(kov / "daemon", ignored);
        std::ofstream(kov / "daemon" / "alive") << "still here\n";
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

// Takes the spool lock of `state` (creating its folder is atomic on every system), waiting while another
// holds it, until `give_up`.
void take_lock(const fs::path &state, std::chrono::steady_clock::time_point give_up) {
    // The error code: a lock removed between a failed creation and the look at what is there is no error,
    // only one more turn.
    std::error_code error;
    while (!fs::create_directory(state / "lock", error) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
}

int listen(const fs::path &state, const Scenario &scenario) {
    fs::create_directories(state);
    // Before the info file tells that the listener runs: a send never finds the lock free.
    if (scenario.send_waits_on_listener)
        take_lock(state, std::chrono::steady_clock::now() + 60s);
    if (scenario.info != Info::missing)
        write_file_atomically(state / "info.json", info_text(scenario.info));
    if (scenario.daemonises)
        start_daemon();
    if (scenario.listener_ends_at_once)
        return 0;
    if (scenario.flood == Flood::listener_endless) {
        const std::string lines = std::string(4095, 'f') + "\n";
        const auto flood_ends = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < flood_ends &&
               std::fwrite(lines.data(), 1, lines.size(), stdout) > 0) {
        }
        return 0;
    }
    if (scenario.ill_formed_first)
        print_line("bad \xC3\x28 byte", scenario);
    if (scenario.crlf)
        print_line("listening", scenario);
    // It runs until asked to stop (or for a minute), also once its home is gone: a product is not obliged to
    // notice that, so the tests see whether the test program ends it.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    bool delivered = false;
    while (std::chrono::steady_clock::now() < give_up) {
        if (scenario.send_waits_on_listener && fs::exists(state / "want")) {
            // Hands the lock to the send, and takes it back once the send has let it go.
            fs::remove(state / "lock");
            while (fs::exists(state / "want") && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
            take_lock(state, give_up);
        }
        const bool stop_asked = fs::exists(state / "stop");
        const bool due =
            !delivered && fs::exists(state / "message") && (!scenario.print_on_stop || stop_asked);
        if (due) {
            if (scenario.listener_floods_stderr) {
                const std::string noise(256 * 1024, 'e');
                std::fwrite(noise.data(), 1, noise.size(), stderr);
            }
            if (scenario.flood == Flood::listener_lines || scenario.flood == Flood::listener_one_line)
                flood(stdout, scenario.flood == Flood::listener_lines);
            const std::string line = "[racesender] " + read_file(state / "message");
            if (scenario.steals_held_claim)
                platform::write_file(state / "claimed", {});
            if (scenario.slow_delivery)
                std::this_thread::sleep_for(300ms);
            const bool swallowed = scenario.swallows_at_stop && fs::exists(state / "stop");
            bool refused = false;
            for (int copy = 0; copy < (swallowed ? 0 : scenario.stream_copies); ++copy)
                refused = !print_line(line, scenario) || refused;
            // A line that its output refused reached nobody: the message goes back to the hook checks, unless
            // the scenario drops it.
            if (refused && !scenario.drops_refused_line)
                platform::write_file(state / "put_back", {});
            delivered = true;
            if (refused)
                break;
            if (scenario.claims_by_copy) {
                std::this_thread::sleep_for(20ms);
                fs::remove(state / "message");
            }
        }
        if (stop_asked && !scenario.ignore_stop)
            break;
        std::this_thread::sleep_for(scenario.slow_delivery ? 1ms : 5ms);
    }
    // A message it never came to stays queued, for the hook checks.
    if (!delivered && fs::exists(state / "message"))
        platform::write_file(state / "put_back", {});
    // Its lock goes with it, as a lock of a process that ends does.
    if (scenario.send_waits_on_listener) {
        std::error_code ignored;
        fs::remove(state / "lock", ignored);
    }
    if (!scenario.listener_says.empty())
        std::fprintf(stderr, "%.*s\n", static_cast<int>(scenario.listener_says.size()),
                     scenario.listener_says.data());
    // A state folder removed under the listener leaves nobody to tell.
    if (fs::exists(state))
        platform::write_file(state / "exited", {});
    return 0;
}

// Waits (a while) until a message is queued in one of the state folders in `folders`.
void await_message(const fs::path &folders) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
        for (const auto &folder : fs::directory_iterator(folders)) {
            if (fs::exists(folder.path() / "message"))
                return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The launcher of STANDIN_LAUNCH (see the top of this file).
int launch_listener(const std::string &launch, const std::vector<std::string> &arguments) {
    platform::Command command;
    command.program = own_path;
    command.arguments = arguments;
    command.unset = {"STANDIN_LAUNCH"};
    if (launch == "new_session")
        command.env = {{"STANDIN_NEW_SESSION", "1"}};
    else if (launch != "waits" && launch != "background")
        throw std::invalid_argument("unknown STANDIN_LAUNCH '" + launch + "'");
    platform::Child listener = platform::Child::start(command);
    return launch == "background" ? 0 : listener.wait();
}

int run(const std::vector<std::string> &arguments) {
    // "emit HEX" prints the given bytes as they are, for tests of the line reading.
    if (arguments.size() == 2 && arguments[0] == "emit") {
        const std::string bytes = unhex(arguments[1]);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return 0;
    }
    const auto found = scenarios().find(env_or_empty("STANDIN_SCENARIO"));
    if (found == scenarios().end()) {
        std::fprintf(stderr, "standin: unknown STANDIN_SCENARIO '%s'\n",
                     env_or_empty("STANDIN_SCENARIO").c_str());
        return 64;
    }
    const Scenario &scenario = found->second;
    if (arguments.empty())
        return 64;
    const std::string &command = arguments[0];
    const fs::path kov = env_path("KOV_HOME");
    const bool kov_existed = fs::exists(kov);

    if (command == "daemon")
        return run_daemon(kov, kov_existed);
    if (command == "poll" && arguments.size() >= 2) {
        if (const std::string launch = env_or_empty("STANDIN_LAUNCH"); !launch.empty())
            return launch_listener(launch, arguments);
#ifndef _WIN32
        if (env_or_empty("STANDIN_NEW_SESSION") == "1" && ::setsid() == -1)
            return 71;
#endif
        record("listen", arguments, {}, kov_existed);
        return listen(kov / "veskery" / base::path_from_utf8(arguments[1]), scenario);
    }
    const std::string input = read_all(stdin);
    if (scenario.daemonises && command == "hook-check")
        await_daemon();
    record(command, arguments, input, kov_existed);
    if (command == scenario.hangs_in)
        hang();
    if (command == "send" && arguments.size() >= 2) {
        if (scenario.send_crashes)
            crash();
        if (scenario.flood == Flood::send_stderr)
            flood(stderr, true);
        if (scenario.send_exit != 0) {
            std::fputs("send refused: \xFF\xFE broken\n", stderr);
            return scenario.send_exit;
        }
        std::string body = input;
        if (!body.empty() && body.back() == '\n')
            body.pop_back();
        const fs::path state = kov / "veskery" / base::path_from_utf8(arguments[1]);
        if (scenario.double_every > 0 && count_send() % scenario.double_every == 0)
            platform::write_file(state / "deliver_twice", {});
        if (scenario.send_waits_on_listener) {
            platform::write_file(state / "want", {});
            take_lock(state, std::chrono::steady_clock::now() + 60s);
            fs::remove(state / "want");
        }
        write_file_atomically(state / "message", body);
        if (scenario.send_waits_on_listener)
            fs::remove(state / "lock");
        return 0;
    }
    if (command == "hook-check") {
        if (scenario.hook_floods_stderr) {
            const std::string noise(64 * 1024, 'e');
            for (int i = 0; i < 32; ++i)
                std::fwrite(noise.data(), 1, noise.size(), stderr);
        }
        if (scenario.flood == Flood::hook_stdout)
            flood(stdout, true);
        if (scenario.listener_ends_at_once)
            await_message(kov / "veskery");
        for (const auto &folder : fs::directory_iterator(kov / "veskery")) {
            // The hook checks deliver a message once between them (the agent host's next turn runs one more).
            const bool prints =
                (scenario.hook_prints || scenario.claims_by_copy ||
                 fs::exists(folder.path() / "deliver_twice") || fs::exists(folder.path() / "put_back") ||
                 (scenario.steals_held_claim && fs::exists(folder.path() / "claimed"))) &&
                !fs::exists(folder.path() / "hook_delivered");
            if (prints && fs::exists(folder.path() / "message")) {
                platform::write_file(folder.path() / "hook_delivered", {});
                std::cout << "[racesender] " << read_file(folder.path() / "message") << "\n" << std::flush;
                if (scenario.claims_by_copy) {
                    std::this_thread::sleep_for(2s);
                    fs::remove(folder.path() / "message");
                }
            }
        }
        return scenario.hook_exit;
    }
    if (command == "stop" && arguments.size() >= 2) {
        const fs::path state = kov / "veskery" / base::path_from_utf8(arguments[1]);
        platform::write_file(state / "stop", {});
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (!fs::exists(state / "exited") && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }
    std::fprintf(stderr, "standin: unknown command '%s'\n", command.c_str());
    return 64;
}

} // namespace

int main(int argc, char **argv) {
#ifndef _WIN32
    // A closed output is a failed write, as in vesk, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
    // The bytes each scenario prints, as on any other system: no line feed widened to CR LF.
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
#endif
    try {
        std::vector<std::string> arguments = base::program_arguments(argc, argv);
        if (!arguments.empty()) {
            own_path = arguments.front();
            arguments.erase(arguments.begin()); // the program's own name
        }
        return run(arguments);
    } catch (const std::exception &error) {
        // A file it could not read or write: said on standard error, never passed off as an empty message.
        std::fprintf(stderr, "standin: %s\n", error.what());
        return 70;
    }
}
