// Win32 backend of process.hpp: CreateProcessW with an explicit handle list, anonymous pipes, and one
// blocking reader thread per output stream.

#include "base/windows.hpp"
#include "platform/process.hpp"
#include "platform/process_backend.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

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

std::wstring command_line(const std::wstring &program, const Command &command) {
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

struct PipePair {
    Pipe read_end;
    Pipe write_end;
};

// Neither end is inheritable: a child gets its end only through the handle list of its own start.
PipePair make_pipe() {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0))
        throw_last_error("cannot create a pipe");
    return PipePair{Pipe(read_end), Pipe(write_end)};
}

Pipe open_null_device(bool child_reads) {
    const HANDLE handle =
        ::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw_last_error("cannot open the null device");
    return Pipe(handle);
}

// A file for one of the child's standard streams: read, or created when missing and appended to. Shared
// for reading, writing and deletion, so that a test may read or remove it while the child runs.
Pipe open_stream_file(const std::string &path, bool child_reads) {
    const std::wstring wide = widen(path, "the file for a child's standard stream");
    const HANDLE handle =
        ::CreateFileW(wide.c_str(), child_reads ? GENERIC_READ : FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      child_reads ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw_last_error("cannot open " + path + " for a child's standard stream");
    return Pipe(handle);
}

// A copy of our own standard handle for the child; NUL when we have none (a GUI parent, say).
Pipe duplicate_standard_handle(DWORD which, bool child_reads) {
    const HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE)
        return open_null_device(child_reads);
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, own, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        throw_last_error("cannot pass on this process's standard handle");
    }
    return Pipe(copy);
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

void require_process(NativeHandle process) {
    if (process == Pipe::invalid_handle()) {
        throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(),
                                "this child record holds no process");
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

// Every child started here until it has both ended and been released, through a handle of the registry's
// own: a released record closes its handle, and a process id is not reused while a handle to it is open.
struct Tracked {
    std::string description;
    base::win32::UniqueHandle process;
    bool record_alive = true;
};

struct Registry {
    std::mutex mutex;
    std::map<DWORD, Tracked> tracked;
    base::win32::UniqueHandle job; // held for this process's life: its closing ends every child
};

Registry &registry() {
    static Registry instance;
    return instance;
}

bool has_ended(HANDLE process) noexcept {
    return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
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

Child Child::start(const Command &command) {
    const std::wstring program = widen(command.program, "the program path");
    std::wstring line = command_line(program, command);
    // Both writable: CreateProcessW may write into the command line.
    std::wstring environment = environment_block(command.env, command.unset);

    Child child;
    // Our copies of the child's ends live only until the start: once the child holds its own, ours must be
    // closed or the parent never sees the end of the child's output.
    std::array<Pipe, 3> child_ends;
    const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
    const std::array<DWORD, 3> standard{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const std::array<Pipe *, 3> parent_ends{&child.in_, &child.out_, &child.err_};
    for (std::size_t index = 0; index < 3; ++index) {
        const bool child_reads = index == 0;
        switch (modes[index]) {
        case Stdio::inherit:
            child_ends[index] = duplicate_standard_handle(standard[index], child_reads);
            break;
        case Stdio::null:
            child_ends[index] = open_null_device(child_reads);
            break;
        case Stdio::file: {
            const std::array<const std::string *, 3> files{&command.stdin_file, &command.stdout_file,
                                                           &command.stderr_file};
            child_ends[index] = open_stream_file(*files[index], child_reads);
            break;
        }
        case Stdio::pipe: {
            PipePair pipe = make_pipe();
            *parent_ends[index] = std::move(child_reads ? pipe.write_end : pipe.read_end);
            child_ends[index] = std::move(child_reads ? pipe.read_end : pipe.write_end);
            break;
        }
        }
    }

    // Inheritable only for this start and listed by name, so a start running at the same time on another
    // thread cannot pick them up: each start inherits exactly its own list.
    std::vector<HANDLE> inherited;
    for (const Pipe &end : child_ends) {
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

    Registry &children = registry();
    const std::lock_guard lock(children.mutex);
    if (detail::new_children_refused()) {
        throw base::win32::WindowsError(ERROR_OPERATION_ABORTED,
                                        "cannot start " + command.program + ": the program is ending");
    }
    PROCESS_INFORMATION started{};
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (command.own_process_group)
        flags |= CREATE_NEW_PROCESS_GROUP;
    // Into the job before it runs a single instruction, so that nothing it starts escapes the job either.
    if (children.job.valid())
        flags |= CREATE_SUSPENDED;
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                          nullptr, &startup.StartupInfo, &started)) {
        throw_last_error("cannot start " + command.program);
    }
    const base::win32::UniqueHandle thread(started.hThread);
    child.process_ = started.hProcess;
    child.own_group_ = command.own_process_group;
    if (children.job.valid()) {
        if (!::AssignProcessToJobObject(children.job.get(), started.hProcess)) {
            const DWORD error = ::GetLastError();
            ::TerminateProcess(started.hProcess, 1);
            throw base::win32::WindowsError(error,
                                            "cannot put " + command.program + " into the job of its parent");
        }
        if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const DWORD error = ::GetLastError();
            ::TerminateProcess(started.hProcess, 1);
            throw base::win32::WindowsError(error, "cannot let " + command.program + " run");
        }
    }
    HANDLE own = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, started.hProcess, self, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(started.hProcess, 1);
        throw base::win32::WindowsError(error, "cannot keep track of " + command.program);
    }
    children.tracked.insert_or_assign(
        started.dwProcessId,
        Tracked{detail::describe_child(started.dwProcessId, command), base::win32::UniqueHandle(own), true});
    return child;
}

