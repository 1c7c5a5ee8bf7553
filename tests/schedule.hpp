#pragma once
// Schedules for exploring the race: the moments at which a run lets its held listener go and starts the
// hook check, drawn per run and steered toward the crossover, the moment of release at which the winner
// flips from the listener's stream to the hook check. There both consumers claim at once.
//
// A run's seed holds its moments whole, so a seed given back replays that run's schedule, whatever the
// runs before it learned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace relay_duel::schedule {

using Micros = std::chrono::microseconds;

// The moments of one run. The listener is held from before the send until `release` after the hook check
// has started (negative: before it starts), unless `free`: then it is never held, and meets the send as it
// comes, as in a default run. The hook check starts `gap` after the send has ended (negative: while the send
// still runs, that long before its expected end).
//
// With `close_reader` the case reads what the held listener has printed so far, closes its end of the
// listener's output and only then lets it go: what the listener prints afterwards reaches nobody, so the
// message must come from a hook check, the one after the listener's end included.
//
// With `pause`, the listener is held again that long after its release (none: at once, as soon as the case
// comes to it), and what `pause_meets` says happens while it is held:
// - `stop`: a stop is asked for. A listener paused between its look for a stop request and its delivery must
//   still deliver (or leave the message queued), whatever it finds when it goes on. The hook check then
//   starts once the pause is over, at the earliest.
// - `hook_check`: the hook check starts, a while into the pause, and runs to its end before the listener
//   goes on. A listener paused between its claim and its completion has a claim that nobody else may take:
//   it still delivers the message when it goes on, and the hook check must not.
// - `stop_and_hook_check`: both, the stop first. A listener paused before its claim leaves the message to
//   the hook check; one paused past it still delivers, whatever the stop, and the hook check must not. This
//   is the pause that exploring draws; seeds of the other two replay as they did.
enum class PauseMeets { stop, hook_check, stop_and_hook_check };

// Whether a stop, and whether the hook check, meets a pause of this kind.
constexpr bool stop_meets(PauseMeets meets) {
    return meets != PauseMeets::hook_check;
}
constexpr bool hook_check_meets(PauseMeets meets) {
    return meets != PauseMeets::stop;
}

struct Moments {
    Micros release{0};
    Micros gap{0};
    bool free = false;
    bool close_reader = false;
    std::optional<Micros> pause = std::nullopt;
    PauseMeets pause_meets = PauseMeets::stop;

    bool operator==(const Moments &) const = default;
};

