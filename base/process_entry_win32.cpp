// Win32 backend of process_entry.hpp: GetCommandLineW split as the C runtime splits it,
// GetEnvironmentVariableW.

#include "base/process_entry.hpp"
#include "base/windows.hpp"

#include <utility>

namespace base {

namespace {

bool blank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

} // namespace

// Splits a command line as the C runtime splits it into main's argv
// (https://learn.microsoft.com/cpp/c-language/parsing-c-command-line-arguments): the program name runs to
// the first blank, or between quotes, with backslashes taken as they stand; in the other arguments, 2n
// backslashes before a quote give n and a delimiter, 2n+1 give n and a literal quote, "" inside quotes
// gives a quote, and other backslashes stand as they are. CommandLineToArgvW splits the same way, but it
// lives in shell32.dll, whose loading costs every start of every program tens of milliseconds.
std::vector<std::wstring> win32::split_command_line(const wchar_t *p) {
    std::vector<std::wstring> words;
    std::wstring name;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p)
            name.push_back(*p);
        if (*p == L'"')
            ++p;
    } else {
        for (; *p && !blank(*p); ++p)
            name.push_back(*p);
    }
    words.push_back(std::move(name));
    for (;;) {
        while (blank(*p))
            ++p;
        if (!*p)
            return words;
        std::wstring word;
        bool quoted = false;
        while (*p && (quoted || !blank(*p))) {
            if (*p == L'\\') {
                std::size_t slashes = 0;
                for (; *p == L'\\'; ++p)
                    ++slashes;
                word.append(*p == L'"' ? slashes / 2 : slashes, L'\\');
                if (*p == L'"' && slashes % 2 == 1) {
                    word.push_back(L'"');
                    ++p;
                }
            } else if (*p == L'"') {
                if (quoted && p[1] == L'"') {
                    word.push_back(L'"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                word.push_back(*p++);
            }
        }
        words.push_back(std::move(word));
    }
}

std::vector<std::string> program_arguments(int, char **) {
    const std::vector<std::wstring> split = win32::split_command_line(::GetCommandLineW());
    std::vector<std::string> arguments;
    arguments.reserve(split.size());
    for (const std::wstring &argument : split)
        arguments.push_back(win32::narrow(argument));
    return arguments;
}

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = win32::widen(name, "environment variable name");
    std::wstring value(128, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length =
            ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // An empty value also gives 0, with no error set.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            if (::GetLastError() != ERROR_SUCCESS)
                win32::throw_last_error("cannot read environment variable " + std::string(name));
            return std::string();
        }
        // Too small: the length asked for counts the terminating NUL; otherwise it does not.
        if (length < value.size()) {
            value.resize(length);
            return win32::narrow(value);
        }
        value.resize(length);
    }
}

} // namespace base
