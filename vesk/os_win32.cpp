// Win32 implementation of vesk's operating-system layer (change notifications, LockFileEx, renames through
// an exclusively opened handle, rand_s, console control handler).

// rand_s is declared only on request, before the C library's headers are first included.
#define _CRT_RAND_S

#include "base/error.hpp"
#include "base/path.hpp"
#include "vesk/os.hpp"

#include "vesk/fault.hpp"

#include "base/windows.hpp"

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::os {

namespace fs = std::filesystem;
using base::win32::throw_last_error;
using base::win32::WindowsError;

namespace {

using Handle = base::win32::UniqueHandle;

// Virus scanners and indexers open fresh files for a moment, which makes renames and opens fail with
// these two codes; they pass, so the call is retried for a while before the error counts.
bool passing_error(DWORD code) noexcept {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}
constexpr int passing_error_attempts = 200;
constexpr std::chrono::milliseconds passing_error_pause{5};

bool missing_error(DWORD code) noexcept {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Every file vesk opens lets others read, write, rename and delete it: a reader must never block a claim.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Every open names the link itself rather than its target (FILE_FLAG_OPEN_REPARSE_POINT); what was opened is
// then checked, and a reparse point (a symbolic link, a junction) is refused.
constexpr DWORD no_follow = FILE_FLAG_OPEN_REPARSE_POINT;

[[noreturn]] void refuse_link(const fs::path &path) {
    throw NotARealEntry("refusing to follow the symbolic link " + base::utf8_of(path));
}

// Checks what `file` is: a regular file (or a folder when `folder`), never a reparse point.
void require_real(HANDLE file, const fs::path &path, bool folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        throw_last_error("inspect " + base::utf8_of(path));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        refuse_link(path);
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_folder != folder)
        throw NotARealEntry(base::utf8_of(path) + (folder ? " is not a folder" : " is not a regular file"));
}

HANDLE open_lock_file(const fs::path &path, DWORD access, DWORD disposition) {
    const HANDLE file = ::CreateFileW(base::api_path(path).c_str(), access, share_all, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL | no_follow, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        Handle owned(file);
        require_real(file, path, false);
        return owned.release();
    }
    return file;
}

// A lock file carries two one-byte ranges. The owner byte decides who holds the lock; the holder then also
// takes the presence byte, which is what is_held() probes with a shared lock of an instant. A probe thus
// never touches the owner byte, and a contender for it never fails because someone was only looking.
constexpr DWORD owner_byte = 0;
constexpr DWORD presence_byte = 1;

bool lock_byte(HANDLE file, DWORD offset, DWORD flags) noexcept {
    OVERLAPPED where{};
    where.Offset = offset;
    return ::LockFileEx(file, flags, 0, 1, 0, &where) != 0;
}

void unlock_byte(HANDLE file, DWORD offset) noexcept {
    OVERLAPPED where{};
    where.Offset = offset;
    ::UnlockFileEx(file, 0, 1, 0, &where);
}

void take_presence(HANDLE file, const fs::path &path) {
    // Probes hold it for an instant only, so this wait is short.
    if (!lock_byte(file, presence_byte, LOCKFILE_EXCLUSIVE_LOCK))
        throw_last_error("lock " + base::utf8_of(path));
}

void write_all(HANDLE file, std::string_view data, const fs::path &path) {
    const std::size_t allowed = fault::writable(path, data.size());
    const bool disk_full = allowed < data.size();
    data = data.substr(0, allowed);
    while (!data.empty()) {
        const DWORD chunk = data.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!::WriteFile(file, data.data(), chunk, &written, nullptr))
            throw_last_error("write " + base::utf8_of(path));
        data.remove_prefix(written);
    }
    if (disk_full)
        throw WindowsError(ERROR_DISK_FULL, "write " + base::utf8_of(path));
}

// A new file, opened for writing, renaming and deleting through its handle. Others may read and write it
// but not delete or rename it while this handle is open: that is what holds it (HeldFile).
HANDLE create_held_file(const fs::path &path) {
    for (int attempt = 1;; ++attempt) {
        const HANDLE file = ::CreateFileW(base::api_path(path).c_str(), GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | no_follow, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        if (!passing_error(::GetLastError()) || attempt == passing_error_attempts) {
            throw_last_error("create " + base::utf8_of(path));
        }
        std::this_thread::sleep_for(passing_error_pause);
    }
}

// Renames the file open as `file` (with DELETE access) to `target`; false with the error code kept for
// GetLastError when the system refuses.
bool rename_by_handle(HANDLE file, const fs::path &to, bool replace) {
    const std::wstring target = base::api_path(to).native();
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    return ::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// The console control handler's signal to the listener's wait; one per process, created on first use and
// never closed, since the handler may run at any time until the process ends.
HANDLE termination_event() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        throw_last_error("create the termination event");
    return event;
}

std::atomic<HANDLE> termination_signal{nullptr};

BOOL WINAPI on_console_control(DWORD type) noexcept {
    const HANDLE event = termination_signal.load();
    if (event == nullptr)
        return FALSE;
    ::SetEvent(event);
    // Windows ends the process as soon as the handler returns from these; give the listener's loop the
    // time the system allows for its clean-up (the process exits sooner when it is done).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::Sleep(4500);
    return TRUE;
}

} // namespace

std::optional<FileLock> FileLock::try_acquire(const fs::path &path) {
    Handle file(open_lock_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
    if (!file.valid())
        throw_last_error("open lock file " + base::utf8_of(path));
    if (!lock_byte(file.get(), owner_byte, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
        if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING)
            return std::nullopt;
        throw_last_error("lock " + base::utf8_of(path));
    }
    take_presence(file.get(), path);
    return FileLock(file.release());
}

bool FileLock::is_held(const fs::path &path) {
    // Read access suffices for the shared probe, so it also answers on a read-only volume.
    Handle file(open_lock_file(path, GENERIC_READ, OPEN_EXISTING));
    if (!file.valid()) {
        const DWORD code = ::GetLastError();
        if (missing_error(code))
            return false;
        // A lock file that its holder has deleted on the way out refuses new opens until it closes.
        if (code == ERROR_ACCESS_DENIED)
            return true;
        throw WindowsError(code, "open lock file " + base::utf8_of(path));
    }
    if (lock_byte(file.get(), presence_byte, LOCKFILE_FAIL_IMMEDIATELY)) {
        unlock_byte(file.get(), presence_byte);
        return false;
    }
    if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING)
        return true;
    throw_last_error("probe lock " + base::utf8_of(path));
}

MoveOutcome move_no_replace(const fs::path &from, const fs::path &to) {
    // MoveFileExW would do the rename through a handle that shares deletion, so two claimers could both
    // open the source and the second rename would move the file again, out of the first claimer's hands.
    // Opening it for deletion without sharing deletion lets only one claimer hold it at a time; the others
    // see a sharing violation, retry, and then find it gone.
    const std::string what = "move " + base::utf8_of(from) + " to " + base::utf8_of(to);
    for (int attempt = 1;; ++attempt) {
        Handle source(::CreateFileW(base::api_path(from).c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr));
        DWORD code = 0;
        if (source.valid()) {
            if (rename_by_handle(source.get(), to, false))
                return MoveOutcome::moved;
            code = ::GetLastError();
        } else {
            code = ::GetLastError();
            if (missing_error(code)) {
                // "Path not found" may also name the target's folder; a source still present means the
                // failure is not a lost race.
                if (::GetFileAttributesW(base::api_path(from).c_str()) == INVALID_FILE_ATTRIBUTES)
                    return MoveOutcome::source_missing;
                throw WindowsError(code, what);
            }
        }
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
            return MoveOutcome::target_exists;
        if (!passing_error(code) || attempt == passing_error_attempts)
            throw WindowsError(code, what);
        std::this_thread::sleep_for(passing_error_pause);
    }
}

HeldFile::HeldFile(fs::path path) : path_(std::move(path)), handle_(create_held_file(path_)) {}

HeldFile::~HeldFile() {
    if (!handle_.valid() || moved_)
        return;
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &dispose, sizeof dispose);
}