// Where the moments may lie: a release within [-release_span, +release_span], a gap within [-gap_span,
// +gap_span]. The release spans what starting a process costs on the slowest platform we run on.
inline constexpr Micros release_span{250'000};
inline constexpr Micros gap_span{10'000};
// A pause lies within [0, pause_span], in steps of pause_step.
inline constexpr Micros pause_step{4};
inline constexpr Micros pause_span{4 * 4'095};

// The seed that holds `moments` and `jitter` (its low 10 bits, so that equal moments can have different
// seeds; a seed with a pause has no room for jitter). Throws std::invalid_argument for moments outside the
// spans, a pause off its steps, and for a free listener whose reader closes or who pauses, or a pause with a
// closing reader (only a held listener's output can be closed at a known point, and a run makes one move),
// and for a hook check met by a pause that there is not.
std::uint64_t encode(const Moments &moments, std::uint16_t jitter = 0);

// The moments a seed holds. Throws std::invalid_argument naming the seed when it holds none (a seed not
// made by encode()). A seed of an earlier relay_duel, which knew no closing reader, gives its schedule
// as it did there.
Moments decode(std::uint64_t seed);

// "release +1234us after the hook check starts, gap -250us": the schedule as a report shows it.
std::string describe(const Moments &moments);

// Who delivered the race's message in one run: the stream, the hook check during the race, more than one
// consumer ("both"), none, or only the hook check that runs after the listener has ended (`last_hook`).
enum class Winner { stream, hook, both, neither, last_hook };

// Draws the moments of the runs in turn, steering toward the crossover: a bracket of release moments between
// the latest at which the stream won and the earliest at which the hook check won, narrowed by each outcome
// (bisection) down to `narrowest`, with every draw spread a little past the bracket (jitter). An outcome past
// the bracket's far end (the stream winning at or after a release where the hook check won, or the other way
// round) starts a gallop that way: the next draws go past that end by a step that doubles with each outcome
// that agrees, until the other side wins and bisection takes over again. So a bracket that noise or a change
// of pace has misplaced is found again within a few runs. The first bracket is the 20 ms around the hook
// check's start; a gallop leaves it when the crossover lies further out. Each turn of sixteen runs has its
// move, so that a round's share of each does not vary; six seek the crossover. Gaps are drawn uniformly; one
// run in sixteen, drawn as those six, has a negative gap: a run whose hook check started before the send
// ended steers nothing, since its hook check may have looked before the message was queued, and lost for that
// reason alone. One run in sixteen leaves the listener free (see Moments), for the races of the listener with
// the send (an eighth of those with a negative gap), and steers nothing either; nor do the two whose reader
// closes (held), which are let go where the stream won, so that the listener meets its closed output with the
// message in hand. Six runs in sixteen pause the listener after such a release, and ask for a stop and then
// start the hook check while it is held: their search seeks the crossover of the pause, between the latest
// pause after which the stream did not deliver (the hook check claimed first, or the listener met the stop
// before its claim) and the earliest after which it did (or both did: the listener had claimed first). Just
// past it the listener has claimed the message and has yet to deliver it or to finish. A pause with a stop
// alone (a seed given back) whose outcome lies on the hook check's side teaches the search too, since a
// listener looks for a stop request before it claims. The bracket comes from the latest sixteen outcomes,
// placed where the fewest of them disagree, so that an outcome that noise misplaced moves little and a
// crossover that moves is followed. While the bracket is wide it is halved in proportion (the crossover lies
// tens of microseconds past the release on one machine, milliseconds on another); then the draws go over it
// from a little before its low end, as far as noise moves the crossover.
//
// It also counts the outcomes, for the summary of the runs: a run met the race when it could (see learn())
// and the listener was let go within `near` of a crossover found inside the span (one within `near` of its
// edge is where the search stopped, not a crossover), or both or neither delivered (the consumers met, and
// the product lost).
class Explorer {
  public:
    explicit Explorer(std::uint64_t seed, Micros narrowest = Micros{20});

    // The seed of the next run; decode() gives its moments.
    std::uint64_t next();

    // What run `seed` gave: counted, and narrows the bracket (see above). `could_not_meet` says why the run
    // could not meet the race ("the hold blocked the send"): such a run is counted under that reason,
    // never as met, and steers nothing. Empty when it could.
    void learn(std::uint64_t seed, Winner winner, std::string_view could_not_meet = {});

    // The bracket's ends: the crossover lies between them, once both sides have won.
    Micros low() const { return low_; }
    Micros high() const { return high_; }

    // The crossover as found so far: the bracket's middle once both sides have won (while galloping, the end
    // it left), else nullopt.
    std::optional<Micros> crossover() const;

    // How many runs were learnt from; how many of them met the race (see above); how many could not.
    std::size_t runs() const { return releases_.size(); }
    std::size_t met(Micros near) const;
    std::size_t could_not_meet() const;

    // One line on the runs so far: how often the race was met, how often it could not be and why (when no
    // run could, the line says so first), in how many runs the reader closed, and who delivered.
    std::string summary(Micros near) const;

  private:
    // The pause's bracket: the crossover lies between `low` and `high`; the outcomes on either side overlap
    // by `overlap`.
    struct PauseBracket {
        Micros low;
        Micros high;
        Micros overlap;
    };
    PauseBracket pause_bracket() const;
    // The pause of a run that pauses, and what its outcome teaches the pause's bracket.
    Micros next_pause();
    void learn_pause(PauseMeets meets, Micros pause, Winner winner);

    std::mt19937_64 random_;
    Micros narrowest_;
    Micros low_{-10'000}; // the latest release at which the stream won, or where the search starts
    Micros high_{10'000}; // the earliest release at which the hook check won, or where the search starts
    bool stream_won_ = false;
    bool hook_won_ = false;
    int gallop_ = 0;               // +1 while seeking the crossover later, -1 earlier, 0 while bisecting
    Micros step_{0};               // how far past the bracket a galloping draw goes
    std::vector<Micros> releases_; // of every run learnt from, with its winner below
    std::vector<Winner> winners_;
    std::vector<bool> free_;
    std::vector<bool> reader_closed_;
    std::size_t drawn_ = 0; // runs drawn by next()
    // The latest outcomes of pauses: each pause, and whether the stream delivered after it (past the claim).
    static constexpr std::size_t pause_memory = 16;
    std::vector<std::pair<Micros, bool>> pauses_seen_;
    std::vector<bool> paused_;
    std::vector<bool> stop_in_pause_;
    std::vector<bool> hook_check_in_pause_;
    std::vector<std::string> unmet_; // why each run could not meet the race; empty when it could
};

// Whether a run met the race: its release lay within `near` of the crossover, where either side could
// win.
bool met_race(const Moments &moments, Micros crossover, Micros near);

} // namespace relay_duel::schedule
