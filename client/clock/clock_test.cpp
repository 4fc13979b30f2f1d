#include "client/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lumivane {
namespace {

TEST(Clock, IsMonotonicAndCountsHundredNanosecondTicks) {
    const int64_t start = now_100ns();
    const auto wall_start = std::chrono::steady_clock::now();
    int64_t previous = start;
    for (int i = 0; i < 1000; ++i) {
        const int64_t t = now_100ns();
        ASSERT_GE(t, previous);
        previous = t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t elapsed = now_100ns() - start;
    const auto wall_elapsed = std::chrono::steady_clock::now() - wall_start;
    const int64_t wall_ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall_elapsed).count() / 100;
    // steady_clock reads the same counter, so the two spans agree to within scheduling noise.
    EXPECT_GE(elapsed, 200'000);
    EXPECT_LE(elapsed, wall_ticks + 10'000);
}

}  // namespace
}  // namespace lumivane
