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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk::os::MoveOutcome;

// The steps share one folder and build on each other: the refused move must leave "a" in place for
// the second step, and the second step is what makes the source missing for the third.
TEST(MoveNoReplace, MovesOnlyOntoAFreeNameAndReportsAMissingSource) {
    const platform::TempDir dir = platform::TempDir::create();
    platform::write_file(dir.path() / "a", "first");
    platform::write_file(dir.path() / "taken", "kept");

    EXPECT_EQ(vesk::os::move_no_replace(dir.path() / "a", dir.path() / "taken"), MoveOutcome::target_exists);
    // A refusal must change neither side, so both files are read back: an overwritten target or a
    // source removed too early would show here.
    EXPECT_EQ(platform::read_file(dir.path() / "a"), "first");
    EXPECT_EQ(platform::read_file(dir.path() / "taken"), "kept");

    EXPECT_EQ(vesk::os::move_no_replace(dir.path() / "a", dir.path() / "b"), MoveOutcome::moved);
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    EXPECT_EQ(platform::read_file(dir.path() / "b"), "first");

    // The name "c" is free, so only the missing source can explain the outcome, and no empty
    // target may be left under that name.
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
        // Kept in an optional so that the lock can be let go in the middle of the scope with
        // reset(), while the waiter thread is running.
        std::optional<vesk::os::FileLock> held = vesk::os::FileLock::try_acquire(path);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(vesk::os::FileLock::is_held(path));
        // This second attempt comes from the same process, so the lock has to exclude holders
        // within one process too; a lock owned by the process as a whole, like a POSIX fcntl
        // record lock, would be granted here.
        EXPECT_FALSE(vesk::os::FileLock::try_acquire(path).has_value());
        // A holder that never lets go keeps a bounded taker waiting only as long as its bound.
        EXPECT_FALSE(vesk::os::FileLock::acquire_within(path, std::chrono::milliseconds(30)).has_value());

        // A waiting taker gets it once the holder lets go, and not before: the holder marks the release
        // before making it, so a taker that got through early finds the mark missing.
        std::atomic<bool> waiting{false};
        std::atomic<bool> released{false};
        std::atomic<bool> acquired_after_release{false};
        std::thread waiter([&] {
            waiting = true;
            // The bound is far longer than the test needs, so a slow machine does not turn the
            // wait into a timeout. The lock is a local of the lambda and is let go when the
            // thread's work ends.
            const std::optional<vesk::os::FileLock> lock =
                vesk::os::FileLock::acquire_within(path, std::chrono::minutes(5));
            acquired_after_release = lock.has_value() && released.load();
        });
        // The flag says only that the thread is about to ask for the lock, not that it already
        // waits. The check holds either way, because the lock stays held until after the release
        // mark is set.
        while (!waiting.load())
            std::this_thread::yield();
        EXPECT_TRUE(vesk::os::FileLock::is_held(path));
        released = true;
        held.reset();
        // Joining comes before the result is read and before the flags captured by reference go
        // out of scope; it also means the waiter's own lock is gone when the checks after this
        // block run.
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
    // The second call meets an existing file and must replace its whole content; the two calls
    // also cover both values of the last argument.
    vesk::os::write_file_atomically(path, "new\n", true);
    EXPECT_EQ(platform::read_file(path), "new\n");

    {
        vesk::os::HeldFile draft(dir.path() / "draft");
        draft.write("body", true);
        EXPECT_THROW(vesk::os::HeldFile(dir.path() / "draft"), std::exception) << "its name is taken";
        // info.json exists from the writes above, so this move is refused. The draft must survive
        // the refusal, as the next line moves the same object to a free name.
        EXPECT_EQ(draft.move_to(dir.path() / "info.json", false), MoveOutcome::target_exists);
        EXPECT_EQ(draft.move_to(dir.path() / "message", false), MoveOutcome::moved);
    }
    // Read after the block has ended, so it also shows that destroying a HeldFile leaves a file
    // alone once it has been moved into place.
    EXPECT_EQ(platform::read_file(dir.path() / "message"), "body");
    {
        // Never moved, so its destruction at the end of the block has to remove the file; the
        // listing below would otherwise contain "dropped".
        vesk::os::HeldFile dropped(dir.path() / "dropped");
        dropped.write("never published", false);
    }

    // No temporary file stays behind.
    std::set<std::string> names;
    // Directory iteration has no fixed order; collecting the names in a set makes the comparison
    // independent of it.
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.path())) {
        names.insert(base::utf8_of(entry.path().filename()));
    }
    EXPECT_EQ(names, (std::set<std::string>{"info.json", "message"}));
}

