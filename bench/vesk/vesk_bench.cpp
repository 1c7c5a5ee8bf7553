// Prints vesk's delivery figures: how long a message takes from starting `vesk send` to the listener's
// line, next to what starting vesk costs anyway, and how many messages per second four concurrent
// senders get through while hook checks race the listener. Also counts duplicates, losses and contested
// claims (a consumer found a message it saw pending already claimed by another), which show that the
// listener and the hook checks really raced.
//
// Usage: see usage_text below; `--vesk A --vesk B` measures two builds side by side.

#include "vesk_run.hpp"

#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "platform/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Which vesk runs, and through what (nothing, or a program such as wine).
struct Target {
    std::string vesk = VESK_PATH;
    std::string via;
};
// The vesk being measured now. main sets it before each pair of runs; path_for_vesk, vesk and
// start_listener read it, also from the sender and hook threads, so it must not change until those
// are joined.
Target target;

// Takes the nearest rank in a sorted copy: with 200 values, 0.5 gives 0.5 * 199 + 0.5 = 100, so
// index 100, and 0.99 gives 197.51, so index 197. An empty list gives 0, which callers must tell
// apart from a real sample.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void print_row(const char *what, const std::vector<double> &values) {
    if (values.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   (n=%zu)\n", what, percentile(values, 0.5),
                percentile(values, 0.99), values.size());
}

// `path` as the measured vesk names it: itself, or through Wine (`--via wine`) the same place on the drive
// Z: that Wine maps to the Unix root, as a Windows program needs an absolute path of its own kind.
std::string path_for_vesk(const fs::path &path) {
    std::string text = base::utf8_of(path);
    // Any --via program switches the translation on, not just Wine. A path that does not start
    // with a slash is left alone; /tmp/a becomes Z:\tmp\a.
    if (target.via.empty() || text.empty() || text.front() != '/')
        return text;
    std::replace(text.begin(), text.end(), '/', '\\');
    return "Z:" + text;
}

// A throw-away home with the agent host's live-agent list, like an agent host's user has.
struct Home {
    // Members initialise in this order: root is taken from folder, and the constructor then fills
    // env from root. The folder has to outlive each process started with env.
    platform::TempDir folder = platform::TempDir::create();
    fs::path root = folder.path();
    vesk_run::Env env;
    Home() {
        fs::create_directories(root / ".claude");
        std::ofstream(root / ".claude" / "LIVE_AGENT_IDS.json") << R"({"ids":[],"last_used":""})";
        env = {{"HOME", path_for_vesk(root)},
               {"USERPROFILE", path_for_vesk(root)},
               {"KOV_HOME", path_for_vesk(root / ".kov")}};
    }
    // Reads the id the listener stored under its name. It throws when the file is not valid JSON
    // or has no session_id, so call it after start_listener has seen the file appear.
    std::string session(const std::string &name) const {
        return nlohmann::json::parse(platform::read_file(root / ".kov" / "veskery" / name / "info.json"))
            .at("session_id")
            .get<std::string>();
    }
};

platform::Output vesk(const Home &home, const std::vector<std::string> &arguments,
                      const std::string &input = {}, const vesk_run::Env &extra = {}) {
    // A copy, so that extra variables of one call do not stay in the home's environment; they are
    // appended after the home's own.
    vesk_run::Env env = home.env;
    env.insert(env.end(), extra.begin(), extra.end());
    if (target.via.empty())
        return vesk_run::run(target.vesk, arguments, env, input);
    // With --via, the other program is what gets started, and vesk's path becomes its first
    // argument, ahead of vesk's own arguments.
    std::vector<std::string> through{target.vesk};
    through.insert(through.end(), arguments.begin(), arguments.end());
    return vesk_run::run(target.via, through, env, input);
}

