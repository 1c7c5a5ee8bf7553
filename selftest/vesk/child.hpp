#pragma once
// Runs vesk as a child process for the tests: posix_spawn with pipes, an environment of our choosing, and
// a reaper that never signals a pid it has already reaped.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vesk_test {

using Env = std::vector<std::pair<std::string, std::string>>;

// How a finished command ended and what it printed.
struct Outcome {
    int exit_code = -1; // -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs `program` with `arguments`, the current environment with `env` set over it, `input` on standard
// input (closed afterwards), and returns once it has exited, with both outputs read to their ends.
Outcome run(const std::string &program, const std::vector<std::string> &arguments, const Env &env,
            const std::string &input = {});

// A long-running child whose standard output is a pipe we read (or deliberately do not), standard input
// the null device, and standard error a file.
class Child {
  public:
    Child(const std::string &program, const std::vector<std::string> &arguments, const Env &env,
          const std::string &stderr_path);
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child(); // kills and reaps a child still running

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return out_; }
    // Closes our reading end of the child's standard output.
    void close_stdout();
    // Reads whatever the child has printed so far, waiting up to `timeout` for the first bytes.
    std::string read_available(std::chrono::milliseconds timeout);
    // Bytes waiting unread in the standard output pipe.
    int unread_bytes() const;
    void signal(int number);
    // The exit code (-1 for a signal) once it has exited, nullopt while it runs. Never blocks.
    std::optional<int> try_wait();
    // Waits up to `limit` for the exit.
    std::optional<int> wait_for(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

} // namespace vesk_test
