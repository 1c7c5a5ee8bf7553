// Win32 backend of process.hpp: CreateProcessW with an explicit handle list, anonymous pipes, and one
// blocking reader thread per output stream.

#include "base/path.hpp"
#include "base/windows.hpp"
#include "platform/process.hpp"
#include "platform/process_backend.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

using base::win32::throw_last_error;
using base::win32::widen;

HANDLE handle_of(NativeHandle handle) noexcept {
    return static_cast<HANDLE>(handle);
}

// Appends `argument` so that the C runtime's command-line splitting gives it back unchanged: quoted when
// it is empty or holds white space or a quote; inside quotes, backslashes are literal except in front of a
// quote, where 2n of them stand for n and 2n+1 for n and a literal quote.
// https://learn.microsoft.com/cpp/c-language/parsing-c-command-line-arguments
void append_argument(std::wstring &line, std::wstring_view argument) {
    line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(2 * backslashes + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += c;
        backslashes = 0;
    }
    // The closing quote must stay a delimiter.
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// Variable names compare as Windows compares them: ordinally, without regard to case.
int compare_names(std::wstring_view a, std::wstring_view b) noexcept {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                  TRUE);
}

std::wstring_view name_of(std::wstring_view entry) noexcept {
    // Entries such as "=C:=C:\dir" (a drive's current folder) start with '=', which belongs to the name.
    const std::size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
}

class EnvironmentStrings {
  public:
    EnvironmentStrings() : block_(::GetEnvironmentStringsW()) {
        if (block_ == nullptr)
            throw_last_error("cannot read this process's environment");
    }
    EnvironmentStrings(const EnvironmentStrings &) = delete;
    EnvironmentStrings &operator=(const EnvironmentStrings &) = delete;
    ~EnvironmentStrings() { ::FreeEnvironmentStringsW(block_); }
    const wchar_t *get() const noexcept { return block_; }

  private:
    wchar_t *block_;
};