// The sum of the counts right before `marker` in the lines of vesk's standard error; 0 when there is none.
std::size_t count_before(const std::string &err, std::string_view marker_text) {
    std::size_t total = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        const std::size_t marker = line.find(marker_text);
        if (marker == std::string::npos)
            continue;
        // Walks back over the digits that touch the marker. In "x, 12 could not be claimed" the
        // marker starts at 5 and the last non-digit before it is at 2, so the number is read from
        // 3 up to 5 and adds 12. When nothing but digits comes before the marker, the number
        // starts the line.
        std::size_t start = line.find_last_not_of("0123456789", marker - 1);
        start = start == std::string::npos ? 0 : start + 1;
        const std::size_t digits_end = line.find_first_not_of("0123456789", start);
        // No digit touches the marker, so the line adds nothing. This keeps failed_claims_in from
        // counting a line twice: in "2 queued entr(y/ies) could not be claimed" the shorter marker
        // follows a bracket, and just the longer one finds the 2.
        if (digits_end == start)
            continue;
        total += std::stoul(line.substr(start, digits_end - start));
    }
    return total;
}

// Contested claims, from "..., N claimed first by another consumer" (the listener's summary) or "N pending
// message(s) claimed first by another consumer" (a hook check).
std::size_t contested_in(const std::string &err) {
    return count_before(err, " claimed first by another consumer");
}

// Claims that failed for another reason than a lost race, from "..., N could not be claimed" (the
// listener's summary) or "N queued entr(y/ies) could not be claimed" (a hook check).
std::size_t failed_claims_in(const std::string &err) {
    return count_before(err, " could not be claimed") +
           count_before(err, " queued entr(y/ies) could not be claimed");
}

// Reads a listener's lines on a thread of its own, stamping each with its arrival time.
class LineClock {
  public:
    // Reads `pipe` to its end.
    explicit LineClock(platform::Pipe pipe) : pipe_(std::move(pipe)), thread_([this] { run(); }) {}
    // Blocks until the reader sees the end of the pipe, so the listener has to be told to stop
    // before this object goes out of scope.
    ~LineClock() { thread_.join(); }
    // Waits until `line` has arrived; its arrival time, or nullopt after `limit`.
    std::optional<Clock::time_point> wait_for(const std::string &line, std::chrono::milliseconds limit) {
        // The deadline uses the steady clock, so a change of the system time neither shortens nor
        // stretches the wait.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (const auto found = arrivals_.find(line); found != arrivals_.end())
                    return found->second;
            }
            // The lock is released before sleeping, so the reader can store lines. The polling
            // step does not blur the figures, because the result is the time stamped by the
            // reader, not the moment it is found here.
            std::this_thread::sleep_for(50us);
        }
        return std::nullopt;
    }
    // Returns a copy made under the lock, which the caller can change while the reader goes on.
    std::map<std::string, int> counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }

  private:
    void run() {
        std::string pending;
        char buffer[65536];
        for (;;) {
            // The read may block for long, so it runs without the lock; otherwise wait_for could
            // not check its deadline.
            const std::size_t n = pipe_.read(buffer, sizeof buffer);
            if (n == 0)
                return;
            // Stamped before taking the lock, so waiting for the mutex does not count as latency.
            // Lines that arrive in one read share this time, and a line split over two reads gets
            // the time of the second.
            const Clock::time_point now = Clock::now();
            pending.append(buffer, n);
            std::lock_guard lock(mutex_);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                // emplace keeps the first arrival of a repeated line, while counts_ goes up for
                // every copy, which is how duplicates show.
                arrivals_.emplace(line, now);
                ++counts_[line];
                // What is left after the last line break stays in pending until a later read
                // completes it; text without a final line break is not recorded.
                pending.erase(0, end + 1);
            }
        }
    }
    platform::Pipe pipe_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> arrivals_;
    std::map<std::string, int> counts_;
    // Declared last so that the pipe, the mutex and both maps exist before the thread starts using
    // them.
    std::thread thread_;
};

