// Costs of the platform layer and the text utilities, each beside its floor: a raw posix_spawn + waitpid
// of the same child, and a memcpy of the same bytes.

#include "platform/process.hpp"
#include "text/utf8.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char *trivial_child = "/bin/true";

// Argument 0 sends the child's output to null, argument 1 through pipes, so the gap between the
// two rows is the cost of setting up and draining the pipes.
void child_spawn_and_wait(benchmark::State &state) {
    platform::Command command;
    command.program = trivial_child;
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = state.range(0) != 0 ? platform::Stdio::pipe : platform::Stdio::null;
    command.stderr_mode = command.stdout_mode;
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::Child::start(command).wait_with_output());
    }
}
// Real time, because the work happens in the child and the wait, which this process's CPU time
// does not show.
BENCHMARK(child_spawn_and_wait)->ArgName("pipes")->Arg(0)->Arg(1)->UseRealTime();

void raw_posix_spawn_and_waitpid(benchmark::State &state) {
    char *argv[] = {const_cast<char *>(trivial_child), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        // posix_spawn returns the error number itself instead of setting errno.
        if (const int error = posix_spawn(&pid, trivial_child, nullptr, nullptr, argv, environ); error != 0) {
            state.SkipWithError(std::system_category().message(error).c_str());
            break;
        }
        int status = 0;
        // Reaping inside the loop is part of the measured cost and keeps finished children from
        // piling up as zombies.
        benchmark::DoNotOptimize(waitpid(pid, &status, 0));
    }
}
BENCHMARK(raw_posix_spawn_and_waitpid)->UseRealTime();

// 1 MiB of text as logs look: mostly ASCII words and line breaks, with accented letters, CJK, emoji, a
// tab and a quote here and there.
const std::string &mixed_text() {
    // Built on the first call and then shared, so the text benchmarks and the memcpy floor work on
    // the same bytes.
    static const std::string text = [] {
        const std::string piece =
            "The listener printed RACE_TOKEN_body_4242_17 at 12:00:01\tok \"quoted\"\n"
            "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 done\n";
        std::string out;
        // Whole pieces are added until the size reaches 1 MiB, so the text may run past it by less
        // than one piece and no character is cut.
        while (out.size() < (1u << 20))
            out += piece;
        return out;
    }();
    return text;
}

void memcpy_floor(benchmark::State &state) {
    const std::string &input = mixed_text();
    std::string output(input.size(), '\0');
    for (auto _ : state) {
        std::memcpy(output.data(), input.data(), input.size());
        // Together with ClobberMemory this makes the copied bytes count as used, so the compiler
        // cannot drop the memcpy.
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Iterations times input size lets the library report bytes per second, comparable across the
    // three text benchmarks.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(memcpy_floor);

void decode_lossy(benchmark::State &state) {
    const std::string &input = mixed_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(text::decode_lossy(input));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(decode_lossy);

void quoted(benchmark::State &state) {
    const std::string &input = mixed_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(text::quoted(input));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(quoted);

} // namespace

BENCHMARK_MAIN();
