// vesk's operating-system layer, in process: the same tests hold the POSIX and the Win32 versions to one
// behaviour.

#include "move_race.hpp"
#include "vesk/os.hpp"

#include "base/path.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk::os::MoveOutcome;

TEST(MoveNoReplace, MovesOnlyOntoAFreeNameAndReportsAMissingSource) {
    const platform::TempDir dir = platform::TempDir::create();
    platform::write_file(dir.path() / "a", "first");
    platform::write_file(dir.path() / "taken", "kept");

    EXPECT_EQ(vesk::os::move_no_replace(dir.path() / "a", dir.path() / "taken"), MoveOutcome::target_exists);
    EXPECT_EQ(platform::read_file(dir.path() / "a"), "first");
    EXPECT_EQ(platform::read_file(dir.path() / "taken"), "kept");

    EXPECT_EQ(vesk::os::move_no_replace(dir.path() / "a", dir.path() / "b"), MoveOutcome::moved);
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    EXPECT_EQ(platform::read_file(dir.path() / "b"), "first");

    EXPECT_EQ(vesk::os::move_no_replace(dir.path() / "a", dir.path() / "c"), MoveOutcome::source_missing);
    EXPECT_FALSE(fs::exists(dir.path() / "c"));
}

// The claim: many movers of the same files, each to a name of its own; every file is won exactly once.
TEST(MoveNoReplace, ExactlyOneOfManyRacingMoversWinsEachFile) {
    vesk_test::expect_each_file_won_once(vesk::os::move_no_replace);
}

TEST(FileLock, OneHolderAtATimeAndVisibleWithoutBeingTaken) {
    const platform::TempDir dir = platform::TempDir::create();
    const fs::path path = dir.path() / "lock";
    EXPECT_FALSE(vesk::os::FileLock::is_held(path)) << "a missing lock file is held by nobody";
    {
        std::optional<vesk::os::FileLock> held = vesk::os::FileLock::try_acquire(path);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(vesk::os::FileLock::is_held(path));
        EXPECT_FALSE(vesk::os::FileLock::try_acquire(path).has_value());

        // A waiting taker gets it once the holder lets go, and not before: the holder marks the release
        // before making it, so a taker that got through early finds the mark missing.
        std::atomic<bool> waiting{false};
        std::atomic<bool> released{false};
        std::atomic<bool> acquired_after_release{false};
        std::thread waiter([&] {
            waiting = true;
            const vesk::os::FileLock lock = vesk::os::FileLock::acquire(path);
            acquired_after_release = released.load();
        });
        while (!waiting.load())
            std::this_thread::yield();
        EXPECT_TRUE(vesk::os::FileLock::is_held(path));
        released = true;
        held.reset();
        waiter.join();
        EXPECT_TRUE(acquired_after_release.load());
    }
    EXPECT_FALSE(vesk::os::FileLock::is_held(path));
    EXPECT_TRUE(vesk::os::FileLock::try_acquire(path).has_value());
}

TEST(Files, AtomicReplacementAndDurableCreation) {
    const platform::TempDir dir = platform::TempDir::create();
    const fs::path path = dir.path() / "info.json";
    vesk::os::write_file_atomically(path, "old", false);
    vesk::os::write_file_atomically(path, "new\n", true);
    EXPECT_EQ(platform::read_file(path), "new\n");

    vesk::os::write_new_file_durably(dir.path() / "message", "body");
    EXPECT_EQ(platform::read_file(dir.path() / "message"), "body");
    EXPECT_THROW(vesk::os::write_new_file_durably(dir.path() / "message", "again"), std::exception);
    EXPECT_EQ(platform::read_file(dir.path() / "message"), "body");

    // No temporary file stays behind.
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.path())) {
        names.insert(base::utf8_of(entry.path().filename()));
    }
    EXPECT_EQ(names, (std::set<std::string>{"info.json", "message"}));
}

TEST(Process, RandomBytesAndOwnLiveness) {
    const std::string a = vesk::os::random_hex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, vesk::os::random_hex(16));
    EXPECT_TRUE(vesk::os::process_running(vesk::os::current_pid()));
    EXPECT_FALSE(vesk::os::process_running(0));
}

// Leftovers are removed only when their writer has ended, so a name that vesk did not make must never
// yield a process id.
TEST(Process, WriterIdsReadFromNamesOnlyInTheFormVeskWrites) {
    const std::pair<std::string_view, std::optional<std::int64_t>> digits[] = {
        {"4242", 4242},
        {"9223372036854775807", INT64_MAX},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5x", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto &[text, pid] : digits) {
        EXPECT_EQ(vesk::os::parse_pid(text), pid) << '"' << text << '"';
        EXPECT_EQ(vesk::os::temporary_sibling_writer(".info.json." + std::string(text) + ".00ff.tmp"), pid)
            << '"' << text << '"';
    }
    const std::string own = base::utf8_of(vesk::os::temporary_sibling("folder/info.json").filename());
    EXPECT_EQ(vesk::os::temporary_sibling_writer(own), vesk::os::current_pid()) << own;
    for (const std::string_view other : {"info.json.4242.00ff.tmp", ".info.json.4242.00ff", ".4242.00ff.tmp"})
        EXPECT_EQ(vesk::os::temporary_sibling_writer(other), std::nullopt) << other;
}

TEST(Process, UniqueHexNeverRepeatsWithinAProcess) {
    std::set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        const std::string value = vesk::os::unique_hex(6);
        ASSERT_EQ(value.size(), 12u) << value;
        ASSERT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
        ASSERT_TRUE(seen.insert(value).second) << "repeated after " << i << " calls: " << value;
    }
    EXPECT_EQ(vesk::os::unique_hex(8).size(), 16u);
}

TEST(ChangeWaiter, WakesForANewEntryAndTimesOutWithout) {
    const platform::TempDir dir = platform::TempDir::create();
    vesk::os::ChangeWaiter waiter({dir.path()});
    EXPECT_EQ(waiter.wait(std::chrono::milliseconds(50)), vesk::os::ChangeWaiter::Wake::timed_out);
    platform::write_file(dir.path() / "tmp-entry", "x");
    vesk::os::move_no_replace(dir.path() / "tmp-entry", dir.path() / "entry");
    EXPECT_EQ(waiter.wait(std::chrono::seconds(5)), vesk::os::ChangeWaiter::Wake::changed);
}

} // namespace
