#pragma once
// Text that arrives in pieces and may be endless: its first and last bytes kept within a fixed size, the
// occurrences of a needle counted, its UTF-8 checked, each in memory that does not grow with the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// The first `head_size` and the last `tail_size` bytes of everything appended, and how many were cut
// between them.
class BoundedText {
  public:
    BoundedText(std::size_t head_size, std::size_t tail_size) noexcept
        : head_size_(head_size), tail_size_(tail_size) {}

    void append(std::string_view bytes);
    // Appends what `other` kept, with its own cut: the bytes that it cut count as cut here too.
    void append(const BoundedText &other);
    void clear() noexcept;

    // Every byte appended so far, kept or cut.
    std::uint64_t size() const noexcept { return head_.size() + cut_ + tail_.size(); }
    bool empty() const noexcept { return size() == 0; }

    // The kept bytes with ill-formed UTF-8 replaced and, where bytes were cut, "[... N bytes cut ...]"
    // between head and tail. A cut never splits a character: the bytes of one that the cut would split are
    // counted as cut.
    std::string text() const;

  private:
    // `count` bytes that were never seen here went by: what follows cannot join the kept tail.
    void skip(std::uint64_t count);

    std::size_t head_size_;
    std::size_t tail_size_;
    std::string head_;
    std::string tail_; // up to twice tail_size_, trimmed in one go
    std::uint64_t cut_ = 0;
    bool head_closed_ = false; // once anything was cut, the head no longer grows
};

// The number of non-overlapping occurrences of `needle` in a text fed piece by piece, exactly as
// count_occurrences would find them in the whole text: searched from the left, resumed after each
// occurrence. An empty needle occurs nowhere.
class OccurrenceCounter {
  public:
    explicit OccurrenceCounter(std::string needle) : needle_(std::move(needle)) {}

    void feed(std::string_view bytes);
    std::uint64_t count() const noexcept { return count_; }

  private:
    std::string needle_;
    std::string carry_; // the end of what was fed, where an occurrence may have begun
    std::uint64_t count_ = 0;
};

// Whether a text fed piece by piece is well-formed UTF-8, as is_valid_utf8 would find the whole of it.
class Utf8Checker {
  public:
    // False as soon as what was fed cannot be the start of well-formed UTF-8.
    bool feed(std::string_view bytes);
    // True when everything fed since the last finish() is well-formed UTF-8, no character left unfinished;
    // starts afresh.
    bool finish() noexcept;

  private:
    std::string carry_; // an unfinished character at the end of what was fed, at most 3 bytes
    bool valid_ = true;
};

} // namespace text