TEST(Process, RandomBytesAndOwnLiveness) {
    const std::string a = vesk::os::random_hex(16);
    // Each byte becomes two hex digits, so 16 bytes give 32 characters.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, vesk::os::random_hex(16));
    EXPECT_TRUE(vesk::os::process_running(vesk::os::current_pid()));
    // Zero needs its own answer: on POSIX, kill() with pid 0 addresses the caller's process group,
    // so a plain probe would succeed.
    EXPECT_FALSE(vesk::os::process_running(0));
}

// A leftover goes when nobody holds it, whatever process id its name carries (this very process's
// included: a pid says nothing about a file's writer once pids are reused or seen from another pid
// namespace); a file that a writer holds stays.
TEST(Files, OnlyFilesThatNobodyHoldsAreRemovedAsLeftovers) {
    const platform::TempDir dir = platform::TempDir::create();
    const std::string own_pid = std::to_string(vesk::os::current_pid());
    const fs::path leftover = dir.path() / (".info.json." + own_pid + ".00ff.tmp");
    platform::write_file(leftover, "left by a writer that died");
    // The draft and the lock below live to the end of the test, so the refusals meet files that
    // are really held. Declared after dir, they are destroyed before it.
    const vesk::os::HeldFile draft(dir.path() / ("draft." + own_pid));
    const std::optional<vesk::os::FileLock> lock = vesk::os::FileLock::try_acquire(dir.path() / "lock");
    ASSERT_TRUE(lock.has_value());

    EXPECT_TRUE(vesk::os::remove_unless_held(leftover));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(vesk::os::remove_unless_held(dir.path() / ("draft." + own_pid)));
    EXPECT_TRUE(fs::exists(dir.path() / ("draft." + own_pid)));
    EXPECT_FALSE(vesk::os::remove_unless_held(dir.path() / "lock"));
    EXPECT_TRUE(fs::exists(dir.path() / "lock"));
    // A missing file and a folder both give false instead of an exception, so true is reported
    // here only for the leftover that was really removed.
    EXPECT_FALSE(vesk::os::remove_unless_held(dir.path() / "missing"));
    fs::create_directory(dir.path() / "folder.tmp");
    EXPECT_FALSE(vesk::os::remove_unless_held(dir.path() / "folder.tmp"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder.tmp"));
}

TEST(Files, TemporaryNamesAreOnlyThoseTemporarySiblingMakes) {
    EXPECT_TRUE(
        vesk::os::is_temporary_name(base::utf8_of(vesk::os::temporary_sibling("f/info.json").filename())));
    // Accepted names have a leading dot, a file name, two further non-empty parts and the ending
    // .tmp. Most refused rows break one of these: ".4242.00ff.tmp" has no file name left before
    // its two parts, and ".info.json.4242..tmp" has an empty last part.
    const std::pair<std::string_view, bool> names[] = {
        {".info.json.4242.00ff.tmp", true},
        {".stop-request.1.a.tmp", true},
        {"info.json.4242.00ff.tmp", false},
        {".info.json.4242.00ff", false},
        {".4242.00ff.tmp", false},
        {".info.json..00ff.tmp", false},
        {".info.json.4242..tmp", false},
        {".tmp", false},
        {"info.json", false},
    };
    for (const auto &[name, temporary] : names)
        EXPECT_EQ(vesk::os::is_temporary_name(name), temporary) << name;
}

// What a spool's numbers are taken by: of any number of creators of one name, exactly one succeeds.
TEST(CreateFileExclusively, OneCreatorWinsEachName) {
    const platform::TempDir dir = platform::TempDir::create();
    constexpr int names = 50;
    constexpr int creators = 4;
    // Sized once and never grown, since atomics can be neither copied nor moved; each counter
    // starts at zero.
    std::vector<std::atomic<int>> wins(names);
    std::vector<std::thread> threads;
    for (int creator = 0; creator < creators; ++creator) {
        threads.emplace_back([&] {
            // All creators walk the same names in the same order, which makes them meet on each
            // name: 200 calls in total, of which 50 may succeed.
            for (int i = 0; i < names; ++i) {
                if (vesk::os::create_file_exclusively(dir.path() / std::to_string(i)))
                    ++wins[static_cast<std::size_t>(i)];
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Counted per name, because a total of 50 could hide one name won twice and another won by
    // nobody.
    for (int i = 0; i < names; ++i)
        EXPECT_EQ(wins[static_cast<std::size_t>(i)].load(), 1) << "name " << i;
    // Nothing above the name is made.
    EXPECT_THROW(vesk::os::create_file_exclusively(dir.path() / "missing" / "name"), std::system_error);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(Process, UniqueHexNeverRepeatsWithinAProcess) {
    std::set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        const std::string value = vesk::os::unique_hex(6);
        ASSERT_EQ(value.size(), 12u) << value;
        ASSERT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
        // insert() reports false in its second member for a value already seen. ASSERT ends the
        // test at the first repeat instead of flooding the output.
        ASSERT_TRUE(seen.insert(value).second) << "repeated after " << i << " calls: " << value;
    }
    EXPECT_EQ(vesk::os::unique_hex(8).size(), 16u);
}

TEST(ChangeWaiter, WakesForANewEntryAndTimesOutWithout) {
    const platform::TempDir dir = platform::TempDir::create();
    vesk::os::ChangeWaiter waiter({dir.path()});
    EXPECT_EQ(waiter.wait(std::chrono::milliseconds(50)), vesk::os::ChangeWaiter::Wake::timed_out);
    // Both the write and the move happen before wait() is called again, so the waiter has to keep
    // a change that arrives between two waits.
    platform::write_file(dir.path() / "tmp-entry", "x");
    vesk::os::move_no_replace(dir.path() / "tmp-entry", dir.path() / "entry");
    // The five seconds are only an upper limit for a slow system; a change that is already pending
    // should end the wait early.
    EXPECT_EQ(waiter.wait(std::chrono::seconds(5)), vesk::os::ChangeWaiter::Wake::changed);
}

TEST(ChangeWaiter, AHiddenEntryWakesNobodyWhereTheSystemNamesIt) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test body, so on Windows nothing below it runs.
    GTEST_SKIP() << "a Windows change notification names no entry, so every change wakes";
#endif
    const platform::TempDir dir = platform::TempDir::create();
    vesk::os::ChangeWaiter waiter({dir.path()});
    platform::write_file(dir.path() / ".00000000000000000007", "");
    EXPECT_EQ(waiter.wait(std::chrono::milliseconds(50)), vesk::os::ChangeWaiter::Wake::timed_out);
    // A hidden entry beside a visible one in the same batch hides nothing.
    platform::write_file(dir.path() / ".00000000000000000008", "");
    // The hidden entry is made first, so a waiter that judged the batch by its first name alone
    // would miss this one and time out.
    platform::write_file(dir.path() / "entry", "x");
    EXPECT_EQ(waiter.wait(std::chrono::seconds(5)), vesk::os::ChangeWaiter::Wake::changed);
}

} // namespace
