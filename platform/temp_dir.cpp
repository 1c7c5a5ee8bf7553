#include "platform/temp_dir.hpp"

#include "base/error.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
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
    std::set<std::filesystem::path> released;   // released while removals are deferred
    std::set<std::filesystem::path> in_removal; // being removed by their holders or remove_released()
    std::size_t removing = 0;                   // removals by the folders' own holders, under way
    std::size_t creating = 0;                   // folders being made, not yet adopted
    bool refused = false;
    bool deferring = false;
};

Registry &registry() {
    static Registry instance;
    return instance;
}

[[noreturn]] void throw_ending() {
    base::throw_error(std::make_error_code(std::errc::operation_canceled),
                      "cannot keep a temporary folder: the program is ending");
}

// Waits, with `lock` on the registry, until no folder is being made or removed by its holder.
void wait_for_holders(Registry &live, std::unique_lock<std::mutex> &lock) {
    live.removed.wait(lock, [&live] { return live.removing == 0 && live.creating == 0; });
}

// Removes `folders`, counted as a removal under way (the caller counted it, under the lock).
void remove_counted(Registry &live, const std::set<std::filesystem::path> &folders,
                    void (*remove_tree)(const std::filesystem::path &) noexcept) noexcept {
    try {
        const std::lock_guard lock(live.mutex);
        live.in_removal.insert(folders.begin(), folders.end());
    } catch (...) {
        // Out of memory: only remove_all_now() misses them.
    }
    for (const std::filesystem::path &folder : folders)
        remove_tree(folder);
    {
        const std::lock_guard lock(live.mutex);
        for (const std::filesystem::path &folder : folders)
            live.in_removal.erase(folder);
        --live.removing;
    }
    live.removed.notify_all();
}

} // namespace

TempDir::Creation::Creation() {
    Registry &live = registry();
    const std::lock_guard lock(live.mutex);
    if (live.refused)
        throw_ending();
    ++live.creating;
}

TempDir::Creation::~Creation() {
    Registry &live = registry();
    {
        const std::lock_guard lock(live.mutex);
        --live.creating;
    }
    live.removed.notify_all();
}

TempDir TempDir::adopt(std::filesystem::path path) {
    Registry &live = registry();
    {
        const std::lock_guard lock(live.mutex);
        if (!live.refused) {
            live.folders.insert(path);
            return TempDir(std::move(path));
        }
    }
    // The program began to end while the folder was made, and waits for this creation to finish: no one
    // else will remove it.
    remove_tree(path);
    throw_ending();
}

void TempDir::remove_all_remaining() noexcept {
    std::set<std::filesystem::path> folders;
    {
        Registry &live = registry();
        std::unique_lock lock(live.mutex);
        live.refused = true;
        // A holder that is making or removing its own folder finishes first: the program may end right after
        // this.
        wait_for_holders(live, lock);
        folders = std::exchange(live.folders, {});
        folders.merge(live.released);
        // Counted as under way, so that a second interrupt, which ends the program at once, lets this removal
        // finish first, or removes what it left.
        ++live.removing;
    }
    remove_counted(registry(), folders, &TempDir::remove_tree);
}

void TempDir::remove_all_now() noexcept {
    std::set<std::filesystem::path> folders;
    bool counted = false;
    try {
        Registry &live = registry();
        std::unique_lock lock(live.mutex);
        live.refused = true;
        // A folder is made or removed in a moment: one that is being made is then adopted, or removed by its
        // maker, and one that is being removed is gone. Two removals of one tree at once trip over each
        // other's progress, so this one waits for those under way, a bounded time.
        live.removed.wait_for(lock, std::chrono::seconds(2),
                              [&live] { return live.creating == 0 && live.removing == 0; });
        folders = std::exchange(live.folders, {});
        folders.merge(live.released);
        // Removed by someone else too: what one removal leaves, because the other took it first, the next
        // pass takes.
        folders.insert(live.in_removal.begin(), live.in_removal.end());
        // Counted as under way: the program's own ending waits for it (remove_all_remaining()), rather than
        // end the process half-way through it.
        ++live.removing;
        counted = true;
    } catch (...) {
        // Out of memory: what was taken goes.
    }
    // A pass stops at the first entry that it cannot remove: one that another removal took first, or one
    // that a process being ended elsewhere still writes. So it goes again, a bounded time, until all are
    // gone.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool left = false;
        for (const std::filesystem::path &folder : folders) {
            remove_tree(folder);
            std::error_code error;
            left = left || std::filesystem::symlink_status(folder, error).type() !=
                               std::filesystem::file_type::not_found;
        }
        if (!left || std::chrono::steady_clock::now() >= give_up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (counted) {
        Registry &live = registry();
        {
            const std::lock_guard lock(live.mutex);
            --live.removing;
        }
        live.removed.notify_all();
    }
}

void TempDir::defer_removals() noexcept {
    Registry &live = registry();
    const std::lock_guard lock(live.mutex);
    live.deferring = true;
}

void TempDir::remove_released() noexcept {
    Registry &live = registry();
    std::set<std::filesystem::path> folders;
    {
        const std::lock_guard lock(live.mutex);
        folders = std::exchange(live.released, {});
        ++live.removing;
    }
    remove_counted(live, folders, &TempDir::remove_tree);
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
        if (live.deferring && !live.refused) {
            live.released.insert(std::exchange(path_, {}));
            return;
        }
        ++live.removing;
    }
    // Removal is best effort by design: a leftover folder in the temporary location harms nobody, and a
    // release must not throw.
    remove_counted(live, {std::exchange(path_, {})}, &TempDir::remove_tree);
}

} // namespace platform
