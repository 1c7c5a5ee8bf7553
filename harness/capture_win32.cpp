// Win32 backend of the harness's platform services.

#include "base/error.hpp"
#include "base/path.hpp"
#include "harness/capture_backend.hpp"

#include "base/windows.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <io.h>

namespace harness::sys {

namespace {

using base::win32::throw_last_error;

using Handle = base::win32::UniqueHandle;

} // namespace

// A new file in the temporary folder, not inheritable, removed by the system once its last handle closes,
// whatever way the process ends.
base::UniqueNativeHandle create_capture_file() {
    const std::wstring folder = base::win32::temporary_folder();
    for (int attempt = 0;; ++attempt) {
        const std::wstring path = folder + L"harness-capture-" + std::to_wstring(::GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(::GetTickCount64()) + L"-" +
                                  std::to_wstring(attempt) + L".tmp";
        Handle file(::CreateFileW(base::api_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (file.get() != INVALID_HANDLE_VALUE) {
            return file;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100) {
            throw_last_error("creating the capture file " + base::win32::narrow(path));
        }
    }
}

namespace {

// A C runtime descriptor on a duplicate of `file`, in binary mode so that the captured bytes are the ones
// written. The descriptor owns the duplicate.
Fd descriptor_for(HANDLE file) {
    HANDLE raw = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &raw, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        throw_last_error("duplicating the capture file's handle");
    }
    Handle copy(raw);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy.get()), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        base::throw_last_errno("opening a descriptor on the capture file");
    }
    copy.release(); // the descriptor owns it now
    return Fd(fd);
}

void redirect(int from, int onto, const char *what) {
    if (::_dup2(from, onto) != 0) {
        base::throw_last_errno(what);
    }
}

using SetThreadDescriptionFunction = HRESULT(WINAPI *)(HANDLE, PCWSTR);
using GetThreadDescriptionFunction = HRESULT(WINAPI *)(HANDLE, PWSTR *);

// Thread descriptions exist from Windows 10 1607 (and in recent Wine): looked up at run time, nullptr
// where the system lacks them.
template <typename Function> Function kernel32_function(const char *name) noexcept {
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) {
        return nullptr;
    }
    const FARPROC found = ::GetProcAddress(kernel32, name);
    // Through void(*)() because a direct cast between unrelated function types trips -Wcast-function-type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// Text that the system allocated for us with LocalAlloc, freed once with LocalFree.
struct LocalTextTraits {
    using value_type = PWSTR;
    static value_type invalid() noexcept { return nullptr; }
    static bool valid(value_type text) noexcept { return text != nullptr; }
    static void close(value_type text) noexcept { ::LocalFree(text); }
};
using LocalText = base::Unique<LocalTextTraits>;

} // namespace

// -1 when the process has no descriptor there (no console, say), which put_back_standard answers by closing
// it again.
Fd save_standard(int fd, const char *what) {
    const int copy = ::_dup(fd);
    if (copy < 0 && errno != EBADF) {
        base::throw_last_errno(what);
    }
    return Fd(copy);
}

void switch_standard(const OutputCapture::State &state) {
    const Fd capture = descriptor_for(state.file.get());
    redirect(capture.get(), 1, "redirecting standard output");
    redirect(capture.get(), 2, "redirecting standard error");
    // Both standard handles on the capture file itself: its one file position serves every writer, so
    // nothing overwrites anything.
    if (!::SetStdHandle(STD_OUTPUT_HANDLE, state.file.get()) ||
        !::SetStdHandle(STD_ERROR_HANDLE, state.file.get())) {
        throw_last_error("redirecting the standard handles");
    }
}

// Puts the original streams back for the C runtime's descriptors and for the Win32 standard handles that
// child processes and direct WriteFile callers use. The redirection closed the original handles behind
// descriptors 1 and 2; what the saved copies give them back becomes the standard handles again.
void put_back_standard(OutputCapture::State &state) noexcept {
    for (const auto &[saved, fd, id] : {std::tuple<Fd *, int, DWORD>{&state.saved_out, 1, STD_OUTPUT_HANDLE},
                                        {&state.saved_err, 2, STD_ERROR_HANDLE}}) {
        if (saved->valid()) {
            ::_dup2(saved->get(), fd);
        } else {
            ::_close(fd);
        }
        ::SetStdHandle(id, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
        saved->reset();
    }
}

std::size_t read_captured_at(const OutputCapture::State &state, std::uint64_t offset, char *buffer,
                             std::size_t size) {
    // A positioned read, as pread: the shared file position is left alone.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD got = 0;
    if (!::ReadFile(state.file.get(), buffer, wanted, &got, &where)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        throw_last_error("reading the capture file");
    }
    return got;
}

void name_current_thread(std::string_view name) noexcept {
    const auto set_description = kernel32_function<SetThreadDescriptionFunction>("SetThreadDescription");
    if (set_description == nullptr) {
        return;
    }
    try {
        const std::wstring wide = base::win32::widen(name, "thread name");
        set_description(::GetCurrentThread(), wide.c_str());
    } catch (...) {
        // A name that is not valid UTF-8 (or memory running out) only leaves the thread unnamed.
    }
}

std::string current_thread_name() {
    const auto get_description = kernel32_function<GetThreadDescriptionFunction>("GetThreadDescription");
    if (get_description == nullptr) {
        return {};
    }
    PWSTR description = nullptr;
    const HRESULT result = get_description(::GetCurrentThread(), &description);
    const LocalText owned(description);
    if (FAILED(result) || !owned.valid()) {
        return {};
    }
    return base::win32::narrow(owned.get());
}

std::FILE *open_for_writing(const std::string &path) {
    const std::wstring wide = base::win32::widen(path, "log file path");
    // Not inheritable (a null security attribute), so no child process holds the file open.
    Handle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        throw_last_error("opening '" + path + "' for writing");
    }
    Fd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_BINARY | _O_WRONLY));
    if (!fd.valid()) {
        base::throw_last_errno("opening '" + path + "' for writing");
    }
    file.release(); // the descriptor owns it now
    std::FILE *stream = ::_fdopen(fd.get(), "wb");
    if (stream == nullptr) {
        base::throw_last_errno("opening '" + path + "' for writing");
    }
    fd.release(); // the stream owns it now
    return stream;
}

