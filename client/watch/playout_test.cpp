/*
 * Tests the playout rules: due times from the clock anchor within the arrival cap, playout passes
 * that release frames only from the front and keep the newest picture, the release lead, the half
 * capture interval, the smoothed show time, and AudioClock's anchors under a concurrent writer. A
 * Decoder records the order of decodes so each test can check exactly which frames a pass
 * released.
 */
#include "client/watch/playout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Placed well after the clock's epoch so that instants before T0 in the cases are still valid.
const Instant T0 = Instant(100s);

PendingFrame frame_at(std::chrono::nanoseconds timestamp, Instant arrival) {
    return PendingFrame{{0x00, 0x00, 0x01}, timestamp, false, arrival};
}

TEST(DueTime, FollowsTheClockWithinTheCap) {
    // Each case maps its timestamp's distance from 10 s onto T0, unless the arrival's cap or the
    // clock's range decides.
    const ClockAnchor anchor{10s, T0};
    const struct {
        const char* name;
        std::chrono::nanoseconds timestamp;
        Instant arrival;
        std::optional<ClockAnchor> anchor;
        Instant due;
    } cases[] = {
        {"no clock: on arrival", 99s, T0 + 5ms, std::nullopt, T0 + 5ms},
        {"mapped", 10s + 40ms, T0, anchor, T0 + 40ms},
        {"at the anchor", 10s, T0 - 10ms, anchor, T0},
        {"mapped beyond the cap", 10s + 900ms, T0, anchor, T0 + 250ms},
        {"mapped equal to the cap", 10s + 250ms, T0, anchor, T0 + 250ms},
        {"video late: mapped in the past", 10s + 10ms, T0 + 2s, anchor, T0 + 10ms},
        // Before the anchor's media time: before the instant, not clamped to it.
        {"before the anchor", 9s + 970ms, T0 - 100ms, anchor, T0 - 30ms},
        {"before the clock's range: arrival", 0s, T0,
         ClockAnchor{std::chrono::nanoseconds::max(), Instant::min() + 1s}, T0},
        {"beyond the clock's range: cap", std::chrono::nanoseconds::max(), T0,
         ClockAnchor{0s, Instant::max() - 1s}, T0 + 250ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(due_time(frame_at(c.timestamp, c.arrival), c.anchor), c.due) << c.name;
    }
}

// Decoder stand-in: a frame's first byte becomes its picture; 0xEE fails, 0x00 gives no picture.
struct Decoder {
    std::vector<int> seen;
    Result<std::optional<std::string>> operator()(PendingFrame&& frame) {
        // at() throws on an empty access unit, so every frame fed to it must carry at least one
        // byte.
        const int id = frame.access_unit.at(0);
        seen.push_back(id);
        if (id == 0xEE) {
            return fail("cannot decode");
        }
        if (id == 0) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>("picture " + std::to_string(id));
    }
};

PendingFrame numbered(std::uint8_t id, std::chrono::nanoseconds timestamp, Instant arrival) {
    return PendingFrame{{id}, timestamp, id == 1, arrival};
}

TEST(PlayoutPass, WithoutClockEveryArrivedFrameIsDecodedAndOnlyTheLastPictureKept) {
    PendingQueue queue;
    for (std::uint8_t id = 1; id <= 3; ++id) {
        // With no clock each frame is due on arrival (T0 + 1, 2 and 3 ms), so at T0 + 3 ms all
        // three are due, including the one due exactly now.
        queue.take_in(numbered(id, id * 16ms, T0 + id * 1ms));
    }
    Decoder decoder;
    auto picture = queue.release_due_frames(T0 + 3ms, std::nullopt, decoder);
    ASSERT_TRUE(picture);
    EXPECT_EQ(*picture, "picture 3");
    EXPECT_EQ(decoder.seen, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.next_wake_up(std::nullopt), std::nullopt);
}

TEST(PlayoutPass, UntilAPictureThePassEndsAtTheFirstOne) {
    PendingQueue queue;
    for (int id : {0, 1, 2, 3}) {  // the 0 gives no picture
        queue.take_in(numbered(id, id * 16ms, T0));
    }
    Decoder decoder;
    // Frame 0 gives no picture, so the pass goes on to frame 1 and stops there, leaving frames 2
    // and 3.
    auto first = queue.release_due_frames(T0, std::nullopt, decoder, /*until_a_picture=*/true);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "picture 1");
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.next_wake_up(std::nullopt), T0) << "the rest is due at once";
    // Without until_a_picture, frames 2 and 3 both decode and only picture 3 is returned.
    auto rest = queue.release_due_frames(T0, std::nullopt, decoder);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "picture 3");
    EXPECT_EQ(decoder.seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PlayoutPass, KeepsTheNewestPictureWhenTheLastDecodeGivesNone) {
    PendingQueue queue;
    queue.take_in(numbered(7, 0ms, T0));
    queue.take_in(numbered(0, 16ms, T0));
    Decoder decoder;
    // The swap only happens on a picture, so the trailing 0 frame leaves picture 7 in place.
    auto picture = queue.release_due_frames(T0, std::nullopt, decoder);
    ASSERT_TRUE(picture);
    EXPECT_EQ(*picture, "picture 7");

    queue.take_in(numbered(0, 33ms, T0));
    // A new pass starts with no picture, so nothing from the earlier pass carries over.
    auto none = queue.release_due_frames(T0, std::nullopt, decoder);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST(PlayoutPass, ReleasesInArrivalOrderOnlyWhenDueIncludingDueEqualToNow) {
    const ClockAnchor anchor{1s, T0};
    PendingQueue queue;
    // The first frame is due at T0 + 100ms; the second, already late, waits behind it.
    queue.take_in(numbered(1, 1s + 100ms, T0));
    queue.take_in(numbered(2, 1s - 500ms, T0));
    queue.take_in(numbered(3, 1s + 200ms, T0));
    Decoder decoder;

    // One nanosecond before frame 1 is due nothing leaves, not even the late frame 2.
    auto picture = queue.release_due_frames(T0 + 100ms - 1ns, anchor, decoder);
    ASSERT_TRUE(picture);
    EXPECT_EQ(*picture, std::nullopt);
    EXPECT_TRUE(decoder.seen.empty());
    EXPECT_EQ(queue.next_wake_up(anchor), T0 + 100ms);

    // At exactly T0 + 100 ms frames 1 and 2 go; frame 3 stays for T0 + 200 ms.
    picture = queue.release_due_frames(T0 + 100ms, anchor, decoder);
    ASSERT_TRUE(picture);
    EXPECT_EQ(*picture, "picture 2");
    EXPECT_EQ(decoder.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(queue.next_wake_up(anchor), T0 + 200ms);
}

TEST(PlayoutPass, AnEmptiedClockMakesWaitingFramesDue) {
    const ClockAnchor anchor{0s, T0};
    PendingQueue queue;
    // With the anchor at media time 0 these frames are due at T0 + 200 ms and T0 + 240 ms, so
    // nothing leaves at T0 + 20 ms.
    queue.take_in(numbered(1, 200ms, T0));
    queue.take_in(numbered(2, 240ms, T0 + 10ms));
    Decoder decoder;
    ASSERT_TRUE(queue.release_due_frames(T0 + 20ms, anchor, decoder));
    EXPECT_EQ(queue.size(), 2u);

    // With no clock the due times fall back to the arrivals, T0 and T0 + 10 ms, both already past.
    EXPECT_EQ(queue.next_wake_up(std::nullopt), T0);
    auto picture = queue.release_due_frames(T0 + 20ms, std::nullopt, decoder);
    ASSERT_TRUE(picture);
    EXPECT_EQ(*picture, "picture 2");
    EXPECT_TRUE(queue.empty());
}

TEST(PlayoutPass, ADecodeErrorEndsThePass) {
    PendingQueue queue;
    queue.take_in(numbered(1, 0ms, T0));
    queue.take_in(numbered(0xEE, 16ms, T0));
    queue.take_in(numbered(3, 33ms, T0));
    Decoder decoder;
    // The error drops picture 1; frame 3 is never decoded and is not popped.
    auto result = queue.release_due_frames(T0, std::nullopt, decoder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot decode");
    EXPECT_EQ(decoder.seen, (std::vector<int>{1, 0xEE}));
}

TEST(AudioClock, HoldsTheLastPublishedAnchorUntilCleared) {
    auto clock = std::make_shared<AudioClock>();
    EXPECT_EQ(clock->snapshot(), std::nullopt);
    clock->publish({5s, T0});
    clock->publish({6s, T0 + 1s});
    EXPECT_EQ(clock->snapshot(), (ClockAnchor{6s, T0 + 1s}));
    clock->clear();
    EXPECT_EQ(clock->snapshot(), std::nullopt);
}

TEST(AudioClock, AReaderSeesWholeAnchorsWhileTheWriterPublishes) {
    auto clock = std::make_shared<AudioClock>();
    // Every published anchor has instant − T0 equal to media_time, so any anchor mixing two
    // publishes would fail the reader's check; every hundredth step clears instead.
    std::thread writer([clock] {
        for (int i = 1; i <= 20000; ++i) {
            if (i % 100 == 0) {
                clock->clear();
            } else {
                clock->publish({i * 10ms, T0 + i * 10ms});
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        if (const auto anchor = clock->snapshot()) {
            ASSERT_EQ(anchor->instant - T0, anchor->media_time);
        }
    }
    writer.join();
}

// With a release lead the queue lets a frame go that long before it is due, so that its decode and
// present are done when its sound is heard.
TEST(PlayoutPass, ReleasesFramesTheirShowTimeBeforeTheyAreDue) {
    // Frames 1, 2 and 3 map to T0 + 10, 20 and 40 ms, and each is released once its due time less
    // the lead is not after now. For example, a 12 ms lead releases frame 2 at T0 + 8 ms and frame
    // 3 at T0 + 28 ms.
    const ClockAnchor anchor{1s, T0};
    const struct {
        const char* name;
        std::chrono::milliseconds lead;
        Instant now;
        std::vector<int> released;
        std::optional<Instant> next_release;
    } cases[] = {
        // Frames 1, 2, 3 are due at T0 + 10, 20 and 40 ms.
        {"no lead: only what is due", 0ms, T0 + 10ms, {1}, T0 + 20ms},
        {"a lead reaches the next frame", 12ms, T0 + 10ms, {1, 2}, T0 + 28ms},
        {"lead equal to the distance", 10ms, T0 + 10ms, {1, 2}, T0 + 30ms},
        {"before anything is due", 5ms, T0, {}, T0 + 5ms},
        {"a long lead takes all", 30ms, T0 + 10ms, {1, 2, 3}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingQueue queue;
        queue.set_release_lead(c.lead);
        queue.take_in(numbered(1, 1s + 10ms, T0));
        queue.take_in(numbered(2, 1s + 20ms, T0));
        queue.take_in(numbered(3, 1s + 40ms, T0));
        Decoder decoder;
        ASSERT_TRUE(queue.release_due_frames(c.now, anchor, decoder));
        EXPECT_EQ(decoder.seen, c.released);
        EXPECT_EQ(queue.next_wake_up(anchor), c.next_release);
    }
}

TEST(PlayoutPass, PicturesGoHalfACaptureIntervalEarly) {
    // 10^9 / 60 and 10^9 / 120, truncated to whole nanoseconds.
    EXPECT_EQ(half_capture_interval(30), 16'666'666ns);
    EXPECT_EQ(half_capture_interval(60), 8'333'333ns);
    EXPECT_EQ(half_capture_interval(0), 0ns) << "no frame rate, no division by zero";
}

TEST(ShowTimeEstimate, FollowsTheShowTimesSmoothlyWithinItsLimit) {
    ShowTimeEstimate estimate;
    EXPECT_EQ(estimate.estimate(), 0ns);
    estimate.add(8ms);
    EXPECT_EQ(estimate.estimate(), 8ms) << "the first sample sets it";
    estimate.add(16ms);
    EXPECT_EQ(estimate.estimate(), 9ms) << "one slow picture moves it an eighth of the way";
    // Starting 7 ms above, 60 eighth-steps leave about 7 × (7/8)^60 ≈ 0.002 ms.
    for (int i = 0; i < 60; ++i) {
        estimate.add(2ms);
    }
    const double settled_ms =
        std::chrono::duration<double, std::milli>(estimate.estimate()).count();
    EXPECT_NEAR(settled_ms, 2.0, 0.1);
    for (int i = 0; i < 60; ++i) {
        // Each sample is clamped to 50 ms first, so the mean only approaches MAX_RELEASE_LEAD.
        estimate.add(10s);  // a stalled present
    }
    EXPECT_LE(estimate.estimate(), MAX_RELEASE_LEAD);
    // The sample is clamped to 0, which pulls the mean down but never below zero.
    estimate.add(-5ms);  // a clock step never makes it negative
    EXPECT_GE(estimate.estimate(), 0ns);
}

}  // namespace
}  // namespace lumivane