// Our environment with each of `settings` set over it in order, as a CREATE_UNICODE_ENVIRONMENT block.
// CreateProcessW keeps duplicate names and the child reads the first, so a setting replaces every entry
// of the same name in any case; the block is sorted without regard to case, as Windows expects.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>> &settings,
                               const std::vector<std::string> &unset) {
    std::vector<std::wstring> entries;
    {
        const EnvironmentStrings inherited;
        for (const wchar_t *entry = inherited.get(); *entry != L'\0';) {
            std::wstring_view view(entry);
            entries.emplace_back(view);
            entry += view.size() + 1;
        }
    }
    for (const std::string &name : unset) {
        const std::wstring wide_name = widen(name, "environment variable name " + name);
        std::erase_if(entries, [&wide_name](const std::wstring &entry) {
            return compare_names(name_of(entry), wide_name) == CSTR_EQUAL;
        });
    }
    for (const auto &[name, value] : settings) {
        if (name.empty() || name.find('=') != std::string::npos) {
            throw std::invalid_argument("environment variable name \"" + name + "\" is empty or holds '='");
        }
        const std::wstring wide_name = widen(name, "environment variable name " + name);
        const std::wstring wide_value = widen(value, "the value of environment variable " + name);
        std::erase_if(entries, [&wide_name](const std::wstring &entry) {
            return compare_names(name_of(entry), wide_name) == CSTR_EQUAL;
        });
        entries.push_back(wide_name + L"=" + wide_value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring &a, const std::wstring &b) {
        return compare_names(name_of(a), name_of(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring &entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (entries.empty())
        block += L'\0';
    block += L'\0';
    return block;
}

// The attribute list that limits what a child inherits to exactly `handles`.
// https://devblogs.microsoft.com/oldnewthing/20111216-00/?p=8873
class HandleListAttribute {
  public:
    explicit HandleListAttribute(std::vector<HANDLE> &handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<std::byte[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw_last_error("cannot prepare the child's attribute list");
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                         handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = ::GetLastError();
            ::DeleteProcThreadAttributeList(list_);
            throw base::win32::WindowsError(error, "cannot list the handles the child inherits");
        }
    }
    HandleListAttribute(const HandleListAttribute &) = delete;
    HandleListAttribute &operator=(const HandleListAttribute &) = delete;
    ~HandleListAttribute() { ::DeleteProcThreadAttributeList(list_); }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

  private:
    std::unique_ptr<std::byte[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void make_inheritable(const Pipe &end) {
    if (!::SetHandleInformation(handle_of(end.native()), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        throw_last_error("cannot hand a handle to the child");
    }
}

// Process exit codes are DWORDs; we report them as the signed 32-bit numbers they stand for
// (0xC0000005 is -1073741819), and an NTSTATUS error code as the exception that ended the child.
Ending ending_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code))
        throw_last_error("cannot read the child's exit code");
    return Ending::from_windows_code(code);
}

// The job that every child joins once contain() ran, held for this process's life: its closing ends every
// child. Guarded by the children's registry's lock.
base::win32::UniqueHandle &children_job() {
    static base::win32::UniqueHandle instance;
    return instance;
}

bool has_ended(HANDLE process) noexcept {
    return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// The ids of the processes in `job` now, its nested jobs' included; empty when it cannot be asked.
std::vector<DWORD> processes_in(HANDLE job) {
    std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 256 * sizeof(ULONG_PTR));
    auto *list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(buffer.data());
    for (;;) {
        if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                        static_cast<DWORD>(buffer.size()), nullptr))
            break;
        if (::GetLastError() != ERROR_MORE_DATA)
            return {};
        buffer.resize(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                      list->NumberOfAssignedProcesses * sizeof(ULONG_PTR) * 2);
        list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(buffer.data());
    }
    std::vector<DWORD> ids;
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
        ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
    return ids;
}

} // namespace

// A child started with Command::hold_as_a_whole runs in a job of its own, nested in the job of every child:
// whatever it starts joins that job before it runs, whether it stays below the child or not.
struct detail::ProcessSet {
    base::win32::UniqueHandle job;
    std::vector<base::win32::UniqueHandle> suspended; // what the latest hold suspended, until let go
};

namespace {

// NtSuspendProcess and NtResumeProcess: undocumented, exported by ntdll since Windows XP (and by Wine),
// looked up at run time. Suspends nest: every suspend needs its own resume.
using ProcessFunction = LONG(NTAPI *)(HANDLE);
using StatusToErrorFunction = ULONG(NTAPI *)(LONG);

template <typename Function> Function ntdll_function(const char *name) noexcept {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return nullptr;
    const FARPROC found = ::GetProcAddress(ntdll, name);
    // Through void(*)() because a direct cast between unrelated function types trips -Wcast-function-type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// Calls ntdll's `name` on `process`; throws WindowsError with the Win32 text of a failing NTSTATUS.
void call_on_process(const char *name, HANDLE process, const std::string &what) {
    const auto function = ntdll_function<ProcessFunction>(name);
    if (function == nullptr)
        throw_last_error(what + ": ntdll has no " + name);
    if (const LONG status = function(process); status < 0) {
        static const auto to_error = ntdll_function<StatusToErrorFunction>("RtlNtStatusToDosError");
        throw base::win32::WindowsError(to_error != nullptr ? to_error(status) : ERROR_GEN_FAILURE, what);
    }
}

// Reads `pipe` to its end into `sink`.
void drain(Pipe &pipe, std::string &sink) {
    constexpr std::size_t chunk = 64 * 1024;
    for (;;) {
        const std::size_t old_size = sink.size();
        sink.resize(old_size + chunk);
        const std::size_t got = pipe.read(sink.data() + old_size, chunk);
        sink.resize(old_size + got);
        if (got == 0)
            break;
    }
    pipe.close();
}

} // namespace

std::wstring detail::command_line(const std::wstring &program, const Command &command) {
    // The C runtime reads the program name up to the next quote, backslashes literal; Windows paths hold
    // no quotes, so plain quotes suffice.
    if (program.find(L'"') != std::wstring::npos) {
        throw std::invalid_argument("the program path " + command.program + " holds a quote character");
    }
    std::wstring line = L"\"" + program + L"\"";
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
        append_argument(line, widen(command.arguments[i], "argument " + std::to_string(i + 1)));
    }
    return line;
}

std::size_t Pipe::read(char *data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(handle_of(native()), data, wanted, &got, nullptr)) {
            // The write end was closed everywhere: that is how an anonymous pipe ends.
            if (::GetLastError() == ERROR_BROKEN_PIPE)
                return 0;
            throw_last_error("cannot read from a pipe");
        }
        // A writer's zero-byte WriteFile completes a read with nothing: not the end, read again.
        if (got > 0)
            return got;
    }
}