void HeldFile::write(std::string_view data, bool durable) {
    write_all(handle_.get(), data, path_);
    if (durable && !::FlushFileBuffers(handle_.get()))
        throw_last_error("flush " + base::utf8_of(path_));
}

MoveOutcome HeldFile::move_to(const fs::path &to, bool replace) {
    // A reader that opened the old file without sharing deletion holds a replacement off briefly.
    for (int attempt = 1;; ++attempt) {
        if (rename_by_handle(handle_.get(), to, replace)) {
            moved_ = true;
            return MoveOutcome::moved;
        }
        const DWORD code = ::GetLastError();
        if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS))
            return MoveOutcome::target_exists;
        if (!passing_error(code) || attempt == passing_error_attempts)
            throw WindowsError(code, "rename " + base::utf8_of(path_) + " to " + base::utf8_of(to));
        std::this_thread::sleep_for(passing_error_pause);
    }
}

bool create_file_exclusively(const fs::path &path) {
    for (int attempt = 1;; ++attempt) {
        const Handle file(::CreateFileW(base::api_path(path).c_str(), GENERIC_WRITE, share_all, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | no_follow, nullptr));
        if (file.valid())
            return true;
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
            return false;
        if (!passing_error(code) || attempt == passing_error_attempts)
            throw WindowsError(code, "create " + base::utf8_of(path));
        std::this_thread::sleep_for(passing_error_pause);
    }
}

