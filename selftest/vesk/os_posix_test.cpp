// The POSIX OS layer's own path: the move by link and unlink that stands in for renameat2's
// RENAME_NOREPLACE on file systems that refuse it. Every local file system of this machine accepts the
// flag, so the tests call the fallback directly and hold it to what move_no_replace does.

#include "move_race.hpp"
#include "vesk/os.hpp"
#include "vesk/os_posix.hpp"

#include "base/path.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace {

namespace fs = std::filesystem;
using vesk::os::MoveOutcome;

std::set<std::string> names_in(const fs::path &folder) {
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.insert(base::utf8_of(entry.path().filename()));
    return names;
}

// The fallback, and the move it stands in for, which every test holds it to.
const std::pair<const char *, vesk_test::MoveFunction> moves[] = {
    {"move_by_linking", vesk::os::posix::move_by_linking}, {"move_no_replace", vesk::os::move_no_replace}};

TEST(MoveByLinking, MovesOntoAFreeNameOnlyAndAgreesWithRenameNoReplace) {
    // The source "a" holds "first" when present; "taken" holds "kept"; "file" is a file, so a name below it
    // cannot be made. nullopt as the outcome: the move throws.
    struct Case {
        const char *what;
        bool source;
        const char *target;
        std::optional<MoveOutcome> outcome;
        std::set<std::string> after;
    };
    const Case cases[] = {
        {"a free name", true, "b", MoveOutcome::moved, {"b", "file", "taken"}},
        {"a taken name", true, "taken", MoveOutcome::target_exists, {"a", "file", "taken"}},
        {"no source", false, "b", MoveOutcome::source_missing, {"file", "taken"}},
        {"no source, a taken name", false, "taken", MoveOutcome::source_missing, {"file", "taken"}},
        {"a name below a file", true, "file/b", std::nullopt, {"a", "file", "taken"}},
    };
    for (const auto &[move_name, move] : moves) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(move_name) + " to " + c.what);
            const platform::TempDir dir = platform::TempDir::create();
            if (c.source)
                platform::write_file(dir.path() / "a", "first");
            platform::write_file(dir.path() / "taken", "kept");
            platform::write_file(dir.path() / "file", "");

            if (c.outcome) {
                EXPECT_EQ(move(dir.path() / "a", dir.path() / c.target), *c.outcome);
            } else {
                EXPECT_THROW(move(dir.path() / "a", dir.path() / c.target), std::system_error);
            }
            EXPECT_EQ(names_in(dir.path()), c.after);
            EXPECT_EQ(platform::read_file(dir.path() / "taken"), "kept");
            for (const char *moved : {"a", "b"}) {
                if (c.after.contains(moved)) {
                    EXPECT_EQ(platform::read_file(dir.path() / moved), "first") << moved;
                }
            }
        }
    }
}

// Folder `path` in append-only mode while this lives: nothing can be removed from it, not even by root
// (FS_APPEND_FL, which needs CAP_LINUX_IMMUTABLE and a file system that keeps the flag).
class AppendOnlyFolder {
  public:
    explicit AppendOnlyFolder(const fs::path &path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_.valid() || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags_) != 0) {
            refused_ = std::strerror(errno);
            return;
        }
        int append_only = flags_ | FS_APPEND_FL;
        if (::ioctl(fd_.get(), FS_IOC_SETFLAGS, &append_only) != 0)
            refused_ = std::strerror(errno);
    }
    AppendOnlyFolder(const AppendOnlyFolder &) = delete;
    AppendOnlyFolder &operator=(const AppendOnlyFolder &) = delete;
    ~AppendOnlyFolder() {
        if (refused_.empty())
            ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags_);
    }
    // Empty when the folder is append-only; otherwise why the system refused.
    const std::string &refused() const noexcept { return refused_; }

  private:
    base::UniqueNativeHandle fd_;
    int flags_ = 0;
    std::string refused_;
};

// A mover whose link is made but whose removal of the source fails for a reason other than a lost race
// reports the failure and takes its link back: the file stays queued under its old name only.
TEST(MoveByLinking, TakesItsLinkBackWhenTheSourceCannotBeRemoved) {
    for (const auto &[move_name, move] : moves) {
        SCOPED_TRACE(move_name);
        const platform::TempDir dir = platform::TempDir::create();
        fs::create_directories(dir.path() / "new");
        fs::create_directories(dir.path() / "cur");
        platform::write_file(dir.path() / "new" / "a", "first");
        const AppendOnlyFolder locked(dir.path() / "new");
        if (!locked.refused().empty())
            GTEST_SKIP() << "cannot make a folder append-only here: " << locked.refused();

        EXPECT_THROW(move(dir.path() / "new" / "a", dir.path() / "cur" / "a.me"), std::system_error);
        EXPECT_EQ(names_in(dir.path() / "new"), std::set<std::string>{"a"});
        EXPECT_EQ(names_in(dir.path() / "cur"), std::set<std::string>{});
    }
}

// Of several movers that all made their link, only the one whose removal of the source succeeded has moved
// the file; the others must take their link back.
TEST(MoveByLinking, ExactlyOneOfManyRacingMoversWinsEachFile) {
    vesk_test::expect_each_file_won_once(vesk::os::posix::move_by_linking);
}

} // namespace