void Pipe::write_all(std::string_view data) {
    while (!data.empty()) {
        const auto wanted =
            static_cast<DWORD>(std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        // A reader that has gone away gives ERROR_NO_DATA (closing) or ERROR_BROKEN_PIPE: both errors.
        if (!::WriteFile(handle_of(native()), data.data(), wanted, &written, nullptr)) {
            throw_last_error("cannot write to a pipe");
        }
        if (written == 0)
            throw base::win32::WindowsError(ERROR_WRITE_FAULT, "a write to a pipe accepted no bytes");
        data.remove_prefix(written);
    }
}

std::size_t Pipe::available() const {
    DWORD count = 0;
    if (!::PeekNamedPipe(handle_of(native()), nullptr, 0, nullptr, &count, nullptr)) {
        // A pipe whose writers have all gone holds nothing more.
        if (::GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        throw_last_error("cannot ask how many bytes a pipe holds");
    }
    return count;
}

detail::PipePair detail::make_pipe() {
    // Neither end is inheritable: a child gets its end only through the handle list of its own start.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0))
        throw_last_error("cannot create a pipe");
    return PipePair{Pipe(read_end), Pipe(write_end)};
}

Pipe detail::open_null_device(bool child_reads) {
    const HANDLE handle =
        ::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw_last_error("cannot open the null device");
    return Pipe(handle);
}

// Shared for reading, writing and deletion, so that a test may read or remove the file while the child runs.
Pipe detail::open_stream_file(const std::string &path, bool child_reads) {
    const std::wstring wide = widen(path, "the file for a child's standard stream");
    const HANDLE handle =
        ::CreateFileW(base::api_path(wide).c_str(), child_reads ? GENERIC_READ : FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      child_reads ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw_last_error("cannot open " + path + " for a child's standard stream");
    return Pipe(handle);
}

// A copy of our own standard handle, listed for the child like every other; NUL when we have none (a GUI
// parent, say).
Pipe detail::inherited_stream(int index) {
    const std::array<DWORD, 3> standard{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const HANDLE own = ::GetStdHandle(standard[static_cast<std::size_t>(index)]);
    if (own == nullptr || own == INVALID_HANDLE_VALUE)
        return open_null_device(index == 0);
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, own, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        throw_last_error("cannot pass on this process's standard handle");
    }
    return Pipe(copy);
}

detail::Spawned detail::spawn(const Command &command, const std::array<Pipe, 3> &streams) {
    const std::wstring program = widen(command.program, "the program path");
    std::wstring line = command_line(program, command);
    // Both writable: CreateProcessW may write into the command line.
    std::wstring environment = environment_block(command.env, command.unset);

    // Inheritable only for this start and listed by name, so a start running at the same time on another
    // thread cannot pick them up: each start inherits exactly its own list.
    std::vector<HANDLE> inherited;
    for (const Pipe &end : streams) {
        make_inheritable(end);
        inherited.push_back(handle_of(end.native()));
    }
    HandleListAttribute attributes(inherited);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION started{};
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (command.own_process_group)
        flags |= CREATE_NEW_PROCESS_GROUP;
    // Into the job before it runs a single instruction, so that nothing it starts escapes the job either.
    const base::win32::UniqueHandle &job = children_job();
    Tracked tracked;
    if (command.hold_as_a_whole) {
        tracked.whole = std::make_shared<ProcessSet>();
        tracked.whole->job.reset(::CreateJobObjectW(nullptr, nullptr));
        if (!tracked.whole->job.valid())
            throw_last_error("cannot create a job object for " + command.program);
    }
    if (job.valid() || tracked.whole)
        flags |= CREATE_SUSPENDED;
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                          nullptr, &startup.StartupInfo, &started)) {
        throw_last_error("cannot start " + command.program);
    }
    const base::win32::UniqueHandle thread(started.hThread);
    base::win32::UniqueHandle process(started.hProcess);
    if (job.valid()) {
        if (!::AssignProcessToJobObject(job.get(), process.get())) {
            const DWORD error = ::GetLastError();
            ::TerminateProcess(process.get(), 1);
            throw base::win32::WindowsError(error,
                                            "cannot put " + command.program + " into the job of its parent");
        }
    }
    // Nested in the job of every child (Windows 8 and later, and Wine), so that both hold it.
    if (tracked.whole && !::AssignProcessToJobObject(tracked.whole->job.get(), process.get())) {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(process.get(), 1);
        throw base::win32::WindowsError(error, "cannot put " + command.program + " into a job of its own");
    }
    if (job.valid() || tracked.whole) {
        if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const DWORD error = ::GetLastError();
            ::TerminateProcess(process.get(), 1);
            throw base::win32::WindowsError(error, "cannot let " + command.program + " run");
        }
    }
    // The registry's own handle: a released record closes its handle, and a process id is not reused while
    // a handle to it is open.
    HANDLE own = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, process.get(), self, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(process.get(), 1);
        throw base::win32::WindowsError(error, "cannot keep track of " + command.program);
    }
    tracked.process = base::win32::UniqueHandle(own);
    return Spawned{process.release(), started.dwProcessId, std::move(tracked)};
}

