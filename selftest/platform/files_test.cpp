/*
 * Exercises the platform layer's temporary folders, whole-file reads and writes, decimal printing
 * of 128-bit integers and the wall clock against the real system. The file tests work inside a
 * TempDir of their own, so what they write disappears when that object goes out of scope. Error
 * cases and number cases sit in tables that a loop runs row by row, and expectations that do not
 * abort let the later rows run after a failed one.
 */
#include "base/path.hpp"
#include "platform/system.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(TempDir, IsANewEmptyFolderInTheTemporaryLocation) {
    // Both objects stay alive together, so the second folder has to get a name while the first is
    // still on disk.
    const platform::TempDir first = platform::TempDir::create();
    const platform::TempDir second = platform::TempDir::create();
    EXPECT_NE(first.path(), second.path());
    for (const platform::TempDir *dir : {&first, &second}) {
        EXPECT_TRUE(fs::is_directory(dir->path()));
        EXPECT_TRUE(fs::is_empty(dir->path()));
        // Windows names the temporary folder with a trailing separator.
        EXPECT_EQ((dir->path().parent_path() / "").lexically_normal(),
                  (fs::temp_directory_path() / "").lexically_normal());
    }
}

TEST(TempDir, IsRemovedWithItsContentsOnRelease) {
    // Declared outside the block because the path must outlive the TempDir, whose destructor runs
    // at the closing brace. The nested folder and files make that removal recursive; deleting an
    // empty directory would not be enough.
    fs::path path;
    {
        const platform::TempDir dir = platform::TempDir::create();
        path = dir.path();
        fs::create_directories(path / ".claude" / "deeper");
        platform::write_file(path / ".claude" / "settings.json", "{}");
        platform::write_file(path / ".claude" / "deeper" / "file", "x");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, MovingHandsOverTheFolder) {
    platform::TempDir source = platform::TempDir::create();
    const fs::path path = source.path();
    {
        // From here target owns the folder, and the inner block ends its life before source's.
        // Giving source a new folder must leave the old one alone, and the end of the block must
        // remove only target's.
        platform::TempDir target = std::move(source);
        EXPECT_EQ(target.path(), path);
        source = platform::TempDir::create(); // the moved-from record can take a new folder
        EXPECT_NE(source.path(), path);
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(source.path()));
}

TEST(Files, WriteThenReadGivesTheSameBytes) {
    const platform::TempDir dir = platform::TempDir::create();
    const fs::path file = dir.path() / "data";
    // The s suffix keeps the bytes after the embedded NUL, where a plain literal would be cut off.
    // CR LF and the invalid UTF-8 byte 0xFF would expose newline translation or text decoding.
    const std::string bytes = "line\r\n\0\xFF\xC3\xA9 end"s + std::string(200000, 'b');
    platform::write_file(file, bytes);
    EXPECT_EQ(platform::read_file(file), bytes);
    platform::write_file(file, "short");
    EXPECT_EQ(platform::read_file(file), "short") << "a second write must truncate";
    platform::write_file(file, "");
    EXPECT_EQ(platform::read_file(file), "");
}

TEST(Files, FailuresCarryThePathAndTheSystemsText) {
    const platform::TempDir dir = platform::TempDir::create();
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> action;
        fs::path path;
        std::errc code;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"read a missing file", [](const fs::path &p) { platform::read_file(p); }, dir.path() / "missing",
         std::errc::no_such_file_or_directory, "No such file or directory"},
        {"write into a missing folder", [](const fs::path &p) { platform::write_file(p, "x"); },
         dir.path() / "no-folder" / "file", std::errc::no_such_file_or_directory,
         "No such file or directory"},
#ifdef _WIN32
        // Windows refuses to open a folder as a file with "access denied".
        {"read a folder", [](const fs::path &p) { platform::read_file(p); }, dir.path(),
         std::errc::permission_denied, "Permission denied"},
#else
        {"read a folder", [](const fs::path &p) { platform::read_file(p); }, dir.path(),
         std::errc::is_a_directory, "Is a directory"},
#endif
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        try {
            row.action(row.path);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error &error) {
            const std::string message = error.what();
            // The comparison goes through the portable error condition, so a native Windows code
            // matches as long as it maps to the same std::errc value.
            EXPECT_EQ(error.code(), row.code) << message;
            EXPECT_NE(message.find(row.text), std::string::npos) << message;
            EXPECT_NE(message.find(base::utf8_of(row.path)), std::string::npos) << message;
        }
    }
}

TEST(System, ToDecimal) {
    const platform::uint128 max = ~platform::uint128{0};
    const struct {
        platform::uint128 value;
        const char *digits;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {300, "300"},
        {1'000'000'000, "1000000000"},
        {UINT64_MAX, "18446744073709551615"},
        {platform::uint128{UINT64_MAX} + 1, "18446744073709551616"},
        {max, "340282366920938463463374607431768211455"},
    };
    for (const auto &row : cases)
        EXPECT_EQ(platform::to_decimal(row.value), row.digits);
}

TEST(System, WallClockCountsNanosecondsSinceTheEpoch) {
    // The two time() readings bracket the precise one. Division drops the fraction, so
    // 5'999'999'999 ns counts as 5 seconds and compares directly with them.
    const std::time_t before = std::time(nullptr);
    const platform::uint128 nanoseconds = platform::wall_clock_nanoseconds();
    const std::time_t after = std::time(nullptr);
    const auto seconds = static_cast<std::time_t>(nanoseconds / 1'000'000'000);
    EXPECT_GE(seconds, before);
    // time() may read a coarser clock (glibc's takes the kernel's tick), which lags the precise one by up to
    // a tick: the precise clock may already be in the next second.
    EXPECT_LE(seconds, after + 1);
}

} // namespace
