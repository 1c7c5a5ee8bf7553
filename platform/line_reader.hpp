#pragma once
// Buffered reading of a pipe, line by line.

#include "process.hpp"

#include <string>
#include <vector>

namespace platform {

class LineReader {
  public:
    // Each read takes up to this much: a pipe read costs a round trip to the Wine server under Wine, so few
    // large reads keep up with a product that prints fast.
    static constexpr std::size_t buffer_size = 64 * 1024;

    // Throws std::bad_alloc when the buffer cannot be had.
    explicit LineReader(Pipe pipe) : pipe_(std::move(pipe)), buffer_(buffer_size) {}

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
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace platform
