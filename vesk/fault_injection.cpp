// Fault points of the test build, driven by the environment variable VESK_FAULT, a comma-separated list of
//   pause@POINT   on reaching POINT, write "vesk-fault: paused at POINT" and a line break to standard error,
//                 then wait until a termination request arrives (the process goes on from POINT, as if the
//                 request had come right there) or the file named by VESK_FAULT_RESUME exists, or a
//                 minute has passed (a test that failed before it acted leaves no process behind);
//   crash@POINT   on reaching POINT, end the process at once, as a crash or `kill -9` would;
//   full@TEXT     every write to a file whose name contains TEXT stores half of its bytes, then fails as
//                 on a full disk ("full@" fails every write; "full@stdout" standard output's writes);
//   clock@SECONDS the system clock reads SECONDS (decimal, negative before 1970) since 1970-01-01 UTC;
//   refuse@POINT  what POINT asks of the OS is refused as when a quota is spent ("refuse@watch": no change
//                 notification).

#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "vesk/fault.hpp"
#include "vesk/os.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vesk::fault {

namespace {

struct Rule {
    std::string action;
    std::string argument;
};

const std::vector<Rule> &rules() {
    static const std::vector<Rule> parsed = [] {
        std::vector<Rule> list;
        const std::string setting = base::environment_variable("VESK_FAULT").value_or("");
        std::size_t start = 0;
        while (start < setting.size()) {
            std::size_t end = setting.find(',', start);
            if (end == std::string::npos)
                end = setting.size();
            const std::string item = setting.substr(start, end - start);
            const std::size_t at = item.find('@');
            if (at != std::string::npos)
                list.push_back({item.substr(0, at), item.substr(at + 1)});
            start = end + 1;
        }
        return list;
    }();
    return parsed;
}

void pause_at(std::string_view name) {
    const std::string notice = "vesk-fault: paused at " + std::string(name) + "\n";
    std::fputs(notice.c_str(), stderr);
    std::fflush(stderr);
    const std::optional<std::string> resume = base::environment_variable("VESK_FAULT_RESUME");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
        if (os::Termination *termination = os::Termination::current();
            termination && termination->requested()) {
            return;
        }
        if (resume && std::filesystem::exists(*resume))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

void point(std::string_view name) {
    for (const Rule &rule : rules()) {
        if (rule.argument != name)
            continue;
        if (rule.action == "pause")
            pause_at(name);
        if (rule.action == "crash")
            std::_Exit(86);
    }
}

bool refused(std::string_view name) {
    for (const Rule &rule : rules()) {
        if (rule.action == "refuse" && rule.argument == name)
            return true;
    }
    return false;
}

std::size_t writable(const std::filesystem::path &path, std::size_t size) {
    for (const Rule &rule : rules()) {
        if (rule.action == "full" &&
            base::utf8_of(path.filename()).find(rule.argument) != std::string::npos) {
            return size / 2;
        }
    }
    return size;
}

std::optional<std::int64_t> clock_seconds() {
    for (const Rule &rule : rules()) {
        if (rule.action != "clock")
            continue;
        std::int64_t seconds = 0;
        const char *end = rule.argument.data() + rule.argument.size();
        if (const auto parsed = std::from_chars(rule.argument.data(), end, seconds);
            parsed.ec == std::errc() && parsed.ptr == end) {
            return seconds;
        }
    }
    return std::nullopt;
}

} // namespace vesk::fault