// Starts a listener and waits until its info.json exists, so that messages can be addressed to it
// and Home::session can read its id. Its standard error goes to NAME.err in the home, where
// contention reads the summary afterwards.
vesk_run::Reaped start_listener(const Home &home, const std::string &name) {
    std::vector<std::string> arguments{"poll", name, "listen", "--setup", "--pulse-interval", "10"};
    if (!target.via.empty())
        arguments.insert(arguments.begin(), target.vesk);
    vesk_run::Reaped listener(vesk_run::start(target.via.empty() ? target.vesk : target.via, arguments,
                                              home.env, base::utf8_of(home.root / (name + ".err"))));
    const auto deadline = Clock::now() + 10s;
    // Gives up after 10 seconds without an error and returns the listener all the same.
    while (!fs::exists(home.root / ".kov" / "veskery" / name / "info.json") && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return listener;
}

// The headline figures of one vesk, for the side-by-side table.
struct Figures {
    double send_alone_p50 = 0;
    double send_to_line_p50 = 0;
    double messages_per_second = 0;
    std::size_t lost = 0;
    std::size_t duplicates = 0;
};

// Measures one message at a time: the bare start of vesk, a send with no listener running, then
// sends to a live listener. The three use the same home and the same count, so their medians can
// be compared.
void latency(std::size_t count, Figures &figures) {
    Home home;
    std::vector<double> version_ms, send_alone_ms, stream_ms, send_exit_ms;
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        vesk(home, {"--version"});
        version_ms.push_back(ms_between(start, Clock::now()));
    }

    // The floor: `vesk send` to a listener that is not running, so nothing competes with it.
    {
        // The listener runs just long enough to leave its info.json behind; waiting for its exit
        // keeps it out of the timings that follow.
        auto floor = start_listener(home, "floor");
        vesk(home, {"stop", "floor"});
        floor->wait_for(5s);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        vesk(home, {"send", "floor", "bench"}, "floor message\n");
        send_alone_ms.push_back(ms_between(start, Clock::now()));
    }

    auto listener = start_listener(home, "live");
    std::size_t lost = 0;
    {
        // The reader lives in this inner scope, and the stop comes before the scope ends, because
        // its destructor waits for the listener's output to end.
        LineClock lines(listener->take_stdout());
        for (std::size_t i = 0; i < count; ++i) {
            // A number in each body makes the line unique, so wait_for cannot match an earlier
            // message.
            const std::string body = "latency-" + std::to_string(i);
            const auto start = Clock::now();
            const platform::Output sent = vesk(home, {"send", "live", "bench"}, body + "\n");
            send_exit_ms.push_back(ms_between(start, Clock::now()));
            // Called after the send has exited, but the line may have arrived before that. The
            // latency below can therefore be shorter than the exit time of the same send.
            const auto arrived = lines.wait_for("[bench] " + body, 5s);
            // A message counts as lost when the send fails or its line is not there within 5
            // seconds. It gives no latency sample, though its exit time has already been recorded.
            if (sent.exit_code != 0 || !arrived) {
                ++lost;
                continue;
            }
            stream_ms.push_back(ms_between(start, *arrived));
        }
        vesk(home, {"stop", "live"});
        listener->wait_for(5s);
    }

    std::printf("== send-to-stream latency (%zu messages) ==\n", count);
    print_row("spawn `vesk --version` until exit", version_ms);
    print_row("`vesk send` alone until exit (floor)", send_alone_ms);
    print_row("`vesk send` until exit, listener live", send_exit_ms);
    // Without samples percentile returns 0, and the difference would come out as a negative
    // latency.
    if (!stream_ms.empty()) {
        print_row("`vesk send` start to listener line", stream_ms);
        std::printf("p50 latency minus p50 floor: %.3f ms (target: within 2 ms)\n",
                    percentile(stream_ms, 0.5) - percentile(send_alone_ms, 0.5));
    }
    std::printf("lost: %zu\n\n", lost);
    figures.send_alone_p50 = percentile(send_alone_ms, 0.5);
    figures.send_to_line_p50 = percentile(stream_ms, 0.5);
    // Added, not assigned, because contention adds its own losses to the same Figures.
    figures.lost += lost;
}

