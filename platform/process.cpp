// The parts of process.hpp that every backend shares: moving records around and describing how a child
// ended.

#include "platform/process.hpp"
#include "platform/process_backend.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <utility>

namespace platform {

namespace {

struct ExceptionName {
    std::uint32_t code;
    std::string_view name;
};

// The NTSTATUS codes a crashing program most often ends with.
// https://learn.microsoft.com/openspecs/windows_protocols/ms-erref/596a1078-e883-4972-9bbc-49e60bebca55
constexpr std::array<ExceptionName, 16> exception_names{{
    {0x80000003, "breakpoint"},
    {0xC0000005, "access violation"},
    {0xC0000006, "in-page error"},
    {0xC000001D, "illegal instruction"},
    {0xC0000025, "noncontinuable exception"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008E, "floating-point division by zero"},
    {0xC0000094, "integer division by zero"},
    {0xC0000095, "integer overflow"},
    {0xC0000096, "privileged instruction"},
    {0xC00000FD, "stack overflow"},
    {0xC000013A, "terminated by Ctrl+C"},
    {0xC0000135, "a DLL was not found"},
    {0xC0000142, "a DLL failed to initialise"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "stack buffer overrun"},
}};

std::string_view exception_name(std::uint32_t code) noexcept {
    for (const ExceptionName &known : exception_names) {
        if (known.code == code)
            return known.name;
    }
    return {};
}

} // namespace

Ending Ending::from_windows_code(std::uint32_t code) noexcept {
    // NTSTATUS error codes (severity bits 11, system facility) are how an unhandled exception ends a process;
    // a program's own exit codes stay far below them, -1 (0xFFFFFFFF) included.
    const bool exception = (code & 0xFF000000U) == 0xC0000000U || !exception_name(code).empty();
    return Ending{exception ? Kind::exception : Kind::exited, static_cast<std::int32_t>(code)};
}

std::string Ending::describe() const {
    switch (kind) {
    case Kind::exited:
        return "exited with code " + std::to_string(code);
    case Kind::signal: {
        const std::string_view name = detail::signal_name(code);
        return "killed by signal " + std::to_string(code) +
               (name.empty() ? std::string() : " (" + std::string(name) + ")");
    }
    case Kind::exception: {
        std::array<char, 16> hex{};
        std::snprintf(hex.data(), hex.size(), "0x%08X", static_cast<unsigned>(code));
        const std::string_view name = exception_name(static_cast<std::uint32_t>(code));
        return "ended by exception " + std::string(hex.data()) +
               (name.empty() ? std::string() : " (" + std::string(name) + ")");
    }
    }
    return {};
}

namespace {
std::atomic<bool> refused{false};
} // namespace

bool detail::new_children_refused() noexcept {
    return refused.load();
}

void children::refuse_new() noexcept {
    refused.store(true);
}

std::string detail::describe_child(std::uint32_t id, const Command &command) {
    const std::size_t slash = command.program.find_last_of("/\\");
    std::string text = "pid " + std::to_string(id) + " (" +
                       (slash == std::string::npos ? command.program : command.program.substr(slash + 1));
    for (const std::string &argument : command.arguments) {
        text += ' ';
        text += argument;
    }
    return text + ")";
}

Child::Child(Child &&other) noexcept
    : process_(std::exchange(other.process_, Pipe::invalid_handle())),
      ending_(std::exchange(other.ending_, {})), own_group_(other.own_group_), in_(std::move(other.in_)),
      out_(std::move(other.out_)), err_(std::move(other.err_)) {}

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        release();
        process_ = std::exchange(other.process_, Pipe::invalid_handle());
        ending_ = std::exchange(other.ending_, {});
        own_group_ = other.own_group_;
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() {
    release();
}

} // namespace platform
