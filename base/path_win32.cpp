// The Win32 side of the paths: the extended-length form for long paths, and the temporary folder.

#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "base/windows.hpp"

#include <string>
#include <string_view>

namespace base {

namespace {

// Below this length every call takes a path as it is; CreateDirectoryW stops 12 characters short of
// MAX_PATH, to leave room for an 8.3 file name inside the new folder.
constexpr std::size_t classic_limit = MAX_PATH - 12;

// `path` made absolute and normalised by the system: the extended-length form takes every character
// literally, so "/", "." and ".." must be gone before the prefix goes on.
std::wstring full_path(const std::wstring &path) {
    std::wstring full(path.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            win32::throw_last_error("cannot make " + win32::narrow(path) + " an absolute path");
        // Too small a buffer gives the size needed, terminator included.
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

} // namespace

std::filesystem::path api_path(const std::filesystem::path &path) {
    const std::wstring &text = path.native();
    const std::wstring_view view = text;
    if (view.size() < classic_limit || view.starts_with(LR"(\\?\)") || view.starts_with(LR"(\\.\)"))
        return path;
    const std::wstring full = full_path(text);
    if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)"))
        return full;
    if (full.starts_with(LR"(\\)"))
        return LR"(\\?\UNC\)" + full.substr(2); // \\server\share\... is \\?\UNC\server\share\...
    return LR"(\\?\)" + full;
}

} // namespace base

namespace base::win32 {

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

} // namespace

std::wstring temporary_folder() {
    static const GetTempPath2WFunction get_temp_path_2 = find_get_temp_path();
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const auto capacity = static_cast<DWORD>(buffer.size());
        const DWORD length = get_temp_path_2 != nullptr ? get_temp_path_2(capacity, buffer.data())
                                                        : ::GetTempPathW(capacity, buffer.data());
        // GetTempPathW gives up on a folder past MAX_PATH (Windows returns at most MAX_PATH + 1 characters,
        // Wine fails with ERROR_FILENAME_EXCED_RANGE); the variables it reads, in its order, have no limit.
        if (length == 0 && ::GetLastError() == ERROR_FILENAME_EXCED_RANGE) {
            for (const char *variable : {"TMP", "TEMP", "USERPROFILE"}) {
                if (const auto value = environment_variable(variable); value && !value->empty()) {
                    std::wstring folder = base::full_path(widen(*value, variable));
                    if (folder.back() != L'\\')
                        folder += L'\\';
                    return folder;
                }
            }
        }
        if (length == 0)
            throw_last_error("cannot find the temporary folder");
        // Too small a buffer gives the size needed, terminator included.
        if (length < capacity) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
}

} // namespace base::win32

namespace base {

std::filesystem::path temporary_folder() {
    return std::filesystem::path(win32::temporary_folder());
}

} // namespace base