bool remove_unless_held(const fs::path &path) {
    // A HeldFile shares no deletion, so its writer's handle makes the removal fail with a sharing
    // violation; a FileLock shares it, and is probed first.
    try {
        if (FileLock::is_held(path))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    return ::DeleteFileW(base::api_path(path).c_str()) != 0;
}

void sync_folder(const fs::path &folder) {
    Handle handle(::CreateFileW(base::api_path(folder).c_str(), GENERIC_READ | GENERIC_WRITE, share_all,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr));
    if (!handle.valid())
        throw_last_error("open folder " + base::utf8_of(folder));
    require_real(handle.get(), folder, true);
    // NTFS journals folder entries itself and may refuse to flush a folder handle; that refusal is no fault.
    if (!::FlushFileBuffers(handle.get())) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_FUNCTION && code != ERROR_INVALID_HANDLE) {
            throw WindowsError(code, "flush folder " + base::utf8_of(folder));
        }
    }
}

std::optional<std::string> read_file(const fs::path &path) {
    Handle file(::CreateFileW(base::api_path(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr));
    if (!file.valid()) {
        const DWORD code = ::GetLastError();
        if (missing_error(code))
            return std::nullopt;
        throw WindowsError(code, "open " + base::utf8_of(path));
    }
    require_real(file.get(), path, false);
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            throw_last_error("read " + base::utf8_of(path));
        if (got == 0)
            return text;
        text.append(buffer, got);
    }
}

