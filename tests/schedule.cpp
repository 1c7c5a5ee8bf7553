#include "tests/schedule.hpp"

#include <algorithm>
#include <stdexcept>

namespace relay_duel::schedule {

namespace {

// A seed's layout, from the lowest bits: 16 bits of jitter, the release and the gap as microseconds past
// the start of their spans (16 bits each), and a mark that tells a schedule's seed from any other number.
constexpr std::uint64_t mark = 0x5c4e;

std::uint64_t field(std::uint64_t seed, int shift) {
    return (seed >> shift) & 0xffff;
}

Micros clamp(Micros value, Micros low, Micros high) {
    return std::clamp(value, low, high);
}

} // namespace

std::uint64_t encode(const Moments &moments, std::uint16_t jitter) {
    if (moments.release < -release_span || moments.release > release_span || moments.gap < -gap_span ||
        moments.gap > gap_span) {
        throw std::invalid_argument("schedule moments out of range: " + describe(moments));
    }
    const auto release = static_cast<std::uint64_t>((moments.release + release_span).count());
    const auto gap = static_cast<std::uint64_t>((moments.gap + gap_span).count());
    return (mark << 48) | (gap << 32) | (release << 16) | jitter;
}

Moments decode(std::uint64_t seed) {
    const Moments moments{Micros{static_cast<std::int64_t>(field(seed, 16))} - release_span,
                          Micros{static_cast<std::int64_t>(field(seed, 32))} - gap_span};
    if (field(seed, 48) != mark || moments.release > release_span || moments.gap > gap_span)
        throw std::invalid_argument("schedule seed " + std::to_string(seed) + " holds no schedule");
    return moments;
}

std::string describe(const Moments &moments) {
    const auto signed_micros = [](Micros value) {
        return (value.count() >= 0 ? "+" : "") + std::to_string(value.count()) + "us";
    };
    return "release " + signed_micros(moments.release) + " after the hook check starts, gap " +
           signed_micros(moments.gap);
}

Explorer::Explorer(std::uint64_t seed, Micros narrowest) : random_(seed), narrowest_(narrowest) {}

std::uint64_t Explorer::next() {
    // The bracket, never narrower than `narrowest`, spread by a quarter of its width on either side.
    const Micros middle = (low_ + high_) / 2;
    const Micros half = std::max((high_ - low_) / 2, narrowest_ / 2);
    const Micros spread = half + half / 2;
    std::uniform_int_distribution<std::int64_t> release((middle - spread).count(), (middle + spread).count());
    std::uniform_int_distribution<std::int64_t> gap(-gap_span.count(), gap_span.count());
    std::uniform_int_distribution<std::uint32_t> jitter(0, 0xffff);
    const Moments moments{clamp(Micros{release(random_)}, -release_span, release_span), Micros{gap(random_)}};
    return encode(moments, static_cast<std::uint16_t>(jitter(random_)));
}

void Explorer::learn(std::uint64_t seed, Winner winner) {
    const Micros release = decode(seed).release;
    if (winner == Winner::stream) {
        stream_won_ = true;
        low_ = std::max(low_, release);
    } else if (winner == Winner::hook) {
        hook_won_ = true;
        high_ = std::min(high_, release);
    } else {
        return; // both or neither: a fault, not a side of the crossover
    }
    if (low_ > high_) {
        // Outcomes disagree (the race is noisy there): the crossover lies somewhere between them.
        std::swap(low_, high_);
    }
}

std::optional<Micros> Explorer::crossover() const {
    if (!stream_won_ || !hook_won_)
        return std::nullopt;
    return (low_ + high_) / 2;
}

bool met_race(const Moments &moments, Micros crossover, Micros near) {
    return moments.release >= crossover - near && moments.release <= crossover + near;
}

} // namespace relay_duel::schedule
