#include "tests/schedule.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace relay_duel::schedule {

namespace {

// A seed's layout, from the lowest bits: 10 bits of jitter, the bit of a closing reader, the bit of a free
// listener, the gap (16 bits) and the release (20 bits) as microseconds past the start of their spans, and
// 16 bits of a mark that tells a schedule's seed from any other number. Seeds with the earlier mark had
// 11 bits of jitter and no closing reader.
constexpr std::uint64_t mark = 0x5c4f;
constexpr std::uint64_t mark_without_moves = 0x5c4e;
// A seed with a pause: its 12 low bits (jitter, closing reader, free listener) hold the pause in steps. The
// mark says what meets the pause: a stop, the hook check, or both.
constexpr std::uint64_t mark_with_pause = 0x5c50;
constexpr std::uint64_t mark_with_hook_check_in_pause = 0x5c51;
constexpr std::uint64_t mark_with_stop_and_hook_check_in_pause = 0x5c52;
constexpr std::array<std::pair<PauseMeets, std::uint64_t>, 3> pause_marks = {{
    {PauseMeets::stop, mark_with_pause},
    {PauseMeets::hook_check, mark_with_hook_check_in_pause},
    {PauseMeets::stop_and_hook_check, mark_with_stop_and_hook_check_in_pause},
}};
constexpr int close_reader_shift = 10;
constexpr int free_shift = 11;
constexpr int gap_shift = 12;
constexpr int release_shift = 28;
constexpr int mark_shift = 48;
static_assert(2 * gap_span.count() < (1 << (release_shift - gap_shift)));
static_assert(2 * release_span.count() < (1 << (mark_shift - release_shift)));

std::uint64_t field(std::uint64_t seed, int shift, int next_shift) {
    return (seed >> shift) & ((std::uint64_t{1} << (next_shift - shift)) - 1);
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
    if (moments.free && moments.close_reader)
        throw std::invalid_argument("schedule moments with a free listener cannot close its reader");
    if (!moments.pause && moments.pause_meets != PauseMeets::stop)
        throw std::invalid_argument("schedule moments without a pause cannot run the hook check in one");
    if (moments.pause) {
        if (moments.free || moments.close_reader || *moments.pause < Micros{0} ||
            *moments.pause > pause_span || moments.pause->count() % pause_step.count() != 0) {
            throw std::invalid_argument("schedule moments with a pause out of range: " + describe(moments));
        }
        const auto release = static_cast<std::uint64_t>((moments.release + release_span).count());
        const auto gap = static_cast<std::uint64_t>((moments.gap + gap_span).count());
        const std::uint64_t pause_mark =
            std::ranges::find(pause_marks, moments.pause_meets, &std::pair<PauseMeets, std::uint64_t>::first)
                ->second;
        return (pause_mark << mark_shift) | (release << release_shift) | (gap << gap_shift) |
               static_cast<std::uint64_t>(*moments.pause / pause_step);
    }
    const auto release = static_cast<std::uint64_t>((moments.release + release_span).count());
    const auto gap = static_cast<std::uint64_t>((moments.gap + gap_span).count());
    return (mark << mark_shift) | (release << release_shift) | (gap << gap_shift) |
           (std::uint64_t{moments.free ? 1U : 0U} << free_shift) |
           (std::uint64_t{moments.close_reader ? 1U : 0U} << close_reader_shift) | (jitter & 0x3ffU);
}

Moments decode(std::uint64_t seed) {
    const std::uint64_t seed_mark = field(seed, mark_shift, 64);
    const auto pause_mark =
        std::ranges::find(pause_marks, seed_mark, &std::pair<PauseMeets, std::uint64_t>::second);
    if (pause_mark != pause_marks.end()) {
        const Moments paused{
            Micros{static_cast<std::int64_t>(field(seed, release_shift, mark_shift))} - release_span,
            Micros{static_cast<std::int64_t>(field(seed, gap_shift, release_shift))} - gap_span,
            false,
            false,
            pause_step * static_cast<std::int64_t>(field(seed, 0, gap_shift)),
            pause_mark->first};
        if (paused.release > release_span || paused.gap > gap_span)
            throw std::invalid_argument("schedule seed " + std::to_string(seed) + " holds no schedule");
        return paused;
    }
    const Moments moments{Micros{static_cast<std::int64_t>(field(seed, release_shift, mark_shift))} -
                              release_span,
                          Micros{static_cast<std::int64_t>(field(seed, gap_shift, release_shift))} - gap_span,
                          field(seed, free_shift, gap_shift) == 1,
                          seed_mark == mark && field(seed, close_reader_shift, free_shift) == 1};
    if ((seed_mark != mark && seed_mark != mark_without_moves) || moments.release > release_span ||
        moments.gap > gap_span || (moments.free && moments.close_reader)) {
        throw std::invalid_argument("schedule seed " + std::to_string(seed) + " holds no schedule");
    }
    return moments;
}

namespace {

std::string pause_text(PauseMeets meets) {
    if (meets == PauseMeets::stop)
        return "a stop is asked for";
    if (meets == PauseMeets::hook_check)
        return "the hook check runs";
    return "a stop is asked for and the hook check runs";
}

} // namespace

std::string describe(const Moments &moments) {
    const auto signed_micros = [](Micros value) {
        return (value.count() >= 0 ? "+" : "") + std::to_string(value.count()) + "us";
    };
    const std::string gap = "gap " + signed_micros(moments.gap);
    if (moments.free) {
        return "listener never held, " + gap;
    }
    return "release " + signed_micros(moments.release) + " after the hook check starts, " + gap +
           (moments.close_reader ? ", its reader closed first" : "") +
           (moments.pause ? ", held again " + signed_micros(*moments.pause) + " after its release while " +
                                pause_text(moments.pause_meets)
                          : "");
}

Explorer::Explorer(std::uint64_t seed, Micros narrowest) : random_(seed), narrowest_(narrowest) {}

std::uint64_t Explorer::next() {
    // Bisecting: the bracket, never narrower than `narrowest`, spread by a quarter of its width on either
    // side. Galloping: up to a step past the end it seeks beyond.
    const Micros middle = (low_ + high_) / 2;
    const Micros half = std::max((high_ - low_) / 2, narrowest_ / 2);
    const Micros spread = half + half / 2;
    Micros from = middle - spread;
    Micros to = middle + spread;
    if (gallop_ > 0) {
        from = low_ + step_ / 2;
        to = low_ + step_;
    } else if (gallop_ < 0) {
        from = high_ - step_;
        to = high_ - step_ / 2;
    }
    std::uniform_int_distribution<std::int64_t> release(from.count(), to.count());
    std::uniform_int_distribution<std::int64_t> gap_before(-gap_span.count(), -1);
    std::uniform_int_distribution<std::int64_t> gap_after(0, gap_span.count());
    std::bernoulli_distribution during_send(0.125);
    std::uniform_int_distribution<std::uint32_t> jitter(0, 0xffff);
    // Each turn of sixteen has its move, rather than runs drawn with a chance, so that a round's share of
    // each move does not vary: six seek the crossover, one more starts the hook check during the send (it
    // steers nothing, see learn()), one leaves the listener free (an eighth of those start the hook check
    // during the send too), two close the reader, and six pause, with a stop and the hook check.
    enum class Move { seek, seek_during_send, free_listener, close_reader, pause };
    using M = Move;
    static constexpr std::array<Move, 16> moves = {
        M::seek, M::pause, M::free_listener,    M::close_reader, M::pause, //
        M::seek, M::pause, M::seek_during_send, M::seek,         M::pause, //
        M::seek, M::pause, M::close_reader,     M::seek,         M::pause, //
        M::seek};
    const Move move = moves[drawn_++ % moves.size()];
    Micros drawn_release = clamp(Micros{release(random_)}, -release_span, release_span);
    // Only the turn during the send and an eighth of the free ones start the hook check while the send
    // runs; a pause never does, since a stop before the send's end may make a sound product refuse it.
    Micros drawn_gap{gap_after(random_)};
    if (move == M::seek_during_send || (move == M::free_listener && during_send(random_)))
        drawn_gap = Micros{gap_before(random_)};
    const bool free = move == M::free_listener;
    const bool close_reader = move == M::close_reader;
    const bool pauses = move == M::pause;
    if (close_reader || pauses) {
        // Where the stream won: up to 2 ms before the latest such release.
        std::uniform_int_distribution<std::int64_t> early(low_.count() - 2'000, low_.count());
        drawn_release = clamp(Micros{early(random_)}, -release_span, release_span);
    }
    const std::optional<Micros> pause = pauses ? std::optional(next_pause()) : std::nullopt;
    const PauseMeets meets = pauses ? PauseMeets::stop_and_hook_check : PauseMeets::stop;
    const Moments moments{drawn_release, drawn_gap, free, close_reader, pause, meets};
    return encode(moments, static_cast<std::uint16_t>(jitter(random_)));
}

Explorer::PauseBracket Explorer::pause_bracket() const {
    Micros latest_hook{-1};
    Micros earliest_stream = pause_span + Micros{1};
    for (const auto &[pause, streamed] : pauses_seen_) {
        if (streamed)
            earliest_stream = std::min(earliest_stream, pause);
        else
            latest_hook = std::max(latest_hook, pause);
    }
    if (earliest_stream > pause_span || latest_hook < Micros{0}) // one side has never won
        return {std::max(latest_hook, Micros{0}), std::min(earliest_stream, pause_span), Micros{0}};
    // Both have: the crossover lies where the fewest outcomes disagree with it (a hook check's win after
    // it, the stream's before it), so that one outcome that noise misplaced moves nothing. It lies between
    // an outcome and the next, in pause order; the bracket is the widest run of such places.
    std::vector<std::pair<Micros, bool>> sorted = pauses_seen_;
    std::ranges::sort(sorted);
    // Disagreeing outcomes for a crossover just before sorted[i] (i == size: after all of them).
    std::size_t disagreeing = static_cast<std::size_t>(
        std::ranges::count_if(sorted, [](const auto &outcome) { return !outcome.second; }));
    std::size_t fewest = disagreeing;
    std::size_t first_best = 0;
    std::size_t last_best = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        disagreeing += sorted[i].second ? 1U : 0U;
        disagreeing -= sorted[i].second ? 0U : 1U;
        if (disagreeing < fewest) {
            fewest = disagreeing;
            first_best = last_best = i + 1;
        } else if (disagreeing == fewest && last_best == i) {
            last_best = i + 1;
        }
    }
    const Micros low = first_best == 0 ? Micros{0} : sorted[first_best - 1].first;
    const Micros high = last_best == sorted.size() ? pause_span : sorted[last_best].first;
    // Where the sides overlap, noise moves the crossover from run to run by as much.
    return {low, std::max(low, high), std::max(Micros{0}, latest_hook - earliest_stream)};
}

Micros Explorer::next_pause() {
    const PauseBracket bracket = pause_bracket();
    const Micros floor = std::max(bracket.low, narrowest_);
    Micros drawn{0};
    if (bracket.high > 4 * floor) {
        // A bracket wider than four times its low end is halved in proportion (the crossover lies tens of
        // microseconds past the release on one machine and milliseconds on another): the draw lies within
        // a factor of 1.4 of the bracket's geometric middle.
        const double middle =
            std::sqrt(static_cast<double>(floor.count()) * static_cast<double>(bracket.high.count()));
        std::uniform_real_distribution<double> factor(std::log(0.7), std::log(1.4));
        drawn = Micros{static_cast<std::int64_t>(middle * std::exp(factor(random_)))};
    } else {
        // Over the bracket, from a quarter of its reach before its low end: past that end the listener has
        // looked for a stop request and has yet to deliver, and the draws before it see a crossover that
        // moves earlier. The reach is the bracket, or as far as noise moves the crossover, and at least
        // twice `narrowest` or a sixteenth of the low end, where a product's steps from its look to its
        // print may lie (they take longer where the crossover lies later).
        const Micros reach = std::max(
            {bracket.high - bracket.low, bracket.overlap, 2 * std::max(narrowest_, bracket.low / 32)});
        std::uniform_int_distribution<std::int64_t> past_low((bracket.low - reach / 4).count(),
                                                             (bracket.low + reach).count());
        drawn = Micros{past_low(random_)};
    }
    return clamp(drawn / pause_step.count() * pause_step.count(), Micros{0}, pause_span);
}

void Explorer::learn_pause(PauseMeets meets, Micros pause, Winner winner) {
    // Both delivered while the hook check ran in the pause: the listener had claimed the message before it,
    // and the pause lies where it is sought. Else both or neither is a fault, not a side of the crossover.
    const bool claimed_first = hook_check_meets(meets) && winner == Winner::both;
    if (winner != Winner::stream && winner != Winner::hook && winner != Winner::last_hook && !claimed_first)
        return;
    // The stream delivered: the pause came after the listener's claim; or, met by a stop alone, only after
    // its look for a stop request, which tells nothing of the claim. Only the latest outcomes count, so that
    // a crossover that moves (a machine that gets slower) is followed.
    const bool streamed = winner == Winner::stream || claimed_first;
    if (!hook_check_meets(meets) && streamed)
        return;
    pauses_seen_.emplace_back(pause, streamed);
    if (pauses_seen_.size() > pause_memory)
        pauses_seen_.erase(pauses_seen_.begin());
}

void Explorer::learn(std::uint64_t seed, Winner winner, std::string_view could_not_meet) {
    const Moments moments = decode(seed);
    const Micros release = moments.release;
    releases_.push_back(release);
    winners_.push_back(winner);
    free_.push_back(moments.free);
    reader_closed_.push_back(moments.close_reader);
    paused_.push_back(moments.pause.has_value());
    stop_in_pause_.push_back(moments.pause && stop_meets(moments.pause_meets));
    hook_check_in_pause_.push_back(moments.pause && hook_check_meets(moments.pause_meets));
    unmet_.emplace_back(could_not_meet);
    if (moments.pause && could_not_meet.empty()) {
        learn_pause(moments.pause_meets, *moments.pause, winner);
        return;
    }
    if (moments.gap < Micros{0} || moments.free || moments.close_reader || moments.pause ||
        !could_not_meet.empty()) {
        return;
    }
    const Micros width = std::max(high_ - low_, narrowest_);
    // Past the far end: the crossover has moved that way, or noise misplaced the bracket. The far end is
    // unknown again until the other side wins; the gallop's step starts at the bracket's width and doubles
    // with each outcome that agrees.
    if (winner == Winner::stream) {
        if (gallop_ > 0) {
            step_ = std::min(2 * step_, 2 * release_span);
        } else if (release >= high_) {
            gallop_ = +1;
            step_ = width;
            high_ = release_span;
        } else {
            gallop_ = 0; // a gallop earlier has found the stream's side
        }
        low_ = std::max(low_, release);
        stream_won_ = true;
    } else if (winner == Winner::hook) {
        if (gallop_ < 0) {
            step_ = std::min(2 * step_, 2 * release_span);
        } else if (release <= low_) {
            gallop_ = -1;
            step_ = width;
            low_ = -release_span;
        } else {
            gallop_ = 0;
        }
        high_ = std::min(high_, release);
        hook_won_ = true;
    }
    // Both or neither: a fault, not a side of the crossover; the bracket stays.
    if (low_ > high_) {
        std::swap(low_, high_);
    }
}

namespace {

// Whether the search for the crossover ran to the span's edge: a crossover found within `near` of it lies
// where runs were let go only because the span ends there, not where the outcome flips.
bool at_edge(Micros crossover, Micros near) {
    return crossover <= -release_span + near || crossover >= release_span - near;
}

} // namespace

std::size_t Explorer::met(Micros near) const {
    std::optional<Micros> found = crossover();
    if (found && at_edge(*found, near))
        found.reset();
    std::size_t count = 0;
    for (std::size_t i = 0; i < releases_.size(); ++i) {
        const bool faulty = winners_[i] == Winner::both || winners_[i] == Winner::neither;
        const bool close = found && !free_[i] && !reader_closed_[i] && !paused_[i] &&
                           met_race(Moments{releases_[i], Micros{0}}, *found, near);
        count += unmet_[i].empty() && (faulty || close) ? 1U : 0U;
    }
    return count;
}

std::size_t Explorer::could_not_meet() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(unmet_, [](const std::string &why) { return !why.empty(); }));
}

