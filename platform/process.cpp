// The logic of process.hpp that every platform shares: planning the child's standard streams, the record's
// life (moving, releasing, the guards of every request), forced ends, the children's registry, and describing
// how a child ended. The backends (process_posix.cpp, process_win32.cpp) supply the OS primitives.

#include "platform/process.hpp"
#include "platform/process_backend.hpp"

#include "base/error.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <system_error>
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

Ending Ending::by_force() noexcept {
    return Ending{Kind::killed, detail::forced_end().exit_code()};
}

std::string Ending::describe() const {
    switch (kind) {
    case Kind::exited:
        return "exited with code " + std::to_string(code);
    case Kind::killed:
        return "killed by force";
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

detail::Registry &detail::registry() {
    static Registry instance;
    return instance;
}

detail::Tracked &detail::tracked_locked(Registry &children, std::uint32_t id) {
    const auto found = children.tracked.find(id);
    if (found == children.tracked.end())
        base::throw_error(std::make_error_code(std::errc::no_child_process),
                          "child " + std::to_string(id) + " is not ours");
    return found->second;
}

Child Child::start(const Command &command) {
    Child child;
    // Our copies of the child's ends live only until the start: once the child holds its own, ours must be
    // closed or the parent never sees the end of the child's output.
    std::array<Pipe, 3> child_ends;
    const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
    const std::array<const std::string *, 3> files{&command.stdin_file, &command.stdout_file,
                                                   &command.stderr_file};
    const std::array<Pipe *, 3> parent_ends{&child.in_, &child.out_, &child.err_};
    for (std::size_t index = 0; index < 3; ++index) {
        const bool child_reads = index == 0;
        switch (modes[index]) {
        case Stdio::inherit:
            child_ends[index] = detail::inherited_stream(static_cast<int>(index));
            break;
        case Stdio::null:
            child_ends[index] = detail::open_null_device(child_reads);
            break;
        case Stdio::file:
            child_ends[index] = detail::open_stream_file(*files[index], child_reads);
            break;
        case Stdio::pipe: {
            detail::PipePair pipe = detail::make_pipe();
            *parent_ends[index] = std::move(child_reads ? pipe.write_end : pipe.read_end);
            child_ends[index] = std::move(child_reads ? pipe.read_end : pipe.write_end);
            break;
        }
        }
    }

    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    // Under the lock, in the same hold as the start, so that no start slips past children::end_running().
    if (detail::new_children_refused()) {
        base::throw_error(std::make_error_code(std::errc::operation_canceled),
                          "cannot start " + command.program + ": the program is ending");
    }
    detail::Spawned spawned = detail::spawn(command, child_ends);
    child.process_ = UniqueProcess(spawned.process);
    child.own_group_ = command.own_process_group;
    spawned.tracked.description = detail::describe_child(spawned.id, command);
    children.tracked.insert_or_assign(spawned.id, std::move(spawned.tracked));
    return child;
}

void ProcessTraits::close(NativeHandle process) noexcept {
    const std::uint32_t id = detail::process_id(process);
    detail::Registry &children = detail::registry();
    {
        const std::lock_guard lock(children.mutex);
        if (const auto found = children.tracked.find(id); found != children.tracked.end()) {
            bool ended = true; // one that cannot be asked any more is not ours to end
            try {
                ended = detail::has_ended_locked(id, found->second);
            } catch (const std::exception &) {
            }
            if (ended)
                children.tracked.erase(found);
            else
                found->second.record_alive = false;
        }
    }
    detail::close_process(process);
}

Child::Child(Child &&other) noexcept
    : process_(std::move(other.process_)), ending_(std::exchange(other.ending_, {})),
      own_group_(other.own_group_), in_(std::move(other.in_)), out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        // Our pipes close before our process is released, as in the destructor.
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        process_ = std::move(other.process_);
        ending_ = std::exchange(other.ending_, {});
        own_group_ = other.own_group_;
    }
    return *this;
}

Child::~Child() = default;

bool Child::ended() const {
    if (ending_)
        return true;
    if (!process_.valid())
        base::throw_error(std::make_error_code(std::errc::no_child_process),
                          "this child record holds no process");
    return false;
}

std::uint32_t Child::id() const noexcept {
    return process_.valid() ? detail::process_id(process_.get()) : 0;
}

Output Child::wait_with_output() {
    in_.close();
    Output output;
    detail::drain_together(out_, output.out, err_, output.err);
    output.exit_code = wait();
    output.ending = *ending_;
    return output;
}

std::optional<ExitCode> Child::wait_for(std::chrono::milliseconds limit) {
    if (!ended()) {
        const std::optional<Ending> reported = detail::await_end(process_.get(), limit);
        if (!reported)
            return std::nullopt;
        // A forced end reads the same on every platform, unless the child had ended by itself first.
        bool forced = false;
        {
            detail::Registry &children = detail::registry();
            const std::lock_guard lock(children.mutex);
            const auto found = children.tracked.find(id());
            forced = found != children.tracked.end() && found->second.forced;
        }
        ending_ = forced && *reported == detail::forced_end() ? Ending::by_force() : *reported;
    }
    return ending_->exit_code();
}

