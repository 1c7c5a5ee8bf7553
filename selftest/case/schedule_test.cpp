// The exploring runs' schedules: seeds that replay, and the search for the crossover.

#include "tests/schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace relay_duel::schedule {
namespace {

TEST(Schedule, ASeedGivesBackItsMoments) {
    const Moments cases[] = {
        {Micros{0}, Micros{0}},
        {-release_span, -gap_span},
        {release_span, gap_span},
        {Micros{-1}, Micros{4321}},
        {Micros{0}, Micros{-20}, true},
        {Micros{-3'000}, Micros{500}, false, true},
        {Micros{-2'000}, Micros{-300}, false, false, Micros{1'236}},
        {release_span, gap_span, false, false, pause_span},
        {Micros{-2'000}, Micros{300}, false, false, Micros{88}, PauseMeets::hook_check},
        {Micros{-2'000}, Micros{300}, false, false, Micros{88}, PauseMeets::stop_and_hook_check},
    };
    for (const Moments &moments : cases) {
        SCOPED_TRACE(describe(moments));
        EXPECT_EQ(decode(encode(moments)), moments);
        EXPECT_EQ(decode(encode(moments, 0xffff)), moments) << "the jitter stays out of the moments";
        if (!moments.pause) {
            EXPECT_NE(encode(moments, 1), encode(moments, 2)) << "the jitter tells equal moments apart";
        }
    }
}

// A seed from before the reader could close (mark 0x5c4e, 11 bits of jitter) replays as it did then: the
// bit that now closes the reader was jitter there.
TEST(Schedule, AnEarlierSeedReplaysItsSchedule) {
    const std::uint64_t earlier = 0x5c4e'0000'0000'0000ULL |
                                  (std::uint64_t{(Micros{-1'234} + release_span).count()} << 28) |
                                  (std::uint64_t{(Micros{300} + gap_span).count()} << 12) | 0x7ffU;
    EXPECT_EQ(decode(earlier), (Moments{Micros{-1'234}, Micros{300}}));
}

TEST(Schedule, MomentsOutsideTheSpansAndForeignSeedsAreRefused) {
    EXPECT_THROW(encode({release_span + Micros{1}, Micros{0}}), std::invalid_argument);
    EXPECT_THROW(encode({Micros{0}, -gap_span - Micros{1}}), std::invalid_argument);
    EXPECT_THROW(encode({Micros{0}, Micros{0}, true, true}), std::invalid_argument)
        << "a free listener's output has no moment at which to close";
    for (const Moments &paused :
         {Moments{Micros{0}, Micros{0}, false, false, Micros{6}},
          Moments{Micros{0}, Micros{0}, false, false, pause_span + pause_step},
          Moments{Micros{0}, Micros{0}, false, false, Micros{-4}},
          Moments{Micros{0}, Micros{0}, true, false, Micros{4}},
          Moments{Micros{0}, Micros{0}, false, true, Micros{4}},
          Moments{Micros{0}, Micros{0}, false, false, std::nullopt, PauseMeets::hook_check}}) {
        EXPECT_THROW(encode(paused), std::invalid_argument) << describe(paused);
    }
    const std::uint64_t beyond_span = encode({release_span, Micros{0}}) + (std::uint64_t{1} << 28);
    const std::uint64_t free_and_closing = encode({Micros{0}, Micros{0}, true}) | (std::uint64_t{1} << 10);
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, beyond_span, free_and_closing}) {
        try {
            decode(seed);
            ADD_FAILURE() << seed << " was taken for a schedule";
        } catch (const std::invalid_argument &error) {
            EXPECT_NE(std::string(error.what()).find(std::to_string(seed)), std::string::npos)
                << error.what();
        }
    }
}

TEST(Schedule, DescribeShowsTheSignedMoments) {
    EXPECT_EQ(describe({Micros{1234}, Micros{-250}}),
              "release +1234us after the hook check starts, gap -250us");
    EXPECT_EQ(describe({Micros{0}, Micros{0}}), "release +0us after the hook check starts, gap +0us");
    EXPECT_EQ(describe({Micros{5}, Micros{-7}, true}), "listener never held, gap -7us");
}

TEST(Schedule, AnExplorerReplaysFromItsSeed) {
    Explorer first(7);
    Explorer second(7);
    Explorer other(8);
    bool differs = false;
    for (int run = 0; run < 20; ++run) {
        const std::uint64_t seed = first.next();
        EXPECT_EQ(second.next(), seed);
        differs = differs || other.next() != seed;
        const Moments moments = decode(seed);
        EXPECT_LE(moments.release, release_span);
        EXPECT_GE(moments.release, -release_span);
        first.learn(seed, Winner::hook);
        second.learn(seed, Winner::hook);
        other.learn(seed, Winner::hook);
    }
    EXPECT_TRUE(differs) << "another explorer seed draws other schedules";
}

// A stand-in race: the stream wins when the listener is let go before `crossover`, the hook check after
// it; within `noise` of it either may win.
Winner race(Micros release, Micros crossover, Micros noise, std::mt19937_64 &coin) {
    if (release < crossover - noise)
        return Winner::stream;
    if (release > crossover + noise)
        return Winner::hook;
    return coin() % 2 == 0 ? Winner::stream : Winner::hook;
}

// Whether a run seeks the crossover: only such a run's outcome narrows the release's bracket.
bool seeks(const Moments &moments) {
    return !moments.free && !moments.close_reader && !moments.pause && moments.gap >= Micros{0};
}

TEST(Schedule, RunsGatherAtTheCrossover) {
    const struct {
        Micros crossover;
        Micros noise;
    } races[] = {
        {Micros{1500}, Micros{0}},
        {Micros{-3000}, Micros{0}},
        {Micros{400}, Micros{60}},
    };
    for (const auto &race_case : races) {
        SCOPED_TRACE(race_case.crossover.count());
        std::mt19937_64 coin(1);
        Explorer explorer(3);
        EXPECT_EQ(explorer.crossover(), std::nullopt);
        std::vector<Moments> late_runs;
        for (int run = 0; run < 100; ++run) {
            const std::uint64_t seed = explorer.next();
            const Moments moments = decode(seed);
            explorer.learn(seed, moments.free
                                     ? Winner::stream
                                     : race(moments.release, race_case.crossover, race_case.noise, coin));
            ASSERT_LE(explorer.low(), explorer.high()) << "the bracket stays a bracket after run " << run;
            if (run >= 70 && !moments.free && !moments.close_reader && !moments.pause)
                late_runs.push_back(moments);
        }
        ASSERT_TRUE(explorer.crossover().has_value());
        EXPECT_LE(explorer.low(), race_case.crossover + race_case.noise);
        EXPECT_GE(explorer.high(), race_case.crossover - race_case.noise);
        std::size_t met = 0;
        for (const Moments &moments : late_runs)
            met += met_race(moments, race_case.crossover, Micros{200}) ? 1U : 0U;
        EXPECT_GE(met, late_runs.size() * 3 / 4) << "late runs gather within 200us of the crossover";
    }
}

TEST(Schedule, ACrossoverThatMovesIsFoundAgain) {
    // Over twenty searches, not one: a single search may settle late (one seed in two hundred here), which
    // says nothing of the searches a user's rounds make.
    std::size_t held = 0;
    std::size_t near_new = 0;
    for (std::uint64_t search = 1; search <= 20; ++search) {
        SCOPED_TRACE(search);
        std::mt19937_64 coin(5);
        Explorer explorer(search);
        const auto run = [&](Micros crossover) {
            const std::uint64_t seed = explorer.next();
            const Moments moments = decode(seed);
            explorer.learn(seed, moments.free ? Winner::stream
                                              : race(moments.release, crossover, Micros{30}, coin));
            return moments;
        };
        // Thirty outcomes that seek the crossover first.
        for (int sought = 0; sought < 30;) {
            const Moments moments = run(Micros{1500});
            sought += seeks(moments) ? 1 : 0;
        }
        ASSERT_TRUE(explorer.crossover().has_value());
        EXPECT_NEAR(static_cast<double>(explorer.crossover()->count()), 1500, 200);
        // The machine gets slower: the hook check now needs 6 ms more to reach its claim.
        // Counted once the search has had forty outcomes since.
        for (std::size_t seeking = 0; seeking < 60;) {
            const Moments moments = run(Micros{7500});
            if (!seeks(moments))
                continue;
            if (++seeking > 40) {
                ++held;
                near_new += met_race(moments, Micros{7500}, Micros{200}) ? 1U : 0U;
            }
        }
    }
    EXPECT_GE(near_new, held * 9 / 10) << "runs gather at the new crossover";
}

// A run whose reader closed was let go where the stream had won, and its stream could not deliver after
// that: it steers nothing, and the summary counts it, and the runs that only the last hook check delivered.
TEST(Schedule, ARunWhoseReaderClosedSteersNothingAndIsCounted) {
    Explorer explorer(4);
    explorer.learn(encode({Micros{-1'000}, Micros{100}}), Winner::stream);
    explorer.learn(encode({Micros{3'000}, Micros{0}}), Winner::hook);
    explorer.learn(encode({Micros{-2'000}, Micros{0}, false, true}), Winner::hook);
    explorer.learn(encode({Micros{-2'500}, Micros{0}, false, true}), Winner::last_hook);
    EXPECT_EQ(explorer.low(), Micros{-1'000});
    EXPECT_EQ(explorer.high(), Micros{3'000});
    EXPECT_EQ(
        explorer.summary(Micros{200}),
        "schedule exploration: the race was met in 0 of 4 run(s) (let go within 200us of the crossover, "
        "found at +1000us after the hook check starts, or both or neither delivered); the reader closed in "
        "2 run(s); delivered by the stream 1, by the hook check 2, by both 0, by neither 0, by the last "
        "hook check 1");
    // Two drawn runs in sixteen close the reader, always with a held listener, let go where the stream won.
    // Each turn has its move, so that the shares do not vary: one more leaves the listener free, one more
    // starts the hook check during the send of a held listener.
    std::size_t closing = 0;
    std::size_t free = 0;
    std::size_t held_during_send = 0;
    for (int run = 0; run < 400; ++run) {
        const Moments moments = decode(explorer.next());
        if (moments.close_reader) {
            ++closing;
            EXPECT_FALSE(moments.free);
            EXPECT_LE(moments.release, explorer.low());
        }
        free += moments.free ? 1U : 0U;
        held_during_send += !moments.free && moments.gap < Micros{0} ? 1U : 0U;
    }
    EXPECT_EQ(closing, 50U) << "two runs in sixteen";
    EXPECT_EQ(free, 25U) << "one run in sixteen";
    EXPECT_EQ(held_during_send, 25U) << "one run in sixteen";
}

// Six runs in sixteen pause the listener after its release, asking for a stop and running the hook check
// meanwhile; their search gathers the pauses just past the crossover (where the listener has claimed and has
// yet to deliver) within the first dozen pauses, whether that lies microseconds past the release (Linux) or
// milliseconds (Wine), with noise around it, and leaves the release's bracket alone.
TEST(Schedule, PausesGatherPastTheirCrossoverAndSteerNoRelease) {
    const struct {
        Micros claim;
        Micros noise;
    } pauses_met[] = {{Micros{40}, Micros{0}},
                      {Micros{120}, Micros{15}},
                      {Micros{3'400}, Micros{100}},
                      {Micros{12'000}, Micros{0}}};
    for (const auto &[claim, noise] : pauses_met) {
        const std::string what =
            "claim " + std::to_string(claim.count()) + "us, noise " + std::to_string(noise.count()) + "us";
        // Over ten searches: one search has too few pauses to judge by.
        std::size_t late = 0;
        std::size_t just_past = 0;
        for (std::uint64_t seed = 1; seed <= 10; ++seed) {
            Explorer explorer(seed);
            std::mt19937_64 coin(seed);
            std::size_t pauses = 0;
            for (int run = 0; run < 160; ++run) {
                const std::uint64_t drawn = explorer.next();
                const Moments moments = decode(drawn);
                if (!moments.pause) {
                    explorer.learn(drawn, moments.free
                                              ? Winner::stream
                                              : race(moments.release, Micros{1'000}, Micros{0}, coin));
                    continue;
                }
                ++pauses;
                EXPECT_EQ(moments.pause_meets, PauseMeets::stop_and_hook_check);
                EXPECT_FALSE(moments.free || moments.close_reader);
                EXPECT_LE(moments.release, explorer.low()) << "let go where the stream won";
                EXPECT_GE(moments.gap, Micros{0}) << "only after the send's end";
                const Micros release_low = explorer.low();
                const Micros release_high = explorer.high();
                // Paused before its claim, the listener leaves the message to the hook check.
                const Winner met = race(*moments.pause, claim, noise, coin) == Winner::stream
                                       ? Winner::hook
                                       : Winner::stream;
                explorer.learn(drawn, met);
                EXPECT_EQ(explorer.low(), release_low) << what;
                EXPECT_EQ(explorer.high(), release_high) << what;
                if (pauses > 12) {
                    ++late;
                    const Micros past = *moments.pause - claim;
                    just_past += past > -noise && past <= std::max(Micros{40}, claim / 16) + noise ? 1U : 0U;
                }
            }
            EXPECT_EQ(pauses, 60U) << "six runs in sixteen";
            const std::string summary = explorer.summary(Micros{200});
            EXPECT_NE(summary.find("; a stop was asked for during a pause in 60 run(s); the hook check ran "
                                   "during a pause in 60 run(s);"),
                      std::string::npos)
                << summary;
        }
        EXPECT_GE(just_past, late / 2)
            << what << ": past the twelfth pause, pauses gather just past the claim";
    }
}

// A pause met by the hook check after which both delivered came after the listener's claim: it tells the
// search where the stream's side begins, as a pause after which the stream alone delivered does. The outcome
// of a pause met by a stop alone on the hook check's side tells the search too, since the look comes before
// the claim; one on the stream's side tells nothing of the claim.
TEST(Schedule, APauseThatBothDeliveredAfterLiesPastTheClaim) {
    Explorer explorer(9);
    const auto paused = [](Micros pause, PauseMeets meets) {
        return encode({Micros{-1'000}, Micros{0}, false, false, pause, meets});
    };
    explorer.learn(paused(Micros{100}, PauseMeets::stop), Winner::hook);
    explorer.learn(paused(Micros{400}, PauseMeets::hook_check), Winner::both);
    explorer.learn(paused(Micros{60}, PauseMeets::stop), Winner::neither);
    explorer.learn(paused(Micros{52}, PauseMeets::stop), Winner::stream);
    // Drawn from a quarter of the reach before 100us to the reach past it, the reach being 300us.
    for (int run = 0; run < 64; ++run) {
        const Moments moments = decode(explorer.next());
        if (moments.pause) {
            EXPECT_GE(*moments.pause, Micros{100 - 75}) << "no draw before the stop's outcome";
            EXPECT_LE(*moments.pause, Micros{400}) << "no draw past where both delivered";
        }
    }
}

// A crossover of the pause that moves (a machine that got twice as slow, or fast) is found again.
TEST(Schedule, APauseCrossoverThatMovesIsFoundAgain) {
    for (const auto &[before, after] :
         {std::pair{Micros{300}, Micros{600}}, std::pair{Micros{600}, Micros{300}}}) {
        Explorer explorer(5);
        std::vector<Micros> last;
        for (int run = 0; run < 320; ++run) {
            const std::uint64_t drawn = explorer.next();
            const Moments moments = decode(drawn);
            if (!moments.pause) {
                explorer.learn(drawn, Winner::stream);
                continue;
            }
            const Micros crossover = run < 160 ? before : after;
            explorer.learn(drawn, *moments.pause > crossover ? Winner::stream : Winner::hook);
            if (run >= 240)
                last.push_back(*moments.pause);
        }
        // In the last runs, most pauses lie around the new crossover, from a quarter of the reach before it
        // to its reach past it.
        const std::string what =
            "from " + std::to_string(before.count()) + "us to " + std::to_string(after.count()) + "us";
        ASSERT_GE(last.size(), 8U) << what;
        const auto near = std::ranges::count_if(
            last, [&](Micros pause) { return pause >= after - Micros{60} && pause <= after + Micros{60}; });
        EXPECT_GE(static_cast<std::size_t>(near), last.size() * 3 / 4) << what;
        EXPECT_GE(static_cast<std::size_t>(
                      std::ranges::count_if(last, [&](Micros pause) { return pause > after; })),
                  last.size() / 4)
            << what;
    }
}

TEST(Schedule, ARunWhoseHookCheckStartedDuringTheSendSteersNothing) {
    Explorer explorer(2);
    explorer.learn(encode({Micros{-1'000}, Micros{100}}), Winner::stream);
    explorer.learn(encode({Micros{3'000}, Micros{0}}), Winner::hook);
    ASSERT_EQ(explorer.crossover(), Micros{1'000});
    // The hook check may have looked before the message was queued: the stream's win says nothing.
    explorer.learn(encode({Micros{2'500}, Micros{-400}}), Winner::stream);
    EXPECT_EQ(explorer.low(), Micros{-1'000});
    EXPECT_EQ(explorer.high(), Micros{3'000});
    EXPECT_EQ(explorer.runs(), 3U);
}

TEST(Schedule, TheSummaryCountsTheRunsThatMetTheRace) {
    Explorer explorer(1);
    EXPECT_EQ(explorer.summary(Micros{200}),
              "schedule exploration: the race was met in 0 of 0 run(s) (no crossover found yet: one side won "
              "every run; both or neither delivered in the runs counted); delivered by the stream 0, by the "
              "hook check 0, by both 0, by neither 0");
    explorer.learn(encode({Micros{-10'000}, Micros{0}}), Winner::stream);
    explorer.learn(encode({Micros{1'000}, Micros{0}}), Winner::stream);
    explorer.learn(encode({Micros{1'300}, Micros{0}}), Winner::hook);
    explorer.learn(encode({Micros{1'200}, Micros{0}}), Winner::both);
    explorer.learn(encode({Micros{90'000}, Micros{0}}), Winner::neither);
    explorer.learn(encode({Micros{50'000}, Micros{0}}), Winner::hook);
    ASSERT_EQ(explorer.crossover(), Micros{1'150});
    // 1000, 1300 and 1200 lie within 200us of 1150; the run where neither delivered met it too.
    EXPECT_EQ(explorer.met(Micros{200}), 4U);
    EXPECT_EQ(
        explorer.summary(Micros{200}),
        "schedule exploration: the race was met in 4 of 6 run(s) (let go within 200us of the crossover, "
        "found at +1150us after the hook check starts, or both or neither delivered); delivered by the "
        "stream 2, by the hook check 2, by both 1, by neither 1");
}

// A run whose hold did not go as its schedule said (the hold blocked the send, say) steers nothing, is never
// counted as met, whoever delivered, and is counted under its reason.
TEST(Schedule, ARunThatCouldNotMeetTheRaceSteersNothingAndIsCountedByReason) {
    Explorer explorer(2);
    explorer.learn(encode({Micros{-1'000}, Micros{0}}), Winner::stream);
    explorer.learn(encode({Micros{3'000}, Micros{0}}), Winner::hook);
    ASSERT_EQ(explorer.crossover(), Micros{1'000});
    explorer.learn(encode({Micros{1'000}, Micros{0}}), Winner::stream, "the hold blocked the send");
    explorer.learn(encode({Micros{1'100}, Micros{0}}), Winner::both, "the hold blocked the send");
    explorer.learn(encode({Micros{900}, Micros{0}}), Winner::hook, "the listener had ended");
    EXPECT_EQ(explorer.low(), Micros{-1'000});
    EXPECT_EQ(explorer.high(), Micros{3'000});
    EXPECT_EQ(explorer.met(Micros{200}), 0U);
    EXPECT_EQ(explorer.could_not_meet(), 3U);
    EXPECT_NE(
        explorer.summary(Micros{200})
            .find("; could not meet the race in 3 run(s): the hold blocked the send (2), the listener had "
                  "ended (1); delivered by the stream 2, by the hook check 2, by both 1, by neither 0"),
        std::string::npos)
        << explorer.summary(Micros{200});

    // When no run could, the line says so first.
    Explorer none_could(3);
    none_could.learn(encode({Micros{1'000}, Micros{0}}), Winner::stream, "the hold blocked the send");
    none_could.learn(encode({Micros{2'000}, Micros{0}}), Winner::hook, "the hold blocked the send");
    EXPECT_EQ(none_could.summary(Micros{200}),
              "schedule exploration: no run could meet the race, in 2 run(s): the hold blocked the send (2); "
              "delivered by the stream 1, by the hook check 1, by both 0, by neither 0");
}

// When the search runs to the span's edge (a crossover within 200us of it), no crossover lies within the
// span: no run met the race, and the summary says where the search stopped.
TEST(Schedule, ACrossoverAtTheSpansEdgeCountsNoRunAsMet) {
    Explorer explorer(4);
    for (int run = 0; run < 120; ++run) {
        const std::uint64_t seed = explorer.next();
        const Moments moments = decode(seed);
        // A hold that reaches nothing that claims: the stream wins wherever the listener is let go.
        explorer.learn(seed, moments.release < release_span ? Winner::stream : Winner::hook);
    }
    ASSERT_TRUE(explorer.crossover().has_value());
    ASSERT_GE(*explorer.crossover(), release_span - Micros{200});
    EXPECT_EQ(explorer.met(Micros{200}), 0U);
    EXPECT_NE(explorer.summary(Micros{200})
                  .find("the race was met in 0 of 120 run(s) (no crossover within the "
                        "span: the search ran to its edge, at +"),
              std::string::npos)
        << explorer.summary(Micros{200});
}

} // namespace
} // namespace relay_duel::schedule
