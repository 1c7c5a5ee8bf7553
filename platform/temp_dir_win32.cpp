// Win32 backend of TempDir::create: a random-named folder in the user's temporary location.

#include "platform/temp_dir.hpp"
#include "base/windows.hpp"

#include <cstdint>
#include <random>
#include <string>

namespace platform {

namespace {

using GetTempPath2WFunction = DWORD(WINAPI *)(DWORD, LPWSTR);

// GetTempPath2W (Windows 11, recent Windows 10 updates) gives SYSTEM processes a folder of their own;
// older Windows and Wine lack it, so it is looked up at run time and GetTempPathW stands in.
// https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-gettemppath2w
GetTempPath2WFunction find_get_temp_path() noexcept {
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr)
        return nullptr;
    const FARPROC found = ::GetProcAddress(kernel32, "GetTempPath2W");
    // Through void(*)() because a direct cast between unrelated function types trips -Wcast-function-type.
    return reinterpret_cast<GetTempPath2WFunction>(reinterpret_cast<void (*)()>(found));
}

// The temporary location, ending in a backslash.
std::wstring temp_location() {
    static const GetTempPath2WFunction get_temp_path_2 = find_get_temp_path();
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const auto capacity = static_cast<DWORD>(buffer.size());
        const DWORD length = get_temp_path_2 != nullptr ? get_temp_path_2(capacity, buffer.data())
                                                        : ::GetTempPathW(capacity, buffer.data());
        if (length == 0)
            base::win32::throw_last_error("cannot find the temporary folder");
        // Too small a buffer gives the size needed, terminator included.
        if (length < capacity) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
}

std::wstring random_name(std::mt19937_64 &generator) {
    static constexpr wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<std::size_t> pick(0, std::size(digits) - 2);
    std::wstring name = L"relay_duel.";
    for (int i = 0; i < 12; ++i)
        name += digits[pick(generator)];
    return name;
}

} // namespace

TempDir TempDir::create() {
    const std::wstring location = temp_location();
    // A name taken by someone else is no error: pick another. The process id and the tick count keep two
    // processes with a poor random_device apart.
    std::random_device entropy;
    LARGE_INTEGER ticks{};
    ::QueryPerformanceCounter(&ticks);
    std::seed_seq seed{entropy(), entropy(), static_cast<unsigned>(::GetCurrentProcessId()),
                       static_cast<unsigned>(ticks.QuadPart), static_cast<unsigned>(ticks.QuadPart >> 32)};
    std::mt19937_64 generator(seed);
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::wstring path = location + random_name(generator);
        if (::CreateDirectoryW(path.c_str(), nullptr))
            return TempDir(std::filesystem::path(path));
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            base::win32::throw_last_error("cannot create a temporary folder " + base::win32::narrow(path));
        }
    }
    throw base::win32::WindowsError(ERROR_ALREADY_EXISTS,
                              "cannot create a temporary folder in " + base::win32::narrow(location) + ": " +
                                  std::to_string(attempts) + " random names were taken");
}

} // namespace platform
