#pragma once
// A folder of our own in the system's temporary location, removed with its contents on release.

#include <filesystem>
#include <string_view>

namespace platform {

class TempDir {
  public:
    // Creates a new, empty, uniquely named folder directly in `in`, by default the system's temporary
    // location. Throws std::system_error (or std::filesystem::filesystem_error) with the OS's error text.
    static TempDir create(const std::filesystem::path &in = {});

    TempDir(TempDir &&other) noexcept;
    TempDir &operator=(TempDir &&other) noexcept;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Removes the folder and everything in it; errors are ignored.
    ~TempDir();

    const std::filesystem::path &path() const noexcept { return path_; }

    // Removes the folder of every TempDir of this process that still exists, whichever thread owns it or
    // creates it at the moment, and those released and not yet removed, and makes create() refuse from then
    // on (std::system_error): the program is ending. Never throws.
    static void remove_all_remaining() noexcept;

    // As remove_all_remaining(), but for a program that ends now: it waits at most 2 s for the folders being
    // made or removed elsewhere, then removes every folder it knows of, those included, going again until
    // they are gone or the 2 s are up. remove_all_remaining() waits for it.
    static void remove_all_now() noexcept;

    // From now on, the folder of a released TempDir stays until remove_released() (or
    // remove_all_remaining()): the caller first ends the processes that may still write into it.
    static void defer_removals() noexcept;

    // Removes the folders released since defer_removals(). Never throws.
    static void remove_released() noexcept;

    // Removes `folder` and what it holds, links themselves rather than what they lead to, in one pass;
    // what cannot be removed stays (on Windows, a folder that a running process holds open, or one whose
    // deletion is pending), and it never waits for it. Unlike std::filesystem::remove_all, whose Windows
    // version can go round forever over an entry that is listed but whose deletion is pending.
    static void remove_tree(const std::filesystem::path &folder) noexcept;

  private:
    // Held by create() while it makes a folder, from before the folder exists until adopt() has taken it
    // over: remove_all_remaining() waits for it, so no folder is made behind its back. Throws when the
    // program is ending.
    class Creation {
      public:
        Creation();
        Creation(const Creation &) = delete;
        Creation &operator=(const Creation &) = delete;
        ~Creation();
    };

    explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
    // The new folder at `path`, made under a Creation, as a TempDir known to remove_all_remaining(); removes
    // it and throws when the program is ending.
    static TempDir adopt(std::filesystem::path path);
    void remove() noexcept;
    std::filesystem::path path_;
};

// Creates or truncates `path` and writes every byte of `bytes` to it. Throws with the OS's error text.
void write_file(const std::filesystem::path &path, std::string_view bytes);

// Reads the whole file. Throws with the OS's error text.
std::string read_file(const std::filesystem::path &path);

} // namespace platform