std::uint32_t detail::process_id(NativeHandle process) noexcept {
    return static_cast<std::uint32_t>(::GetProcessId(handle_of(process)));
}

void detail::close_process(NativeHandle process) noexcept {
    base::win32::UniqueHandle(process).reset();
}

void detail::drain_together(Pipe &out, std::string &out_text, Pipe &err, std::string &err_text) {
    // Anonymous pipes have no overlapped I/O, so each stream gets a blocking reader of its own: standard
    // error a thread, standard output this one. Reading one to its end first would let a child that fills
    // the other pipe block forever.
    std::exception_ptr error_failure;
    std::thread error_reader;
    if (err.valid()) {
        error_reader = std::thread([&err, &err_text, &error_failure] {
            try {
                drain(err, err_text);
            } catch (...) {
                error_failure = std::current_exception();
            }
        });
    }
    std::exception_ptr output_failure;
    if (out.valid()) {
        try {
            drain(out, out_text);
        } catch (...) {
            output_failure = std::current_exception();
        }
    }
    if (error_reader.joinable())
        error_reader.join();
    if (output_failure)
        std::rethrow_exception(output_failure);
    if (error_failure)
        std::rethrow_exception(error_failure);
}

std::optional<Ending> detail::await_end(NativeHandle process, std::chrono::milliseconds limit) {
    // Asking the handle, not GetExitCodeProcess: a child may well exit with 259, STILL_ACTIVE.
    // WaitForSingleObject takes at most INFINITE - 1 milliseconds as a finite limit.
    const DWORD wait =
        limit == no_limit
            ? INFINITE
            : static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1));
    switch (::WaitForSingleObject(handle_of(process), wait)) {
    case WAIT_OBJECT_0:
        return ending_of(handle_of(process));
    case WAIT_TIMEOUT:
        return std::nullopt;
    default:
        throw_last_error("cannot wait for child " + std::to_string(process_id(process)));
    }
}

Ending detail::forced_end() noexcept {
    return Ending{Ending::Kind::exited, 1};
}

bool detail::has_ended_locked(std::uint32_t, Tracked &tracked) {
    return has_ended(tracked.process.get());
}

bool detail::force_end_locked(std::uint32_t id, Tracked &tracked) {
    // TerminateProcess only starts the end; the caller waits for it. A child that has already exited
    // answers ERROR_ACCESS_DENIED, which is no failure here.
    if (!::TerminateProcess(tracked.process.get(), 1)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && has_ended(tracked.process.get()))
            return false;
        throw base::win32::WindowsError(error, "cannot terminate child " + std::to_string(id));
    }
    return true;
}

void detail::await_end_locked(std::uint32_t id, Tracked &tracked) {
    if (::WaitForSingleObject(tracked.process.get(), INFINITE) != WAIT_OBJECT_0)
        throw_last_error("cannot wait for child " + std::to_string(id));
}

std::vector<std::string> detail::end_untracked_descendants_locked() {
    std::vector<std::string> ended;
    const base::win32::UniqueHandle &job = children_job();
    if (!job.valid())
        return ended;
    // Every process in the job, whoever started it: the job holds a child's children too.
    std::vector<base::win32::UniqueHandle> ending;
    for (const DWORD id : processes_in(job.get())) {
        if (registry().tracked.contains(id))
            continue; // ended already, or ending: the registry holds its handle
        base::win32::UniqueHandle process(
            ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        if (!process.valid() || has_ended(process.get()))
            continue;
        std::array<wchar_t, 1024> image{};
        DWORD size = static_cast<DWORD>(image.size());
        Command command;
        if (::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size))
            command.program = base::win32::narrow(std::wstring_view(image.data(), size));
        if (::TerminateProcess(process.get(), 1)) {
            ended.push_back(describe_child(id, command));
            ending.push_back(std::move(process));
        }
    }
    for (const base::win32::UniqueHandle &process : ending)
        ::WaitForSingleObject(process.get(), 5000);
    return ended;
}