void Child::release() noexcept {
    in_.close();
    out_.close();
    err_.close();
    if (process_ != Pipe::invalid_handle()) {
        Registry &children = registry();
        const std::lock_guard lock(children.mutex);
        if (const auto found = children.tracked.find(id()); found != children.tracked.end()) {
            if (has_ended(found->second.process.get()))
                children.tracked.erase(found);
            else
                found->second.record_alive = false;
        }
    }
    base::win32::UniqueHandle(std::exchange(process_, Pipe::invalid_handle())).reset();
    ending_.reset();
}

Output Child::wait_with_output() {
    in_.close();
    Output output;
    // Anonymous pipes have no overlapped I/O, so each stream gets a blocking reader of its own: standard
    // error a thread, standard output this one. Reading one to its end first would let a child that fills
    // the other pipe block forever.
    std::exception_ptr error_failure;
    std::thread error_reader;
    if (err_.valid()) {
        error_reader = std::thread([this, &output, &error_failure] {
            try {
                drain(err_, output.err);
            } catch (...) {
                error_failure = std::current_exception();
            }
        });
    }
    std::exception_ptr output_failure;
    if (out_.valid()) {
        try {
            drain(out_, output.out);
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
    output.exit_code = wait();
    output.ending = *ending_;
    return output;
}

std::optional<ExitCode> Child::try_wait() {
    // Asking the handle, not GetExitCodeProcess: a child may well exit with 259, STILL_ACTIVE.
    return wait_for(std::chrono::milliseconds(0));
}

ExitCode Child::wait() {
    if (ending_)
        return ending_->exit_code();
    require_process(process_);
    if (::WaitForSingleObject(handle_of(process_), INFINITE) != WAIT_OBJECT_0) {
        throw_last_error("cannot wait for child " + std::to_string(id()));
    }
    ending_ = ending_of(handle_of(process_));
    return ending_->exit_code();
}

void Child::kill() {
    if (ending_)
        return;
    require_process(process_);
    // TerminateProcess only starts the end; the caller waits for it. A child that has already exited
    // answers ERROR_ACCESS_DENIED, which is no failure here.
    if (!::TerminateProcess(handle_of(process_), 1)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && ::WaitForSingleObject(handle_of(process_), 0) == WAIT_OBJECT_0)
            return;
        throw base::win32::WindowsError(error, "cannot terminate child " + std::to_string(id()));
    }
}

std::optional<ExitCode> Child::wait_for(std::chrono::milliseconds limit) {
    if (ending_)
        return ending_->exit_code();
    require_process(process_);
    // WaitForSingleObject takes at most INFINITE - 1 milliseconds as a finite limit.
    const auto wanted = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
    switch (::WaitForSingleObject(handle_of(process_), static_cast<DWORD>(wanted))) {
    case WAIT_OBJECT_0:
        ending_ = ending_of(handle_of(process_));
        return ending_->exit_code();
    case WAIT_TIMEOUT:
        return std::nullopt;
    default:
        throw_last_error("cannot wait for child " + std::to_string(id()));
    }
}

void Child::terminate() {
    if (ending_)
        return;
    require_process(process_);
    // A console control event can be aimed only at a process group, and the child leads one only when it
    // was started with CREATE_NEW_PROCESS_GROUP. CTRL_C_EVENT is disabled in such a group, so the request
    // is CTRL_BREAK_EVENT; it reaches only processes attached to our console.
    // https://learn.microsoft.com/windows/console/generateconsolectrlevent
    if (!own_group_) {
        throw std::logic_error("child " + std::to_string(id()) +
                               " was not started in a process group of its own and cannot be asked to end");
    }
    if (::WaitForSingleObject(handle_of(process_), 0) == WAIT_OBJECT_0)
        return;
    // Wine 8 delivers no such event: the call fails with ERROR_INVALID_ACCESS when this process has no
    // console (started without a terminal) and ERROR_INVALID_HANDLE when it has one.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(id())))
        throw_last_error("cannot send a console break to child " + std::to_string(id()));
}

void Child::interrupt() {
    terminate();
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

std::uint32_t Child::id() const noexcept {
    if (process_ == Pipe::invalid_handle())
        return 0;
    return static_cast<std::uint32_t>(::GetProcessId(handle_of(process_)));
}

std::string_view detail::signal_name(int) noexcept {
    return {};
}

void children::contain() {
    Registry &children = registry();
    const std::lock_guard lock(children.mutex);
    if (children.job.valid())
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
    children.job = std::move(job);
}

std::vector<std::string> children::end_running() noexcept {
    std::vector<std::string> ended;
    Registry &children = registry();
    const std::lock_guard lock(children.mutex);
    for (auto entry = children.tracked.begin(); entry != children.tracked.end();) {
        Tracked &tracked = entry->second;
        const HANDLE process = tracked.process.get();
        if (!has_ended(process)) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, INFINITE);
            ended.push_back(tracked.description);
        }
        entry = tracked.record_alive ? std::next(entry) : children.tracked.erase(entry);
    }
    return ended;
}

} // namespace platform
