// The parts of the OS layer that every platform shares.

#include "vesk/os.hpp"
#include "base/path.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace vesk::os {

namespace {

// SplitMix64's finaliser: a bijection on 64-bit values, so distinct states give distinct outputs.
std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

std::string random_hex(std::size_t count) {
    return text::hex_bytes(random_bytes(count));
}

std::string unique_hex(std::size_t count) {
    // Seeded once from what tells this process and moment apart; each call steps the state by an odd
    // constant, which visits 2^64 states before one repeats.
    static std::atomic<std::uint64_t> state{
        mix(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(current_pid()) << 32) ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<std::uintptr_t>(&count))};
    const std::uint64_t value = mix(state.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL);
    std::string bytes(std::min<std::size_t>(count, sizeof value), '\0');
    std::memcpy(bytes.data(), &value, bytes.size());
    return text::hex_bytes(bytes);
}

namespace {
std::atomic<Termination *> taken_over{nullptr};
} // namespace

Termination &Termination::take_over() {
    static Termination termination;
    taken_over.store(&termination);
    return termination;
}

Termination *Termination::current() noexcept {
    return taken_over.load();
}

std::optional<FileLock> FileLock::acquire_within(const std::filesystem::path &path,
                                                 std::chrono::milliseconds limit) {
    // Polled rather than waited for in the system, which has no bounded wait for a lock on every platform.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (std::optional<FileLock> lock = try_acquire(path))
            return lock;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::filesystem::path temporary_sibling(const std::filesystem::path &path) {
    return path.parent_path() /
           base::path_from_utf8("." + base::utf8_of(path.filename()) + "." + std::to_string(current_pid()) +
                                "." + unique_hex(6) + ".tmp");
}

bool is_temporary_name(std::string_view name) {
    // ".NAME.PID.UNIQUE.tmp": at least three dots after the leading one, and a name before them.
    // The leading dot and the ".tmp" must not overlap (".tmp" alone is no such name).
    if (name.size() < 5 || !name.starts_with('.') || !name.ends_with(".tmp"))
        return false;
    name.remove_prefix(1);
    name.remove_suffix(4);
    const std::size_t unique_dot = name.rfind('.');
    if (unique_dot == std::string_view::npos || unique_dot == 0)
        return false;
    const std::size_t pid_dot = name.rfind('.', unique_dot - 1);
    return pid_dot != std::string_view::npos && pid_dot > 0 && pid_dot + 1 < unique_dot &&
           unique_dot + 1 < name.size();
}

void write_file_atomically(const std::filesystem::path &path, std::string_view data, bool durable) {
    HeldFile file(temporary_sibling(path));
    file.write(data, durable);
    file.move_to(path, true);
    if (durable)
        sync_folder(path.parent_path());
}

} // namespace vesk::os