namespace {

// " REASON (N), REASON (N)": each reason why runs could not meet the race once, with its count, in the order
// first seen.
std::string reasons_text(const std::vector<std::string> &unmet) {
    std::vector<std::pair<std::string_view, std::size_t>> reasons;
    for (const std::string &why : unmet) {
        if (why.empty())
            continue;
        const auto known = std::ranges::find(reasons, std::string_view(why),
                                             &std::pair<std::string_view, std::size_t>::first);
        if (known == reasons.end())
            reasons.emplace_back(why, 1);
        else
            ++known->second;
    }
    std::string text;
    for (const auto &[why, count] : reasons)
        text += (text.empty() ? " " : ", ") + std::string(why) + " (" + std::to_string(count) + ")";
    return text;
}

} // namespace

std::string Explorer::summary(Micros near) const {
    std::size_t by[5] = {};
    for (const Winner winner : winners_) {
        ++by[static_cast<int>(winner)];
    }
    const std::size_t unmet = could_not_meet();
    // The closing reader, the pause and the last hook check are named once some run has them.
    const auto closed = static_cast<std::size_t>(std::ranges::count(reader_closed_, true));
    const auto hook_paused = static_cast<std::size_t>(std::ranges::count(hook_check_in_pause_, true));
    const auto stop_paused = static_cast<std::size_t>(std::ranges::count(stop_in_pause_, true));
    const std::string delivered =
        (closed > 0 ? "; the reader closed in " + std::to_string(closed) + " run(s)" : std::string()) +
        (stop_paused > 0
             ? "; a stop was asked for during a pause in " + std::to_string(stop_paused) + " run(s)"
             : std::string()) +
        (hook_paused > 0 ? "; the hook check ran during a pause in " + std::to_string(hook_paused) + " run(s)"
                         : std::string()) +
        "; delivered by the stream " + std::to_string(by[0]) + ", by the hook check " +
        std::to_string(by[1]) + ", by both " + std::to_string(by[2]) + ", by neither " +
        std::to_string(by[3]) +
        (by[4] > 0 ? ", by the last hook check " + std::to_string(by[4]) : std::string());
    if (runs() > 0 && unmet == runs()) {
        return "schedule exploration: no run could meet the race, in " + std::to_string(runs()) +
               " run(s):" + reasons_text(unmet_) + delivered;
    }
    const std::optional<Micros> found = crossover();
    std::string line = "schedule exploration: the race was met in " + std::to_string(met(near)) + " of " +
                       std::to_string(runs()) + " run(s)";
    if (found && at_edge(*found, near)) {
        line += " (no crossover within the span: the search ran to its edge, at " +
                std::string(found->count() >= 0 ? "+" : "") + std::to_string(found->count()) +
                "us after the hook check starts; both or neither delivered in the runs counted)";
    } else if (found) {
        line += " (let go within " + std::to_string(near.count()) + "us of the crossover, found at " +
                (found->count() >= 0 ? "+" : "") + std::to_string(found->count()) +
                "us after the hook check starts, or both or neither delivered)";
    } else {
        line += " (no crossover found yet: one side won every run; both or neither delivered in the runs "
                "counted)";
    }
    if (unmet > 0)
        line += "; could not meet the race in " + std::to_string(unmet) + " run(s):" + reasons_text(unmet_);
    return line + delivered;
}

std::optional<Micros> Explorer::crossover() const {
    if (!stream_won_ || !hook_won_)
        return std::nullopt;
    // While galloping only the end it left is known.
    return gallop_ > 0 ? low_ : gallop_ < 0 ? high_ : (low_ + high_) / 2;
}

bool met_race(const Moments &moments, Micros crossover, Micros near) {
    return moments.release >= crossover - near && moments.release <= crossover + near;
}

} // namespace relay_duel::schedule
