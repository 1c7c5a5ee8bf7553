/*
 * Splits a pipe's bytes into lines: read_part hands out buffered pieces and refills the buffer
 * only once it is used up, and read_line joins pieces until a line break.
 */
#include "platform/line_reader.hpp"

#include <algorithm>

namespace platform {

bool LineReader::read_line(std::string &line) {
    line.clear();
    std::string part;
    while (read_part(part)) {
        line += part;
        if (line.ends_with('\n'))
            return true;
    }
    // A last line without a break still counts; the next call then returns false.
    return !line.empty();
}

bool LineReader::read_part(std::string &part) {
    if (begin_ == end_) {
        begin_ = 0;
        end_ = pipe_.read(buffer_.data(), buffer_.size());
        if (end_ == 0) {
            part.clear();
            return false;
        }
    }
    const char *first = buffer_.data() + begin_;
    const char *last = buffer_.data() + end_;
    const char *line_break = std::find(first, last, '\n');
    const char *part_end = line_break == last ? last : line_break + 1;
    part.assign(first, part_end);
    begin_ += static_cast<std::size_t>(part_end - first);
    return true;
}

} // namespace platform