std::uint64_t pipe_identity(const Pipe &) noexcept {
    return 0;
}

std::vector<std::string> processes_holding(std::uint64_t) {
    return {};
}

namespace {

// Process `id` of a job's listing, opened with `access`; invalid when it has ended. (IsProcessInJob would
// tell a process that took the id of one that ended between the listing and the opening, but Wine 8 answers
// it wrongly for a nested job; the listing is of processes that were running a moment before.)
base::win32::UniqueHandle open_member(DWORD id, DWORD access) {
    base::win32::UniqueHandle process(
        ::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!process.valid() || has_ended(process.get()))
        return {};
    return process;
}

// Suspends every process of `set`'s job, those started while it suspends included: it lists the job again
// until a listing shows none that it has not suspended. Returns how many it suspended.
std::size_t suspend_all(detail::ProcessSet &set) {
    std::set<DWORD> seen;
    for (bool found = true; found;) {
        found = false;
        for (const DWORD id : processes_in(set.job.get())) {
            if (!seen.insert(id).second)
                continue;
            found = true;
            base::win32::UniqueHandle process =
                open_member(id, PROCESS_SUSPEND_RESUME | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
            if (!process.valid())
                continue; // ended meanwhile
            try {
                call_on_process("NtSuspendProcess", process.get(),
                                "cannot hold process " + std::to_string(id));
            } catch (const std::system_error &) {
                if (has_ended(process.get()))
                    continue;
                throw;
            }
            set.suspended.push_back(std::move(process));
        }
    }
    return set.suspended.size();
}

void resume_all(detail::ProcessSet &set) {
    std::vector<base::win32::UniqueHandle> suspended = std::move(set.suspended);
    set.suspended.clear();
    for (const base::win32::UniqueHandle &process : suspended) {
        if (!has_ended(process.get()))
            call_on_process("NtResumeProcess", process.get(),
                            "cannot let process " + std::to_string(::GetProcessId(process.get())) + " go");
    }
}

} // namespace

bool detail::hold_locked(std::uint32_t id, Tracked &tracked) {
    if (tracked.whole) {
        // A child alone in its job is held by its own handle, as one not held as a whole: under Wine every
        // look into the job is a round trip to the Wine server, and the hold's moments are microseconds.
        const std::vector<DWORD> members = processes_in(tracked.whole->job.get());
        if (members.size() != 1 || members.front() != id) {
            // The launcher may have ended while what it started runs on: the hold holds whatever runs.
            try {
                tracked.held_processes = suspend_all(*tracked.whole);
            } catch (...) {
                resume_all(*tracked.whole);
                throw;
            }
            return tracked.held_processes > 0;
        }
    }
    if (has_ended(tracked.process.get()))
        return false;
    // Under Wine the whole process is suspended before the call returns. Children start suspended and
    // join the job before they run, so the job ends a held child whose parent is gone.
    call_on_process("NtSuspendProcess", tracked.process.get(), "cannot hold child " + std::to_string(id));
    return true;
}

bool detail::runs_locked(std::uint32_t, Tracked &tracked) {
    if (!has_ended(tracked.process.get()))
        return true;
    if (!tracked.whole)
        return false;
    for (const DWORD id : processes_in(tracked.whole->job.get())) {
        if (open_member(id, SYNCHRONIZE).valid())
            return true;
    }
    return false;
}

void detail::let_go_locked(std::uint32_t id, Tracked &tracked) {
    if (tracked.whole && !tracked.whole->suspended.empty()) {
        resume_all(*tracked.whole);
        return;
    }
    if (has_ended(tracked.process.get()))
        return;
    call_on_process("NtResumeProcess", tracked.process.get(),
                    "cannot let child " + std::to_string(id) + " go");
}

namespace {

std::vector<unsigned> processors_in(DWORD_PTR mask) {
    std::vector<unsigned> processors;
    for (unsigned processor = 0; processor < std::numeric_limits<DWORD_PTR>::digits; ++processor) {
        if ((mask >> processor) & 1U)
            processors.push_back(processor);
    }
    return processors;
}

} // namespace

void detail::keep_on_processor_locked(std::uint32_t id, Tracked &tracked, unsigned processor) {
    if (processor >= static_cast<unsigned>(std::numeric_limits<DWORD_PTR>::digits))
        throw std::invalid_argument("no processor " + std::to_string(processor));
    const DWORD_PTR mask = DWORD_PTR{1} << processor;
    if (tracked.whole) {
        // Every process of its job now; those started later inherit their parent's processors.
        for (const DWORD member : processes_in(tracked.whole->job.get())) {
            const base::win32::UniqueHandle process = open_member(member, PROCESS_SET_INFORMATION);
            if (process.valid() && !::SetProcessAffinityMask(process.get(), mask) &&
                !has_ended(process.get()))
                throw_last_error("cannot keep process " + std::to_string(member) + " of child " +
                                 std::to_string(id) + " on processor " + std::to_string(processor));
        }
        return;
    }
    if (has_ended(tracked.process.get()))
        return;
    if (!::SetProcessAffinityMask(tracked.process.get(), mask))
        throw_last_error("cannot keep child " + std::to_string(id) + " on processor " +
                         std::to_string(processor));
}

std::vector<unsigned> detail::processors_locked(std::uint32_t id, Tracked &tracked) {
    if (has_ended(tracked.process.get()))
        return {};
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!::GetProcessAffinityMask(tracked.process.get(), &process_mask, &system_mask))
        throw_last_error("cannot ask which processors child " + std::to_string(id) + " may run on");
    return processors_in(process_mask);
}

