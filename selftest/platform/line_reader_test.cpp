/*
 * Checks how LineReader cuts a byte stream into lines, using a child process and real pipes
 * instead of an in-memory source. Each table row goes through lines_of, which feeds the child from
 * one thread, collects lines on the calling thread, and then checks the end-of-stream behaviour
 * and the exit code.
 */
#include "platform/line_reader.hpp"
#include "probe.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::string_literals;

// Every line that a LineReader yields for `stream`, which travels through a real pipe: a writer thread
// feeds the probe's input while the probe echoes it.
std::vector<std::string> lines_of(const std::string &stream) {
    platform::Command command = probe::command({"echo"});
    command.stdin_mode = platform::Stdio::pipe;
    platform::Child child = platform::Child::start(command);
    // Writing needs its own thread because pipes hold a limited amount: with a long stream, the
    // child could block on its output while this side blocked on its input. Closing the input
    // gives the echo its end of file, without which the read loop would not finish. Capturing
    // stream by reference is valid because the thread is joined before the function returns.
    std::thread writer([input = std::move(*child.stdin_pipe()), &stream]() mutable {
        input.write_all(stream);
        input.close();
    });
    platform::LineReader reader(child.take_stdout());
    std::vector<std::string> lines;
    std::string line;
    while (reader.read_line(line))
        lines.push_back(line);
    EXPECT_EQ(line, "") << "a failed read leaves the line empty";
    EXPECT_FALSE(reader.read_line(line)) << "the end of the stream stays the end";
    // The join must come before the thread object is destroyed, since destroying a joinable
    // std::thread terminates the program.
    writer.join();
    EXPECT_EQ(child.wait(), 0);
    return lines;
}

TEST(LineReader, SplitsAfterEachLineBreakAndKeepsTheBytesRaw) {
    constexpr std::size_t buffer = platform::LineReader::buffer_size;
    // Sizes derive from buffer_size so the edge cases follow it if it changes. With a size of 8,
    // this line has 41 letters plus its break, fills_buffer is exactly 8 bytes, and one_over is 9,
    // with the break at index 8.
    const std::string long_line = std::string(3 * buffer + 17, 'L') + "\n";
    const std::string fills_buffer = std::string(buffer - 1, 'F') + "\n";
    const std::string one_over = std::string(buffer, 'O') + "\n";
    struct Case {
        const char *name;
        std::string stream;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing", "", {}},
        {"one line", "abc\n", {"abc\n"}},
        {"no final line break", "abc\nxyz", {"abc\n", "xyz"}},
        {"empty lines", "\n\na\n\n", {"\n", "\n", "a\n", "\n"}},
        {"CR LF kept raw", "a\r\nb\n", {"a\r\n", "b\n"}},
        {"lone CR at the end", "a\rb\nc\r", {"a\rb\n", "c\r"}},
        {"NUL and ill-formed bytes", "a\0\xFF\n"s, {"a\0\xFF\n"s}},
        {"longer than the buffer", long_line + "after\n", {long_line, "after\n"}},
        {"long last line without break",
         "x\n" + std::string(2 * buffer + 5, 'T'),
         {"x\n", std::string(2 * buffer + 5, 'T')}},
        {"line break as the buffer's last byte", fills_buffer + "next\n", {fills_buffer, "next\n"}},
        {"line break one past the buffer", one_over + "next", {one_over, "next"}},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lines_of(row.stream), row.lines);
    }
}

} // namespace
