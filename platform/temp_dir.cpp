#include "platform/temp_dir.hpp"

#include "base/error.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

namespace {

// The folders of every live TempDir, so that a program that must end while a thread still holds one (a
// case that hangs, an interrupt) can remove them all.
struct Registry {
    std::mutex mutex;
    std::condition_variable removed;
    std::set<std::filesystem::path> folders;
    std::size_t removing = 0; // removals by the folders' own holders, under way
    bool refused = false;
};

Registry &registry() {
    static Registry instance;
    return instance;
}

} // namespace

TempDir TempDir::adopt(std::filesystem::path path) {
    TempDir folder(std::move(path));
    Registry &live = registry();
    const std::lock_guard lock(live.mutex);
    if (live.refused) {
        // The destructor removes the folder just made; no one else will.
        base::throw_error(std::make_error_code(std::errc::operation_canceled),
                          "cannot keep a temporary folder: the program is ending");
    }
    live.folders.insert(folder.path_);
    return folder;
}

void TempDir::remove_all_remaining() noexcept {
    std::set<std::filesystem::path> folders;
    {
        Registry &live = registry();
        std::unique_lock lock(live.mutex);
        live.refused = true;
        folders = std::exchange(live.folders, {});
        // A holder that is removing its own folder finishes first: the program may end right after this.
        live.removed.wait(lock, [&live] { return live.removing == 0; });
    }
    for (const std::filesystem::path &folder : folders) {
        remove_tree(folder);
    }
}

TempDir::TempDir(TempDir &&other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir &TempDir::operator=(TempDir &&other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

void TempDir::remove() noexcept {
    if (path_.empty())
        return;
    Registry &live = registry();
    {
        const std::lock_guard lock(live.mutex);
        // Once remove_all_remaining() has taken the folder over, it alone removes it: two removals at once
        // trip over each other's progress and both stop half-way.
        if (live.folders.erase(path_) == 0 && live.refused) {
            path_.clear();
            return;
        }
        ++live.removing;
    }
    // Removal is best effort by design: a leftover folder in the temporary location harms nobody, and a
    // release must not throw.
    remove_tree(path_);
    path_.clear();
    {
        const std::lock_guard lock(live.mutex);
        --live.removing;
    }
    live.removed.notify_all();
}

} // namespace platform
