// What the Win32 process backend does that only Windows has: text that must convert to UTF-16, variable
// names that match in any case, console control aimed at a process group, and the list of handles a child
// inherits. The portable behaviour of platform::Child is in selftest/platform/child_test.cpp.

#include "base/windows.hpp"
#include "platform/process.hpp"
#include "platform/process_backend.hpp"
#include "probe.hpp"
#include "selftest/host.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::Child;
using platform::Command;
using platform::Stdio;

// Arguments that the C runtime's splitting treats specially: white space, quotes, and backslashes before a
// quote, at the end, or before the closing quote.
const std::vector<std::string> tricky_arguments = {
    "",
    "plain",
    "with space",
    "  leading and trailing  ",
    "tab\there",
    "\t",
    "line\nbreak",
    "vertical\vtab",
    "\"",
    "\"\"",
    "\"quoted\"",
    "double \"quotes\" inside",
    "ends with backslash\\",
    "ends\\with\\two\\\\",
    "\\",
    "\\\\",
    "C:\\Program Files\\dir\\",
    "back\\\"quote",
    "two\\\\\"quotes\\\\\"",
    "\\\"",
    "\\\\\"",
    "\\\\server\\share",
    "a\\\\b",
    "{\"json\": [1, \"two\"]}",
    "$HOME * ; | & < > ^ %PATH%",
    "\xC3\xBCnic\xC3\xB6"
    "de",
    "ünïcødé 日本語 \xF0\x9F\x98\x80 \"é\\\"",
};

std::vector<std::string> narrowed(const std::vector<std::wstring> &words) {
    std::vector<std::string> narrow;
    for (const std::wstring &word : words)
        narrow.push_back(base::win32::narrow(word));
    return narrow;
}

// How shell32 splits the line: the system's own reading, a second opinion for the arguments.
std::vector<std::string> system_split(const std::wstring &line) {
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> words(::CommandLineToArgvW(line.c_str(), &count),
                                                                &::LocalFree);
    if (!words)
        base::win32::throw_last_error("CommandLineToArgvW");
    std::vector<std::wstring> wide(words.get(), words.get() + count);
    return narrowed(wide);
}

TEST(Win32Process, QuotedArgumentsSplitBackUnchanged) {
    const std::wstring program = L"C:\\Program Files\\relay duel\\probe é.exe";
    // The whole table in one line, then each argument alone: a quoting fault can hide behind a neighbour.
    std::vector<std::vector<std::string>> lists = {tricky_arguments, {}};
    for (const std::string &argument : tricky_arguments)
        lists.push_back({argument});
    lists.push_back({"", "", ""});
    lists.push_back({"a\\", "b"});
    for (const std::vector<std::string> &arguments : lists) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        Command command;
        command.arguments = arguments;
        const std::wstring line = platform::detail::command_line(program, command);
        const std::vector<std::string> split = narrowed(base::win32::split_command_line(line.c_str()));
        ASSERT_FALSE(split.empty());
        EXPECT_EQ(split.front(), base::win32::narrow(program));
        EXPECT_EQ(std::vector<std::string>(split.begin() + 1, split.end()), arguments)
            << "line: " << base::win32::narrow(line);
        if (!arguments.empty()) {
            const std::vector<std::string> system = system_split(line);
            EXPECT_EQ(std::vector<std::string>(system.begin() + 1, system.end()), arguments)
                << "line: " << base::win32::narrow(line);
        }
    }
}

TEST(Win32Process, TextThatIsNotUtf8IsRefusedBeforeAnythingStarts) {
    EXPECT_THROW(Child::start(probe::command({"args", "bad \xC3\x28 utf-8"})), std::invalid_argument);
}

// Entries of the child's environment whose name is `name` in any case.
std::vector<std::string> entries_named(const std::vector<std::string> &environment, const std::string &name) {
    std::vector<std::string> found;
    for (const std::string &entry : environment) {
        const std::size_t equals = entry.find('=', 1);
        if (equals != name.size())
            continue;
        if (CompareStringOrdinal(base::win32::widen(entry.substr(0, equals), "name").c_str(), -1,
                                 base::win32::widen(name, "name").c_str(), -1, TRUE) == CSTR_EQUAL) {
            found.push_back(entry);
        }
    }
    return found;
}

TEST(Win32Process, EnvironmentNamesMatchInAnyCase) {
    const host::ScopedVariable inherited("Relay_Duel_Inherited", "old");
    const host::ScopedVariable removed("Relay_Duel_Removed", "gone");
    const host::ScopedVariable untouched("Relay_Duel_Untouched", "kept");
    Command command = probe::command({"env"});
    command.unset = {"RELAY_DUEL_REMOVED"};
    command.env = {
        {"RELAY_DUEL_INHERITED", "new"}, {"relay_duel_twice", "first"}, {"RELAY_DUEL_TWICE", "second"}};
    const platform::Output output = probe::run(command);
    ASSERT_EQ(output.exit_code, 0) << output.err;
    const std::vector<std::string> environment = probe::items(output.out);

    EXPECT_EQ(entries_named(environment, "relay_duel_inherited"),
              std::vector<std::string>{"RELAY_DUEL_INHERITED=new"});
    EXPECT_EQ(entries_named(environment, "relay_duel_twice"),
              std::vector<std::string>{"RELAY_DUEL_TWICE=second"});
    EXPECT_EQ(entries_named(environment, "relay_duel_removed"), std::vector<std::string>{});
    EXPECT_EQ(entries_named(environment, "relay_duel_untouched"),
              std::vector<std::string>{"Relay_Duel_Untouched=kept"});
    EXPECT_EQ(entries_named(environment, "systemroot").size(), 1u) << "the inherited environment was lost";
}

TEST(Win32Process, TerminateNeedsAProcessGroupOfItsOwn) {
    // A console control event can only be aimed at a group: without one of its own the child cannot be
    // reached by itself, which is refused before anything is sent.
    Child plain = Child::start(probe::command({"hold"}, Stdio::pipe));
    EXPECT_THROW(plain.terminate(), std::logic_error);
    EXPECT_THROW(plain.interrupt(), std::logic_error);
    plain.kill();
    EXPECT_EQ(plain.wait(), 1) << "TerminateProcess's exit code";
    EXPECT_EQ(plain.ending(), platform::Ending::by_force());
}

TEST(Win32Process, ChildInheritsNoHandleOutsideItsList) {
    // An inheritable pipe of our own: a child started with bInheritHandles and no list would get a copy
    // of the write end and keep the pipe open after we close ours.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    platform::Pipe reader(read_end);
    Child holder = Child::start(probe::command({"hold"}, Stdio::pipe));
    CloseHandle(write_end);
    char byte = 0;
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(reader.native(), &byte, 1, nullptr, &available, nullptr);
    const DWORD error = GetLastError();
    holder.stdin_pipe()->close();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_FALSE(peeked) << "the running child holds our write end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

} // namespace
