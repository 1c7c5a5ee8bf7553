// TempDir on Windows: a fresh folder in the user's temporary location, gone with its contents on release.

#include "platform/temp_dir.hpp"
#include "base/path.hpp"
#include "base/windows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Whether `folder` lies directly in the temporary location that GetTempPathW names (ending in a backslash).
bool directly_in_temp_location(const std::filesystem::path &folder) {
    // The buffer has no defined content until GetTempPathW fills it.
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // parent_path() drops the separator: for C:\Temp\x it gives C:\Temp. The backslash is put back
    // to match the form that GetTempPathW returns.
    const std::wstring parent = folder.parent_path().wstring() + L"\\";
    // A length of 0 means that the call failed and the buffer was not filled, so this test must
    // come first. The comparison ignores case, as Windows paths do.
    return length > 0 &&
           CompareStringOrdinal(parent.c_str(), -1, buffer, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

TEST(Win32TempDir, CreatesDistinctFoldersInTheTemporaryLocationAndRemovesThemWithTheirContents) {
    std::filesystem::path first_path;
    {
        const platform::TempDir first = platform::TempDir::create();
        const platform::TempDir second = platform::TempDir::create();
        // Copied out because the folder's owner dies at the closing brace, and the path is needed
        // afterwards to see that it is gone.
        first_path = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_TRUE(std::filesystem::is_directory(first.path()));
        EXPECT_TRUE(std::filesystem::is_empty(first.path()));
        EXPECT_TRUE(directly_in_temp_location(first.path())) << base::utf8_of(first.path());

        const std::filesystem::path nested = first.path() / L"ünïcødé" / "deeper";
        std::filesystem::create_directories(nested);
        platform::write_file(nested / "file.txt", "contents");
        EXPECT_EQ(platform::read_file(nested / "file.txt"), "contents");
        // A read-only file goes too.
        platform::write_file(nested / "kept.txt", "read-only");
        // Windows refuses to delete a file with this attribute, so a removal that does not deal
        // with it would leave the folder behind and fail the check after the scope.
        ASSERT_TRUE(SetFileAttributesW((nested / "kept.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    }
    EXPECT_FALSE(std::filesystem::exists(first_path));
}

TEST(Win32TempDir, MovedFromFolderRemovesNothing) {
    platform::TempDir original = platform::TempDir::create();
    const std::filesystem::path path = original.path();
    {
        // The second move takes from an object that is already empty. Its result dies at once and
        // the folder must outlive that, since `moved` owns it now.
        const platform::TempDir moved = std::move(original);
        { const platform::TempDir emptied = std::move(original); }
        EXPECT_TRUE(std::filesystem::is_directory(path));
        EXPECT_EQ(moved.path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
