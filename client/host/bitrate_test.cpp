/*
 * Drives BitrateController with chosen time points and checks the rate after each step: halving
 * down to the floor, raising by a tenth of the ceiling, and the lowered cap with its probe back to
 * the ceiling. The fire helper plays the driver's timer: it calls on_timer at the exact time
 * next() reports and records each gap and the resulting rate.
 */
#include "client/host/bitrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivane {
namespace {

using Clock = BitrateController::Clock;
using std::chrono::seconds;

// A fixed start; every test uses only offsets from it.
const Clock::time_point T0 = Clock::time_point{} + seconds(100);

struct Fire {
    Clock::duration after;  // since the previous event
    uint32_t current;
    // The defaulted comparison lets whole vectors of fires be compared with EXPECT_EQ.
    bool operator==(const Fire&) const = default;
};

// Fires the timer exactly when it is due, `count` times or until it stops.
std::vector<Fire> fire(BitrateController& c, Clock::time_point since, int count) {
    std::vector<Fire> fires;
    // Stops early once next() is empty, so a controller that settled at the ceiling returns fewer
    // than count fires.
    while (count-- > 0 && c.next()) {
        const Clock::time_point at = *c.next();
        c.on_timer(at);
        fires.push_back({at - since, c.current()});
        since = at;
    }
    return fires;
}

TEST(BitrateController, CongestionHalvesEveryHoldTimeDownToTheFloor) {
    BitrateController c(8'000'000);
    EXPECT_EQ(c.current(), 8'000'000u);
    EXPECT_FALSE(c.next());

    c.on_congested(T0);
    EXPECT_EQ(c.current(), 4'000'000u);
    EXPECT_EQ(c.next(), T0 + seconds(2));
    c.on_timer(T0 + seconds(1));  // early: nothing happens
    EXPECT_EQ(c.current(), 4'000'000u);

    EXPECT_EQ(fire(c, T0, 4), (std::vector<Fire>{{seconds(2), 2'000'000},
                                                 {seconds(2), 1'000'000},
                                                 {seconds(2), 500'000},
                                                 {seconds(2), 500'000}}));
    EXPECT_FALSE(c.raising());
}

TEST(BitrateController, HalvingNeverGoesBelowTheFloor) {
    // Integer halving rounds down before the floor applies: 1,000,001 / 2 gives 500,000, while
    // 600,000 / 2 gives 300,000, which the floor lifts to 500,000.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {1'000'002, 500'001},
        {1'000'001, 500'000},
        {600'000, 500'000},
    };
    for (auto [ceiling, halved] : cases) {
        BitrateController c(ceiling);
        c.on_congested(T0);
        EXPECT_EQ(c.current(), halved) << ceiling;
    }
}

struct RaiseCase {
    std::string name;
    uint32_t ceiling;
    int halvings;  // Congested, then further halvings by the timer, before Clear
    std::vector<uint32_t> raises;
};

TEST(BitrateController, ClearRaisesATenthOfTheCeilingEachSecond) {
    const std::vector<RaiseCase> cases = {
        {"ceiling 8,000,000 from 2,000,000",
         8'000'000,
         2,
         {2'800'000, 3'600'000, 4'400'000, 5'200'000, 6'000'000, 6'800'000, 7'600'000, 8'000'000}},
        {"software encoder's ceiling",
         3'000'000,
         1,
         {1'800'000, 2'100'000, 2'400'000, 2'700'000, 3'000'000}},
    };
    for (const RaiseCase& c : cases) {
        SCOPED_TRACE(c.name);
        BitrateController b(c.ceiling);
        b.on_congested(T0);
        Clock::time_point now = T0;
        // One fewer than halvings, because on_congested already did the first: with 8,000,000 and
        // 2 halvings the rate is 2,000,000 when Clear comes.
        for (const Fire& f : fire(b, T0, c.halvings - 1)) {
            now += f.after;
        }
        b.on_clear(now + seconds(1));  // replaces the pending halving
        EXPECT_TRUE(b.raising());

        std::vector<Fire> expected;
        for (uint32_t r : c.raises) {
            // The first raise waits HOLD_TIME after Clear, since Clear found current below the
            // cap; later ones follow each RAISE_INTERVAL. The last step is clamped: 7,600,000 +
            // 800,000 stops at 8,000,000.
            expected.push_back({expected.empty() ? seconds(2) : seconds(1), r});
        }
        EXPECT_EQ(fire(b, now + seconds(1), 100), expected);
        EXPECT_FALSE(b.next());  // stopped at the ceiling
        EXPECT_EQ(b.current(), c.ceiling);
    }
}

TEST(BitrateController, ClearAtTheCeilingSetsNoTimer) {
    BitrateController c(8'000'000);
    c.on_clear(T0);
    EXPECT_TRUE(c.raising());
    EXPECT_FALSE(c.next());
    EXPECT_EQ(c.current(), 8'000'000u);
}

TEST(BitrateController, CongestionDuringRaisingCancelsTheRaise) {
    BitrateController c(8'000'000);
    c.on_congested(T0);  // 4,000,000
    c.on_clear(T0 + seconds(1));
    ASSERT_EQ(fire(c, T0 + seconds(1), 1), (std::vector<Fire>{{seconds(2), 4'800'000}}));

    const Clock::time_point t = T0 + seconds(3) + std::chrono::milliseconds(500);
    // Congestion while raising lowers the cap to 4,800,000 - 800,000 = 4,000,000 and halves
    // 4,800,000 to 2,400,000; the next timer halves again because raising is off.
    c.on_congested(t);
    EXPECT_EQ(c.current(), 2'400'000u);
    EXPECT_FALSE(c.raising());
    EXPECT_EQ(fire(c, t, 1), (std::vector<Fire>{{seconds(2), 1'200'000}}));
}

// A link a little narrower than the ceiling: the climb that met it stops a step below, and only
// a probe after a quiet while goes on to the ceiling.
TEST(BitrateController, ARaiseThatMeetsCongestionStopsAStepBelowUntilTheProbe) {
    BitrateController c(3'000'000);
    c.on_congested(T0);  // at the ceiling, not raising: nothing learned
    EXPECT_EQ(c.cap(), 3'000'000u);
    c.on_clear(T0 + seconds(1));
    ASSERT_EQ(fire(c, T0 + seconds(1), 3),
              (std::vector<Fire>{
                  {seconds(2), 1'800'000}, {seconds(1), 2'100'000}, {seconds(1), 2'400'000}}));
    const Clock::time_point t = T0 + seconds(5);
    c.on_congested(t);  // met while climbing at 2,400,000
    // The cap is the congested rate less a tenth of the ceiling: 2,400,000 - 300,000 = 2,100,000.
    EXPECT_EQ(c.cap(), 2'100'000u);
    EXPECT_EQ(c.current(), 1'200'000u);
    c.on_clear(t + seconds(1));
    // Reaching the cap of 2,100,000 arms PROBE_INTERVAL instead of stopping; when it fires, the
    // cap returns to the ceiling and the climb goes on by 300,000 each second.
    EXPECT_EQ(fire(c, t + seconds(1), 6), (std::vector<Fire>{{seconds(2), 1'500'000},
                                                             {seconds(1), 1'800'000},
                                                             {seconds(1), 2'100'000},
                                                             {seconds(20), 2'400'000},
                                                             {seconds(1), 2'700'000},
                                                             {seconds(1), 3'000'000}}));
    EXPECT_FALSE(c.next());
    EXPECT_EQ(c.cap(), 3'000'000u);
}

}  // namespace
}  // namespace lumivane