// Lets several senders write to one listener while a loop of hook checks takes messages from the
// same session. Afterwards it compares the lines printed by both with the messages sent. The order
// at the end matters: join the senders, end the hook loop, stop the listener, run one last hook
// check, then count.
void contention(int senders, std::size_t per_sender, Figures &figures) {
    Home home;
    auto listener = start_listener(home, "race");
    const std::string session = home.session("race");
    // Reads from the start, so the listener does not stall on a full pipe. Declared after
    // listener, so it is destroyed, and its thread joined, before the listener object goes.
    LineClock lines(listener->take_stdout());

    const auto start = Clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        // The sender's number is captured by value, since the loop changes s while the threads
        // run; the rest is shared by reference and outlives the joins.
        threads.emplace_back([&, s] {
            const std::string sender = std::string("s").append(std::to_string(s));
            for (std::size_t i = 0; i < per_sender; ++i) {
                // Bodies repeat between senders, so a message is identified by sender and number
                // together, as in "[s2] m-17".
                const std::string body = std::string("m-").append(std::to_string(i));
                if (vesk(home, {"send", "race", sender}, body).exit_code != 0) {
                    ++failed;
                }
            }
        });
    }
    std::atomic<bool> done{false};
    // These hook results have no lock: just the hook thread touches them until it is joined, and
    // this thread reads them after that.
    std::vector<std::string> hook_outputs;
    std::size_t hook_contested = 0, hook_failed_claims = 0;
    std::thread hooks([&] {
        while (!done) {
            const platform::Output hook = vesk(home, {"hook-check"}, R"({"session_id":")" + session + R"("})",
                                               {{"VESK_SESSION_ID", session}});
            hook_outputs.push_back(hook.out);
            hook_contested += contested_in(hook.err);
            hook_failed_claims += failed_claims_in(hook.err);
        }
    });
    for (std::thread &t : threads)
        t.join();
    // Taken before the hook loop is joined, so the rate covers the sends, including the start of
    // each vesk process, but not the remaining delivery.
    const double sending_s = std::chrono::duration<double>(Clock::now() - start).count();
    // The loop looks at this flag between checks, so a hook check already under way still finishes
    // and its output is counted.
    done = true;
    hooks.join();
    vesk(home, {"stop", "race"});
    listener->wait_for(5s);
    // Runs once the listener has been stopped, so that messages still pending can be printed now
    // instead of being counted as lost.
    hook_outputs.push_back(vesk(home, {"hook-check"}, "{}", {{"VESK_SESSION_ID", session}}).out);

    std::map<std::string, int> counts = lines.counts();
    // Taken before the hook lines are merged into the same map. It is the number of different
    // lines, so a line the listener printed twice adds one here and shows up under duplicates.
    const std::size_t streamed = counts.size();
    std::size_t by_hook = 0;
    for (const std::string &text : hook_outputs) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            ++counts[line], ++by_hook;
    }
    std::size_t duplicates = 0, lost = 0;
    for (int s = 0; s < senders; ++s) {
        for (std::size_t i = 0; i < per_sender; ++i) {
            // A key that is not in the map is created with 0, so a message nobody printed comes
            // out as lost. A message printed three times, by whichever consumer, gives n = 3 and
            // adds 2 duplicates.
            const int n = counts["[s" + std::to_string(s) + "] m-" + std::to_string(i)];
            if (n == 0)
                ++lost;
            if (n > 1)
                duplicates += static_cast<std::size_t>(n - 1);
        }
    }
    const std::size_t total = static_cast<std::size_t>(senders) * per_sender;
    std::printf("== contention: %d senders x %zu messages, hook checks in a loop ==\n", senders, per_sender);
    std::printf("sent %zu in %.2f s: %.0f messages/s; %zu by the listener, %zu by %zu hook checks\n", total,
                sending_s, static_cast<double>(total) / sending_s, streamed, by_hook, hook_outputs.size());
    const std::size_t listener_contested = contested_in(platform::read_file(home.root / "race.err"));
    std::printf("contested claims: %zu (listener %zu, hook checks %zu)\n",
                listener_contested + hook_contested, listener_contested, hook_contested);
    const std::size_t failed_claims =
        failed_claims_in(platform::read_file(home.root / "race.err")) + hook_failed_claims;
    // A failed send is not taken out of the expected messages, so if nothing was printed for it,
    // it appears under lost as well.
    std::printf("failed sends: %d   failed claims: %zu   duplicates: %zu   lost: %zu\n\n", failed.load(),
                failed_claims, duplicates, lost);
    figures.messages_per_second = static_cast<double>(total) / sending_s;
    figures.lost += lost;
    figures.duplicates += duplicates;
}

