#include "text/bounded.hpp"

#include "text/utf8.hpp"

#include <algorithm>

namespace text {

namespace {

bool is_continuation(char byte) noexcept {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// How many bytes a sequence that starts with `lead` takes; 1 for a byte that starts none.
std::size_t sequence_length(char lead) noexcept {
    const auto byte = static_cast<unsigned char>(lead);
    if (byte >= 0xC2 && byte <= 0xDF)
        return 2;
    if (byte >= 0xE0 && byte <= 0xEF)
        return 3;
    if (byte >= 0xF0 && byte <= 0xF4)
        return 4;
    return 1;
}

// The length of the character that `bytes` ends in the middle of: a lead byte in its last three bytes
// with fewer continuation bytes after it than it calls for. 0 when `bytes` ends between characters.
std::size_t unfinished_suffix(std::string_view bytes) noexcept {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        const char byte = bytes[bytes.size() - back];
        if (!is_continuation(byte))
            return sequence_length(byte) > back ? back : 0;
    }
    return 0;
}

// Counts the non-overlapping occurrences of `needle` in `haystack` into `count`; returns where the search
// would resume: right after the last occurrence, or 0.
std::size_t count_into(std::string_view haystack, std::string_view needle, std::uint64_t &count) noexcept {
    std::size_t resume = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, resume)) {
        ++count;
        resume = at + needle.size();
    }
    return resume;
}

} // namespace

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) noexcept {
    std::uint64_t count = 0;
    if (!needle.empty())
        count_into(haystack, needle, count);
    return static_cast<std::size_t>(count);
}

void BoundedText::append(std::string_view bytes) {
    if (!head_closed_) {
        const std::size_t to_head = std::min(bytes.size(), head_size_ - head_.size());
        head_.append(bytes.substr(0, to_head));
        bytes.remove_prefix(to_head);
        if (bytes.empty())
            return;
        head_closed_ = true;
    }
    if (bytes.size() >= 2 * tail_size_) {
        // Only the last bytes of a long piece can stay: the rest, and the tail kept so far, are cut.
        cut_ += tail_.size() + bytes.size() - tail_size_;
        tail_.assign(bytes.substr(bytes.size() - tail_size_));
        return;
    }
    tail_.append(bytes);
    if (tail_.size() > 2 * tail_size_) {
        const std::size_t excess = tail_.size() - tail_size_;
        tail_.erase(0, excess);
        cut_ += excess;
    }
}

void BoundedText::append(const BoundedText &other) {
    append(other.head_);
    skip(other.cut_);
    append(other.tail_);
}

void BoundedText::skip(std::uint64_t count) {
    if (count == 0)
        return;
    cut_ += tail_.size() + count;
    tail_.clear();
    head_closed_ = true;
}

void BoundedText::clear() noexcept {
    head_.clear();
    tail_.clear();
    cut_ = 0;
    head_closed_ = false;
}

std::string BoundedText::text() const {
    std::string_view head = head_;
    std::string_view tail = tail_;
    std::uint64_t cut = cut_;
    if (tail.size() > tail_size_) {
        cut += tail.size() - tail_size_;
        tail.remove_prefix(tail.size() - tail_size_);
    }
    if (cut == 0)
        return decode_lossy(std::string(head) + std::string(tail));
    // A cut through a character would leave a replacement character for each of its halves.
    const std::size_t unfinished = unfinished_suffix(head);
    head.remove_suffix(unfinished);
    std::size_t start = 0;
    while (start < tail.size() && start < 3 && is_continuation(tail[start]))
        ++start;
    tail.remove_prefix(start);
    return decode_lossy(head) + "[... " + std::to_string(cut + unfinished + start) + " bytes cut ...]" +
           decode_lossy(tail);
}

void OccurrenceCounter::feed(std::string_view bytes) {
    if (needle_.empty())
        return;
    carry_.append(bytes);
    const std::size_t resume = count_into(carry_, needle_, count_);
    // An occurrence not yet complete starts after the last one found, within the last needle size - 1 bytes.
    const std::size_t keep_from =
        std::max(resume, carry_.size() - std::min(carry_.size(), needle_.size() - 1));
    carry_.erase(0, keep_from);
}

bool Utf8Checker::feed(std::string_view bytes) {
    if (!valid_)
        return false;
    carry_.append(bytes);
    const std::size_t whole = carry_.size() - unfinished_suffix(carry_);
    valid_ = is_valid_utf8(std::string_view(carry_).substr(0, whole));
    carry_.erase(0, whole);
    return valid_;
}

bool Utf8Checker::finish() noexcept {
    const bool valid = valid_ && carry_.empty();
    carry_.clear();
    valid_ = true;
    return valid;
}

} // namespace text