std::optional<ExitCode> Child::try_wait() {
    return wait_for(std::chrono::milliseconds(0));
}

ExitCode Child::wait() {
    return *wait_for(detail::no_limit);
}

namespace {

// With the registry's lock held: lets child `id` go if a Hold keeps it still, before anything asks it to
// end: a stopped POSIX process leaves SIGTERM and SIGINT pending until it runs again.
void let_go_if_held_locked(std::uint32_t id, detail::Tracked &tracked) {
    if (!tracked.held)
        return;
    tracked.held = false;
    detail::let_go_locked(id, tracked);
}

} // namespace

namespace {

// Under the registry's lock: `request` on the record of child `id`, once a Hold no longer keeps it still.
template <typename Request> void request_after_let_go(std::uint32_t id, Request &&request) {
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    detail::Tracked &tracked = detail::tracked_locked(children, id);
    let_go_if_held_locked(id, tracked);
    request(tracked);
}

} // namespace

void Child::kill() {
    if (ended())
        return;
    request_after_let_go(id(), [this](detail::Tracked &tracked) {
        if (detail::force_end_locked(id(), tracked))
            tracked.forced = true;
    });
}

void Child::terminate() {
    if (ended())
        return;
    request_after_let_go(id(), [this](detail::Tracked &tracked) {
        detail::ask_to_stop_locked(id(), tracked, own_group_, detail::StopRequest::terminate);
    });
}

void Child::interrupt() {
    if (ended())
        return;
    request_after_let_go(id(), [this](detail::Tracked &tracked) {
        detail::ask_to_stop_locked(id(), tracked, own_group_, detail::StopRequest::interrupt);
    });
}

Hold Child::hold() {
    if (!process_.valid())
        return Hold();
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    detail::Tracked &tracked = detail::tracked_locked(children, id());
    if (tracked.held)
        throw std::logic_error("child " + std::to_string(id()) + " is held already");
    tracked.held_processes = 1; // the backend says so when it reached more
    if (!detail::hold_locked(id(), tracked))
        return Hold();
    tracked.held = true;
    return Hold(id(), tracked.held_processes);
}

void Child::keep_on_processor(unsigned processor) {
    if (!process_.valid())
        return;
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    detail::keep_on_processor_locked(id(), detail::tracked_locked(children, id()), processor);
}

bool Child::any_running() {
    if (!process_.valid())
        return false;
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    return detail::runs_locked(id(), detail::tracked_locked(children, id()));
}

std::vector<unsigned> Child::processors() {
    if (ended())
        return {};
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    return detail::processors_locked(id(), detail::tracked_locked(children, id()));
}

Hold &Hold::operator=(Hold &&other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
        processes_ = std::exchange(other.processes_, 0);
    }
    return *this;
}

bool Hold::held() const {
    if (id_ == 0)
        return false;
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    const auto found = children.tracked.find(id_);
    return found != children.tracked.end() && found->second.held;
}

void Hold::release() noexcept {
    if (id_ == 0)
        return;
    // By process id through the registry, which knows whether the child is still held: one that was let
    // go, ended and reaped, whose id may belong to another process by now, is left alone.
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    if (const auto found = children.tracked.find(std::exchange(id_, 0)); found != children.tracked.end()) {
        try {
            let_go_if_held_locked(found->first, found->second);
        } catch (const std::exception &) {
            // Only a child that cannot be asked any more refuses to run again: it has ended.
        }
    }
}

std::vector<std::string> children::end_running() noexcept {
    std::vector<std::string> ended;
    detail::Registry &children = detail::registry();
    const std::lock_guard lock(children.mutex);
    for (auto entry = children.tracked.begin(); entry != children.tracked.end();) {
        const std::uint32_t id = entry->first;
        detail::Tracked &tracked = entry->second;
        try {
            let_go_if_held_locked(id, tracked);
            if (!detail::has_ended_locked(id, tracked)) {
                tracked.forced = detail::force_end_locked(id, tracked) || tracked.forced;
                detail::await_end_locked(id, tracked);
                ended.push_back(tracked.description);
            }
        } catch (const std::exception &) {
            // Not ours to end or reap any more: nothing is left to end.
            tracked.forced = true;
            tracked.ending = detail::forced_end();
        }
        entry = tracked.record_alive ? std::next(entry) : children.tracked.erase(entry);
    }
    try {
        std::vector<std::string> descendants = detail::end_untracked_descendants_locked();
        ended.insert(ended.end(), std::make_move_iterator(descendants.begin()),
                     std::make_move_iterator(descendants.end()));
    } catch (const std::exception &) {
        // What could not be found cannot be named; the watchdog or the job still ends it with this process.
    }
    return ended;
}

} // namespace platform