void print_side_by_side(const std::vector<Target> &targets, const std::vector<Figures> &figures,
                        int senders) {
    std::printf("== side by side ==\n");
    // The letter comes from the position in targets, and the figures use the same index, so column
    // B belongs to the second --vesk.
    for (std::size_t i = 0; i < targets.size(); ++i)
        std::printf("%c: %s\n", static_cast<char>('A' + i), targets[i].vesk.c_str());
    std::printf("%-44s", "");
    for (std::size_t i = 0; i < targets.size(); ++i)
        std::printf(" %12c", static_cast<char>('A' + i));
    std::printf("\n");
    // Prints one line of the table. The value function must return a double, as the formats passed
    // in are floating-point ones; the sum of lost and duplicates is cast for that reason. The
    // widths match the heading: 44 for the label, 12 for each column.
    const auto row = [&](const std::string &what, auto value, const char *format) {
        std::printf("%-44s", what.c_str());
        for (const Figures &f : figures)
            std::printf(format, value(f));
        std::printf("\n");
    };
    row(
        "`vesk send` alone p50 (ms)", [](const Figures &f) { return f.send_alone_p50; }, " %12.3f");
    row(
        "`vesk send` start to listener line p50 (ms)", [](const Figures &f) { return f.send_to_line_p50; },
        " %12.3f");
    row(
        std::to_string(senders) + " senders, messages/s",
        [](const Figures &f) { return f.messages_per_second; }, " %12.0f");
    row(
        "lost + duplicates", [](const Figures &f) { return static_cast<double>(f.lost + f.duplicates); },
        " %12.0f");
}

constexpr const char *usage_text =
    "Usage: vesk_bench [--messages N] [--senders N] [--per-sender N] [--vesk PATH [--vesk PATH]]\n"
    "                  [--via PROGRAM]\n"
    "  --messages N    messages of the latency run (default 200)\n"
    "  --senders N     concurrent senders of the throughput run (default 4)\n"
    "  --per-sender N  messages each sender sends (default 500)\n"
    "  --vesk PATH     the vesk to measure; given twice, both are measured in turn and compared side by\n"
    "                  side (e.g. an earlier build against this one)\n"
    "  --via PROGRAM   run every vesk through PROGRAM, e.g. `--via wine --vesk build/windows/bin/vesk.exe`\n"
    "  --help          this text\n";

// Ends the process with status 2, which sets a wrong command line apart from a failed measurement,
// where main returns 1.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "vesk_bench: %s\n%s", message.c_str(), usage_text);
    std::exit(2);
}

