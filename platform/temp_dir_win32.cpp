// Win32 backend of TempDir::create: a random-named folder in the user's temporary location.

#include "base/path.hpp"
#include "base/windows.hpp"
#include "platform/temp_dir.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace platform {

namespace {

std::wstring random_name(std::mt19937_64 &generator) {
    static constexpr wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<std::size_t> pick(0, std::size(digits) - 2);
    std::wstring name = L"relay_duel.";
    for (int i = 0; i < 12; ++i)
        name += digits[pick(generator)];
    return name;
}

// A directory search, closed with FindClose.
struct SearchTraits {
    using value_type = HANDLE;
    static value_type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static bool valid(value_type search) noexcept { return search != INVALID_HANDLE_VALUE; }
    static void close(value_type search) noexcept { ::FindClose(search); }
};

void remove_contents(const std::wstring &folder) {
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = folder + L"\\*";
    // The search hands over each entry's attributes, so nothing is looked up twice.
    const base::Unique<SearchTraits> search(
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
    if (!search.valid())
        return;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = base::api_path(folder + L"\\" + std::wstring(name)).native();
        const DWORD attributes = entry.dwFileAttributes;
        // A read-only entry refuses deletion until the flag is off.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            ::DeleteFileW(path.c_str());
            continue;
        }
        // A linked folder (a reparse point) goes itself; what it leads to is not ours.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            remove_contents(path);
        ::RemoveDirectoryW(path.c_str());
    } while (::FindNextFileW(search.get(), &entry));
}

} // namespace

// Through the API directly: the C++ library's remove_all looks up every entry again before removing it,
// which under Wine doubles the cost of the sandbox's removal at the end of each run.
void TempDir::remove_tree(const std::filesystem::path &folder) noexcept {
    try {
        const std::wstring path = base::api_path(folder).native();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            remove_contents(path);
        ::RemoveDirectoryW(path.c_str());
    } catch (const std::exception &) {
        // Only the path's copy can throw (out of memory): the folder then stays, as any leftover may.
    }
}

TempDir TempDir::create(const std::filesystem::path &in) {
    const Creation creation;
    std::wstring location = in.empty() ? base::win32::temporary_folder() : in.wstring();
    if (!location.empty() && location.back() != L'\\' && location.back() != L'/')
        location += L'\\';
    // A name taken by someone else is no error: pick another. The names need to differ, not to be secret
    // (CreateDirectoryW never takes over an existing folder), so the seed is the process id, the tick
    // count and where this frame lies: std::random_device would load advapi32.dll, a visible part of a
    // short run's time under Wine.
    LARGE_INTEGER ticks{};
    ::QueryPerformanceCounter(&ticks);
    const auto frame = reinterpret_cast<std::uintptr_t>(&ticks);
    std::seed_seq seed{static_cast<unsigned>(::GetCurrentProcessId()), static_cast<unsigned>(ticks.QuadPart),
                       static_cast<unsigned>(ticks.QuadPart >> 32), static_cast<unsigned>(frame),
                       static_cast<unsigned>(frame >> 32)};
    std::mt19937_64 generator(seed);
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::wstring path = location + random_name(generator);
        if (::CreateDirectoryW(base::api_path(path).c_str(), nullptr))
            return adopt(std::filesystem::path(path));
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            base::win32::throw_last_error("cannot create a temporary folder " + base::win32::narrow(path));
        }
    }
    throw base::win32::WindowsError(ERROR_ALREADY_EXISTS,
                                    "cannot create a temporary folder in " + base::win32::narrow(location) +
                                        ": " + std::to_string(attempts) + " random names were taken");
}

} // namespace platform
