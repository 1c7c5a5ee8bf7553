// Prints vesk's delivery figures: how long a message takes from starting `vesk send` to the listener's
// line, next to what starting vesk costs anyway, and how many messages per second four concurrent
// senders get through while hook checks race the listener. Also counts duplicates and losses.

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
#include <sstream>
#include <string>
#include <thread>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void print_row(const char *what, const std::vector<double> &values) {
    std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   (n=%zu)\n", what, percentile(values, 0.5),
                percentile(values, 0.99), values.size());
}

// A throw-away home with the agent host's live-agent list, like an agent host's user has.
struct Home {
    platform::TempDir folder = platform::TempDir::create();
    fs::path root = folder.path();
    vesk_run::Env env;
    Home() {
        fs::create_directories(root / ".claude");
        std::ofstream(root / ".claude" / "LIVE_AGENT_IDS.json") << R"({"ids":[],"last_used":""})";
        env = {{"HOME", base::utf8_of(root)},
               {"USERPROFILE", base::utf8_of(root)},
               {"KOV_HOME", base::utf8_of(root / ".kov")}};
    }
    std::string session(const std::string &name) const {
        std::ifstream in(root / ".kov" / "veskery" / name / "info.json");
        return nlohmann::json::parse(in).at("session_id").get<std::string>();
    }
};

platform::Output vesk(const Home &home, const std::vector<std::string> &arguments, const std::string &input = {},
                      const vesk_run::Env &extra = {}) {
    vesk_run::Env env = home.env;
    env.insert(env.end(), extra.begin(), extra.end());
    return vesk_run::run(VESK_PATH, arguments, env, input);
}

// Reads a listener's lines on a thread of its own, stamping each with its arrival time.
class LineClock {
  public:
    // Reads `pipe` to its end.
    explicit LineClock(platform::Pipe pipe) : pipe_(std::move(pipe)), thread_([this] { run(); }) {}
    ~LineClock() { thread_.join(); }
    // Waits until `line` has arrived; its arrival time, or nullopt after `limit`.
    std::optional<Clock::time_point> wait_for(const std::string &line, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (const auto found = arrivals_.find(line); found != arrivals_.end()) return found->second;
            }
            std::this_thread::sleep_for(50us);
        }
        return std::nullopt;
    }
    std::map<std::string, int> counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }

  private:
    void run() {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const std::size_t n = pipe_.read(buffer, sizeof buffer);
            if (n == 0) return;
            const Clock::time_point now = Clock::now();
            pending.append(buffer, n);
            std::lock_guard lock(mutex_);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                arrivals_.emplace(line, now);
                ++counts_[line];
                pending.erase(0, end + 1);
            }
        }
    }
    platform::Pipe pipe_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> arrivals_;
    std::map<std::string, int> counts_;
    std::thread thread_;
};

vesk_run::Reaped start_listener(const Home &home, const std::string &name) {
    vesk_run::Reaped listener(vesk_run::start(
        VESK_PATH, std::vector<std::string>{"poll", name, "listen", "--setup", "--pulse-interval", "10"}, home.env,
        base::utf8_of(home.root / "listener.err")));
    const auto deadline = Clock::now() + 10s;
    while (!fs::exists(home.root / ".kov" / "veskery" / name / "info.json") && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return listener;
}

void latency(std::size_t count) {
    Home home;
    std::vector<double> version_ms, send_alone_ms, stream_ms, send_exit_ms;
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        vesk(home, {"--version"});
        version_ms.push_back(ms_between(start, Clock::now()));
    }

    // The floor: `vesk send` to a listener that is not running, so nothing competes with it.
    {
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
        LineClock lines(listener->take_stdout());
        for (std::size_t i = 0; i < count; ++i) {
            const std::string body = "latency-" + std::to_string(i);
            const auto start = Clock::now();
            const platform::Output sent = vesk(home, {"send", "live", "bench"}, body + "\n");
            send_exit_ms.push_back(ms_between(start, Clock::now()));
            const auto arrived = lines.wait_for("[bench] " + body, 5s);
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
    if (!stream_ms.empty()) {
        print_row("`vesk send` start to listener line", stream_ms);
        std::printf("p50 latency minus p50 floor: %.3f ms (target: within 2 ms)\n",
                    percentile(stream_ms, 0.5) - percentile(send_alone_ms, 0.5));
    }
    std::printf("lost: %zu\n\n", lost);
}

void contention(int senders, std::size_t per_sender) {
    Home home;
    auto listener = start_listener(home, "race");
    const std::string session = home.session("race");
    LineClock lines(listener->take_stdout());

    const auto start = Clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            const std::string sender = std::string("s").append(std::to_string(s));
            for (std::size_t i = 0; i < per_sender; ++i) {
                const std::string body = std::string("m-").append(std::to_string(i));
                if (vesk(home, {"send", "race", sender}, body).exit_code != 0) {
                    ++failed;
                }
            }
        });
    }
    std::atomic<bool> done{false};
    std::vector<std::string> hook_outputs;
    std::thread hooks([&] {
        while (!done) {
            hook_outputs.push_back(
                vesk(home, {"hook-check"}, R"({"session_id":")" + session + R"("})", {{"VESK_SESSION_ID", session}})
                    .out);
        }
    });
    for (std::thread &t : threads) t.join();
    const double sending_s = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    hooks.join();
    vesk(home, {"stop", "race"});
    listener->wait_for(5s);
    hook_outputs.push_back(
        vesk(home, {"hook-check"}, "{}", {{"VESK_SESSION_ID", session}}).out);

    std::map<std::string, int> counts = lines.counts();
    const std::size_t streamed = counts.size();
    std::size_t by_hook = 0;
    for (const std::string &text : hook_outputs) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) ++counts[line], ++by_hook;
    }
    std::size_t duplicates = 0, lost = 0;
    for (int s = 0; s < senders; ++s) {
        for (std::size_t i = 0; i < per_sender; ++i) {
            const int n = counts["[s" + std::to_string(s) + "] m-" + std::to_string(i)];
            if (n == 0) ++lost;
            if (n > 1) duplicates += static_cast<std::size_t>(n - 1);
        }
    }
    const std::size_t total = static_cast<std::size_t>(senders) * per_sender;
    std::printf("== contention: %d senders x %zu messages, hook checks in a loop ==\n", senders, per_sender);
    std::printf("sent %zu in %.2f s: %.0f messages/s; %zu by the listener, %zu by %zu hook checks\n", total,
                sending_s, static_cast<double>(total) / sending_s, streamed, by_hook, hook_outputs.size());
    std::printf("failed sends: %d   duplicates: %zu   lost: %zu\n", failed.load(), duplicates, lost);
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> arguments = base::program_arguments(argc, argv);
    const auto number = [&arguments](std::size_t index, std::size_t fallback) {
        return arguments.size() > index ? static_cast<std::size_t>(std::stoul(arguments[index])) : fallback;
    };
    const std::size_t messages = number(1, 200);
    const std::size_t per_sender = number(2, 500);
    latency(messages);
    contention(4, per_sender);
    return 0;
}