std::size_t count_option(const std::string &option, const std::string &value,
                         unsigned long most = 1'000'000) {
    std::size_t used = 0;
    unsigned long count = 0;
    try {
        // stoul stops at the first character that is no digit and reports how far it got: "12x"
        // gives 12 with used = 2, which is short of the 3 characters and is refused below.
        count = std::stoul(value, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    // used == 0 is tested first, so an empty value, for which stoul throws, never reaches front().
    // The minus sign needs its own test because stoul accepts it and wraps the number round.
    if (used == 0 || used != value.size() || count == 0 || count > most || value.front() == '-') {
        usage_error(option + " needs a whole number from 1 to " + std::to_string(most) + ", got '" + value +
                    "'");
    }
    return static_cast<std::size_t>(count);
}

// `program` as a path to start: as given when it names a folder, else the first executable file of that name
// in a folder of PATH, as a shell finds it. Empty when there is none.
std::string program_on_path(const std::string &program) {
    if (program.find_first_of("/\\") != std::string::npos)
        return program;
    const std::string path = base::environment_variable("PATH").value_or("");
    // A view into path, which must stay alive and unchanged while the loop cuts folders off the
    // front.
    std::string_view folders = path;
    while (!folders.empty()) {
        // The last folder has no colon after it, so the end is capped at the length. An empty
        // entry, as between the colons of "/a::/b", stands for the current folder.
        const std::size_t end = std::min(folders.find(':'), folders.size());
        const std::filesystem::path candidate =
            base::path_from_utf8(end == 0 ? "." : std::string(folders.substr(0, end))) /
            base::path_from_utf8(program);
        // With an error code, a folder that is missing or cannot be read does not throw, and the
        // search goes on to the next.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return base::utf8_of(candidate);
        // Drops the folder and its colon; the cap covers the last folder, where there is no colon
        // to drop.
        folders.remove_prefix(std::min(end + 1, folders.size()));
    }
    return {};
}

} // namespace

int main(int argc, char **argv) {
    std::size_t messages = 200;
    std::size_t per_sender = 500;
    std::size_t senders = 4;
    std::vector<Target> targets;
    std::string via;
    const std::vector<std::string> all = base::program_arguments(argc, argv);
    // Leaves out the program's own name, and copes with an empty list, which has no name to skip.
    const std::vector<std::string> arguments(all.begin() + (all.empty() ? 0 : 1), all.end());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &option = arguments[i];
        if (option == "--help" || option == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        // Checked before the value is fetched, so a mistyped last option is reported as unknown
        // and not as lacking a value.
        if (option != "--messages" && option != "--per-sender" && option != "--senders" &&
            option != "--vesk" && option != "--via") {
            usage_error("unknown option '" + option + "'");
        }
        if (i + 1 == arguments.size())
            usage_error(option + " needs a value");
        // Moves past the value, so the loop does not take it for an option.
        const std::string &value = arguments[++i];
        if (option == "--messages")
            messages = count_option(option, value);
        if (option == "--per-sender")
            per_sender = count_option(option, value);
        // Capped at 64, since each sender is a thread that starts one vesk process after another.
        if (option == "--senders")
            senders = count_option(option, value, 64);
        if (option == "--vesk") {
            if (targets.size() == 2)
                usage_error("--vesk may be given at most twice");
            targets.push_back({value, {}});
        }
        if (option == "--via") {
            // Looked up once here, so a program that cannot be found ends the run before anything
            // is measured.
            via = program_on_path(value);
            if (via.empty())
                usage_error("--via: no program '" + value + "' on PATH");
        }
    }
    // Without --vesk, one default Target is measured, whose path is the built-in VESK_PATH.
    if (targets.empty())
        targets.push_back({});
    std::vector<Figures> figures(targets.size());
    try {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            target = targets[i];
            // --via applies to both builds wherever it stands on the command line, which is why it
            // is filled in here and not when --vesk is read.
            target.via = via;
            std::printf("#### %s\n\n", target.vesk.c_str());
            latency(messages, figures[i]);
            contention(static_cast<int>(senders), per_sender, figures[i]);
        }
        // The table needs two builds to compare; each has already printed its own figures above.
        if (targets.size() > 1)
            print_side_by_side(targets, figures, static_cast<int>(senders));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vesk_bench: error: %s\n", error.what());
        return 1;
    }
    return 0;
}
