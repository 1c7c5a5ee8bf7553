// A child for the Win32 process tests. It reports what it was given on standard output, each item as
// UTF-8 ended by a NUL, so empty items and line breaks survive:
//   probe args ARG...        its arguments after the mode, as the C runtime split them; exits with 4 when
//                            base::program_arguments split the command line otherwise
//   probe env                its environment block, in order
//   probe pid                its process id
//   probe exit CODE          exits with CODE (a signed 32-bit number)
//   probe count              reads standard input to its end and prints the number of bytes
//   probe flood ERR OUT      writes ERR bytes to standard error, then OUT bytes to standard output
//   probe hold               waits for its standard input to end, then exits with 0
//   probe echo               copies standard input to standard output until its end
//   probe await-stop         prints "ready" once its console control handler is in place, then waits for
//                            a console control event and prints its number
#include "base/process_entry.hpp"
#include "base/windows.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

void put_item(std::string_view item) {
    std::fwrite(item.data(), 1, item.size(), stdout);
    std::fputc('\0', stdout);
}

void write_bytes(std::FILE *stream, char fill, unsigned long long count) {
    static char block[65536];
    std::fill(std::begin(block), std::end(block), fill);
    while (count > 0) {
        const std::size_t now = count < sizeof block ? static_cast<std::size_t>(count) : sizeof block;
        if (std::fwrite(block, 1, now, stream) != now)
            std::exit(3);
        count -= now;
    }
    std::fflush(stream);
}

HANDLE stop_event = nullptr;
volatile DWORD stop_type = 0;

BOOL WINAPI on_control(DWORD type) noexcept {
    stop_type = type;
    SetEvent(stop_event);
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    if (argc < 2)
        return 2;
    const std::wstring_view mode = argv[1];
    if (mode == L"args") {
        const std::vector<std::string> ours = base::program_arguments(0, nullptr);
        if (ours.size() != static_cast<std::size_t>(argc))
            return 4;
        for (int i = 2; i < argc; ++i) {
            if (ours[static_cast<std::size_t>(i)] != base::win32::narrow(argv[i]))
                return 4;
            put_item(ours[static_cast<std::size_t>(i)]);
        }
    } else if (mode == L"env") {
        wchar_t *block = GetEnvironmentStringsW();
        for (const wchar_t *entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
            put_item(base::win32::narrow(entry));
        FreeEnvironmentStringsW(block);
    } else if (mode == L"pid") {
        put_item(std::to_string(GetCurrentProcessId()));
    } else if (mode == L"exit" && argc == 3) {
        std::fflush(stdout);
        ExitProcess(static_cast<UINT>(std::wcstol(argv[2], nullptr, 10)));
    } else if (mode == L"count") {
        char buffer[65536];
        unsigned long long total = 0;
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
            total += got;
        put_item(std::to_string(total));
    } else if (mode == L"flood" && argc == 4) {
        write_bytes(stderr, 'e', std::wcstoull(argv[2], nullptr, 10));
        write_bytes(stdout, 'o', std::wcstoull(argv[3], nullptr, 10));
    } else if (mode == L"await-stop") {
        stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stop_event == nullptr || !SetConsoleCtrlHandler(on_control, TRUE))
            return 4;
        put_item("ready");
        std::fflush(stdout);
        WaitForSingleObject(stop_event, INFINITE);
        put_item(std::to_string(stop_type));
    } else if (mode == L"echo") {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
            if (std::fwrite(buffer, 1, got, stdout) != got)
                return 3;
        }
    } else if (mode == L"hold") {
        char buffer[4096];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
    } else {
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