std::vector<unsigned> allowed_processors() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask))
        throw_last_error("cannot ask which processors this process may run on");
    return processors_in(process_mask);
}

ThreadOnProcessor::ThreadOnProcessor(unsigned processor) {
    if (processor >= 8 * sizeof(DWORD_PTR))
        throw std::invalid_argument("no processor " + std::to_string(processor));
    const DWORD_PTR before = ::SetThreadAffinityMask(::GetCurrentThread(), DWORD_PTR{1} << processor);
    if (before == 0)
        throw_last_error("cannot keep this thread on processor " + std::to_string(processor));
    before_ = processors_in(before);
}

ThreadOnProcessor::~ThreadOnProcessor() {
    DWORD_PTR mask = 0;
    for (const unsigned processor : before_)
        mask |= DWORD_PTR{1} << processor;
    ::SetThreadAffinityMask(::GetCurrentThread(), mask); // a refusal leaves the thread where it was kept
}

void detail::ask_to_stop_locked(std::uint32_t id, Tracked &tracked, bool own_group, StopRequest) {
    // Windows cannot aim a Ctrl+C at one process group, so an interrupt is the terminate request too.
    // A console control event can be aimed only at a process group, and the child leads one only when it
    // was started with CREATE_NEW_PROCESS_GROUP. CTRL_C_EVENT is disabled in such a group, so the request
    // is CTRL_BREAK_EVENT; it reaches only processes attached to our console.
    // https://learn.microsoft.com/windows/console/generateconsolectrlevent
    if (!own_group) {
        throw std::logic_error("child " + std::to_string(id) +
                               " was not started in a process group of its own and cannot be asked to end");
    }
    if (has_ended(tracked.process.get()))
        return;
    // Wine 8 delivers no such event: the call fails with ERROR_INVALID_ACCESS when this process has no
    // console (started without a terminal) and ERROR_INVALID_HANDLE when it has one.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(id)))
        throw_last_error("cannot send a console break to child " + std::to_string(id));
}

std::string_view detail::signal_name(int) noexcept {
    return {};
}

void children::contain() {
    const std::lock_guard lock(detail::registry().mutex);
    if (children_job().valid())
        return;
    base::win32::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid())
        throw_last_error("cannot create a job object for the child processes");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // The job ends every child when its last handle, ours, closes however this process ends; a child's
    // unhandled exception ends that child at once instead of waiting for a debugger.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        throw_last_error("cannot make the job end the child processes with this one");
    // Inherited by every child: a crash raises no error dialog that would keep it alive.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                   SEM_NOOPENFILEERRORBOX);
    children_job() = std::move(job);
}

} // namespace platform