bool ensure_folder(const fs::path &path, bool create) {
    if (create && !::CreateDirectoryW(base::api_path(path).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        throw_last_error("create folder " + base::utf8_of(path));
    }
    Handle folder(::CreateFileW(base::api_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr));
    if (!folder.valid()) {
        const DWORD code = ::GetLastError();
        if (!create && missing_error(code))
            return false;
        throw WindowsError(code, "open folder " + base::utf8_of(path));
    }
    require_real(folder.get(), path, true);
    return true;
}

std::vector<std::string> list_folder(const fs::path &folder) {
    // A directory search, closed with FindClose.
    struct SearchTraits {
        using value_type = HANDLE;
        static value_type invalid() noexcept { return INVALID_HANDLE_VALUE; }
        static bool valid(value_type search) noexcept { return search != INVALID_HANDLE_VALUE; }
        static void close(value_type search) noexcept { ::FindClose(search); }
    };
    WIN32_FIND_DATAW entry{};
    const base::Unique<SearchTraits> search(::FindFirstFileExW(
        base::api_path(folder / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
    if (!search.valid())
        throw_last_error("list folder " + base::utf8_of(folder));
    std::vector<std::string> names;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(base::win32::narrow(name));
    } while (::FindNextFileW(search.get(), &entry));
    if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES)
        throw WindowsError(code, "list folder " + base::utf8_of(folder));
    return names;
}

bool remove_file(const fs::path &path) {
    if (::DeleteFileW(base::api_path(path).c_str()))
        return true;
    const DWORD code = ::GetLastError();
    if (missing_error(code))
        return false;
    throw WindowsError(code, "remove " + base::utf8_of(path));
}

void remove_file_if_possible(const fs::path &path) noexcept {
    try {
        ::DeleteFileW(base::api_path(path).c_str());
    } catch (const std::exception &) {
        // Only the path's conversion can throw (out of memory): the file then stays, as any leftover may.
    }
}

void create_folders(const fs::path &path) {
    fs::path current;
    for (const fs::path &name : path) {
        current /= name;
        if (name == current.root_name() || name == current.root_directory() ||
            ::GetFileAttributesW(base::api_path(current).c_str()) != INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        if (!::CreateDirectoryW(base::api_path(current).c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            throw_last_error("create folder " + base::utf8_of(current));
        }
    }
}

std::optional<std::string> not_private(const fs::path &path) {
    PACL access_list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        ::GetNamedSecurityInfoW(base::api_path(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &access_list, nullptr, &descriptor);
    if (status != ERROR_SUCCESS)
        throw base::win32::WindowsError(status, "read the access list of " + base::utf8_of(path));
    const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    if (access_list == nullptr)
        return "has no access list, so everyone may write in it";
    // What lets a group plant, change or remove entries in the folder, or take it over.
    constexpr ACCESS_MASK writing = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                    WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    // The groups that hold every user, or every user who may log on, of the machine.
    const std::pair<WELL_KNOWN_SID_TYPE, const char *> groups[] = {
        {WinWorldSid, "everyone"},
        {WinAuthenticatedUserSid, "all authenticated users"},
        {WinBuiltinUsersSid, "the machine's Users group"},
        {WinBuiltinGuestsSid, "the machine's Guests group"},
        {WinAnonymousSid, "anonymous users"},
        {WinInteractiveSid, "every user logged on at the machine"},
    };
    for (DWORD index = 0; index < access_list->AceCount; ++index) {
        void *entry = nullptr;
        if (!::GetAce(access_list, index, &entry))
            throw_last_error("read the access list of " + base::utf8_of(path));
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        if ((allowed->Mask & writing) == 0)
            continue;
        const PSID sid = &allowed->SidStart;
        for (const auto &[type, name] : groups) {
            if (::IsWellKnownSid(sid, type))
                return std::string("can be written by ") + name + " (its access list lets them)";
        }
    }
    return std::nullopt;
}

std::string how_to_make_private(const fs::path &) {
    return "remove the entries that let others write from its access list, in its Properties, Security, as "
           "its owner";
}

bool is_folder(const fs::path &path) {
    const DWORD attributes = ::GetFileAttributesW(base::api_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool path_fits(const fs::path &path) {
    // 32,767 characters in the extended-length form, at most 255 in each name.
    if (base::api_path(path).native().size() >= 32767)
        return false;
    for (const fs::path &name : path) {
        if (name.native().size() > 255)
            return false;
    }
    return true;
}

bool path_too_long(const std::error_code &error) noexcept {
    // Our own calls report Win32 codes in the windows category, std::filesystem in the system category.
    return (error.category() == base::win32::windows_category() ||
            error.category() == std::system_category()) &&
           (error.value() == ERROR_FILENAME_EXCED_RANGE || error.value() == ERROR_BUFFER_OVERFLOW);
}

EntryKind entry_kind(const fs::path &path) {
    const DWORD attributes = ::GetFileAttributesW(base::api_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (missing_error(code))
            return EntryKind::missing;
        throw WindowsError(code, "inspect " + base::utf8_of(path));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return EntryKind::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EntryKind::folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return EntryKind::other;
    return EntryKind::file;
}

std::optional<FolderId> folder_id(const fs::path &path) {
    const Handle folder(::CreateFileW(base::api_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr));
    if (!folder.valid()) {
        const DWORD code = ::GetLastError();
        // A folder whose deletion is pending (its removal waits for the handles that others, the listener's
        // own watches among them, hold on it) refuses every open, with "access denied" or, under Wine, a
        // sharing violation even to an open that shares everything: it is gone for all that vesk may do
        // there, and never comes back.
        if (missing_error(code) || code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
            code == ERROR_DIRECTORY) {
            return std::nullopt;
        }
        throw WindowsError(code, "open folder " + base::utf8_of(path));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info))
        throw_last_error("inspect " + base::utf8_of(path));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::nullopt;
    }
    return FolderId{info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

WallTime wall_clock() {
    if (const std::optional<std::int64_t> set = fault::clock_seconds())
        return {*set, 0};
    // 100 ns steps since 1601-01-01, which 64 bits hold for 58,000 years.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                                 now.dwLowDateTime) -
                       116444736000000000LL;
    constexpr std::int64_t per_second = 10'000'000;
    std::int64_t seconds = ticks / per_second;
    std::int64_t rest = ticks % per_second;
    if (rest < 0) {
        --seconds;
        rest += per_second;
    }
    return {seconds, rest * 100};
}

std::int64_t current_pid() noexcept {
    return static_cast<std::int64_t>(::GetCurrentProcessId());
}

bool process_running(std::int64_t pid) noexcept {
    if (pid <= 0 || pid > static_cast<std::int64_t>(MAXDWORD))
        return false;
    const Handle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // A process that exists but refuses us access still runs; an unknown id is a parameter error.
    if (!process.valid())
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// rand_s draws on the system's cryptographically secure generator (RtlGenRandom) through the C runtime that
// every program loads anyway. BCryptGenRandom would do as well, but loading bcrypt.dll is a large part of a
// program start under Wine, and vesk starts once per command.
std::string random_bytes(std::size_t count) {
    std::string bytes;
    bytes.reserve(count + sizeof(unsigned int));
    while (bytes.size() < count) {
        unsigned int value = 0;
        if (const errno_t error = ::rand_s(&value); error != 0) {
            base::throw_errno(error, "rand_s");
        }
        bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    bytes.resize(count);
    return bytes;
}

// Windows has no SIGPIPE: a write to a closed pipe already fails with ERROR_NO_DATA.
void ignore_broken_pipe() noexcept {}

WriteOutcome write_stdout(std::string_view data) {
    WriteOutcome outcome;
    outcome.size = data.size();
    const std::size_t allowed = fault::writable("stdout", data.size());
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD code = ERROR_INVALID_HANDLE;
    while (out != nullptr && out != INVALID_HANDLE_VALUE && outcome.written < data.size()) {
        const std::size_t rest = allowed - outcome.written;
        if (rest == 0) {
            code = ERROR_DISK_FULL;
            break;
        }
        const DWORD chunk = rest > 0x10000000u ? 0x10000000u : static_cast<DWORD>(rest);
        DWORD written = 0;
        if (!::WriteFile(out, data.data() + outcome.written, chunk, &written, nullptr)) {
            code = ::GetLastError();
            break;
        }
        outcome.written += written;
    }
    if (outcome.written == data.size())
        return outcome;
    outcome.ok = false;
    outcome.disk_full = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
    outcome.closed = code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_INVALID_HANDLE;
    outcome.error = base::win32::describe_error(code);
    return outcome;
}

bool stdout_broken() noexcept {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) != FILE_TYPE_PIPE)
        return false;
    // An empty write adds nothing to the pipe but still fails once its reading end is closed.
    DWORD written = 0;
    if (::WriteFile(out, "", 0, &written, nullptr))
        return false;
    const DWORD code = ::GetLastError();
    return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE;
}

std::optional<std::string> read_stdin(std::size_t limit, bool &truncated) {
    truncated = false;
    std::string data;
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return std::nullopt;
    // A console; the null device, also a character device, reads as empty input.
    DWORD console_mode = 0;
    if (::GetFileType(in) == FILE_TYPE_CHAR && ::GetConsoleMode(in, &console_mode))
        return std::nullopt;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(in, buffer, sizeof buffer, &got, nullptr)) {
            const DWORD code = ::GetLastError();
            // The writer closed its end of the pipe: that is the end of the input.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
                return data;
            if (code == ERROR_INVALID_HANDLE)
                return std::nullopt;
            throw WindowsError(code, "read standard input");
        }
        if (got == 0)
            return data;
        const std::size_t room = limit - data.size();
        if (got > room)
            truncated = true;
        data.append(buffer, got < room ? got : room);
    }
}

Termination::Termination() {
    // Ctrl+C, Ctrl+Break and closing the console set an event instead of ending the process. The handler
    // stays for the process's life.
    handle_ = termination_event();
    termination_signal.store(handle_);
    if (!::SetConsoleCtrlHandler(on_console_control, TRUE))
        throw_last_error("install the console control handler");
}

bool Termination::requested() {
    if (!requested_ && ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0)
        requested_ = true;
    return requested_;
}

void ChangeWaiter::NotificationTraits::close(value_type handle) noexcept {
    ::FindCloseChangeNotification(handle);
}

ChangeWaiter::ChangeWaiter(const std::vector<fs::path> &folders) : termination_(Termination::take_over()) {
    // A notification the system refuses (its handles or memory spent) leaves the waiter without any.
    for (const fs::path &folder : folders) {
        base::Unique<NotificationTraits> watch(
            fault::refused("watch") ? (::SetLastError(ERROR_NOT_ENOUGH_QUOTA), INVALID_HANDLE_VALUE)
                                    : ::FindFirstChangeNotificationW(base::api_path(folder).c_str(), FALSE,
                                                                     FILE_NOTIFY_CHANGE_FILE_NAME));
        if (!watch.valid()) {
            unavailable_ = WindowsError(::GetLastError(), "watch " + base::utf8_of(folder)).what();
            watches_.clear();
            return;
        }
        watches_.push_back(std::move(watch));
    }
}

ChangeWaiter::~ChangeWaiter() = default;

ChangeWaiter::Wake ChangeWaiter::wait(std::chrono::milliseconds timeout) {
    if (termination_.requested())
        return Wake::terminate;
    std::vector<HANDLE> handles{termination_.handle()};
    for (const base::Unique<NotificationTraits> &watch : watches_)
        handles.push_back(watch.get());
    const auto wait_ms = timeout.count() < 0 ? 0 : timeout.count() > 60'000 ? 60'000 : timeout.count();
    const DWORD ready = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                                 static_cast<DWORD>(wait_ms));
    if (ready == WAIT_TIMEOUT)
        return Wake::timed_out;
    if (ready == WAIT_FAILED)
        throw_last_error("wait for changes");
    if (ready == WAIT_OBJECT_0 && termination_.requested())
        return Wake::terminate;
    // A notification says only that something changed, which the caller answers with a new scan of every
    // folder: re-arm each one that fired.
    for (const base::Unique<NotificationTraits> &watch : watches_) {
        if (::WaitForSingleObject(watch.get(), 0) == WAIT_OBJECT_0 &&
            !::FindNextChangeNotification(watch.get())) {
            throw_last_error("watch for changes");
        }
    }
    return Wake::changed;
}

} // namespace vesk::os