bool stdout_is_terminal() noexcept {
    return ::_isatty(1) != 0;
}

void prepare_process() {
    // Windows has no SIGPIPE: a write to a closed pipe already fails with an error. The standard streams
    // go to binary mode so that reports and captured text hold the same bytes as on other systems, not
    // line feeds widened to CR LF.
    if (::_setmode(1, _O_BINARY) < 0 && errno != EBADF) {
        base::throw_last_errno("setting standard output to binary mode");
    }
    if (::_setmode(2, _O_BINARY) < 0 && errno != EBADF) {
        base::throw_last_errno("setting standard error to binary mode");
    }
}

namespace {

void (*interrupt_callback)(Interrupt) = nullptr;
std::atomic<int> interrupts_seen{0};

// Runs on a thread that the system starts for each event. The first event hands the clean-up to the
// harness and keeps this thread here, since returning would let the system end the process (at once for a
// console close) or let it run on as if nothing happened; the harness ends the process when it is done.
BOOL WINAPI on_console_event(DWORD event) noexcept {
    Interrupt interrupt;
    switch (event) {
    case CTRL_C_EVENT:
        interrupt = {130, "Ctrl+C"};
        break;
    case CTRL_BREAK_EVENT:
        interrupt = {130, "Ctrl+Break"};
        break;
    case CTRL_CLOSE_EVENT:
        interrupt = {129, "console close"};
        break;
    default:
        return FALSE;
    }
    const bool again = interrupts_seen.fetch_add(1) > 0;
    interrupt_callback(interrupt);
    if (again)
        end_by_interrupt(interrupt);
    ::Sleep(INFINITE);
    return TRUE;
}

} // namespace

void watch_interrupts(void (*on_interrupt)(Interrupt interrupt)) {
    interrupt_callback = on_interrupt;
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
        base::win32::throw_last_error("installing the console control handler");
}

void end_by_interrupt(Interrupt interrupt) noexcept {
    // Not ExitProcess: other threads may hold the C runtime's locks, and its exit handlers have nothing left
    // to do once the report is out.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(interrupt.code));
    std::_Exit(interrupt.code);
}

} // namespace harness::sys
