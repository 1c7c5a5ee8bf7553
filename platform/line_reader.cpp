#include "platform/line_reader.hpp"

#include <algorithm>

namespace platform {

bool LineReader::read_line(std::string &line) {
    line.clear();
    for (;;) {
        const char *first = buffer_.data() + begin_;
        const char *last = buffer_.data() + end_;
        const char *line_break = std::find(first, last, '\n');
        if (line_break != last) {
            line.append(first, line_break + 1);
            begin_ += static_cast<std::size_t>(line_break + 1 - first);
            return true;
        }
        // No line break in what is buffered: keep it and refill the whole buffer, so a line longer than
        // the buffer simply grows `line` over several reads.
        line.append(first, last);
        begin_ = 0;
        end_ = 0;
        const std::size_t count = pipe_.read(buffer_.data(), buffer_.size());
        if (count == 0)
            return !line.empty();
        end_ = count;
    }
}

} // namespace platform
