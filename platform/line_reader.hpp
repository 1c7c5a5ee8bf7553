#pragma once
// Buffered reading of a pipe, line by line.

#include "process.hpp"

#include <array>
#include <string>

namespace platform {

class LineReader {
  public:
    static constexpr std::size_t buffer_size = 8192;

    explicit LineReader(Pipe pipe) noexcept : pipe_(std::move(pipe)) {}

    // Replaces `line` with the raw bytes of the next line, up to and including its line break (0x0A), or up
    // to the end of the stream when no line break follows. A line may be longer than the buffer. Returns
    // false, with `line` empty, when the stream has ended before any byte. Throws std::system_error when a
    // read fails.
    bool read_line(std::string &line);

    // Replaces `part` with the next raw bytes of the current line, never more than buffer_size: up to and
    // including its line break when that is buffered, else all that is buffered, so a line of any length
    // passes in parts of bounded size. Returns false, with `part` empty, at the end of the stream. Throws
    // std::system_error when a read fails.
    bool read_part(std::string &part);

  private:
    Pipe pipe_;
    std::array<char, buffer_size> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace platform
