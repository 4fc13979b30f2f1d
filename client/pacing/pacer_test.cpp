#include "client/pacing/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace lumivane {
namespace {

constexpr int64_t MS = 10'000;  // 100-ns ticks per millisecond
constexpr PixelSize SIZE_720P{1280, 720};

// Frames are plain ids here; what matters is which ones come back for closing.
using TestPacer = Pacer<int>;

struct CadenceCase {
    std::string name;
    uint32_t frame_rate;
    std::vector<int64_t> capture_times;
    std::vector<bool> accepted;
};

TEST(Pacer, ThinsFramesToTheFrameRate) {
    std::vector<int64_t> screen_120hz;
    for (int64_t i = 0; i < 9; ++i) {
        screen_120hz.push_back(i * 10'000'000 / 120);  // 0, 8.3 ms, 16.7 ms, ...
    }
    const std::vector<CadenceCase> cases = {
        {"60 fps on a 120 Hz screen", 60, screen_120hz, {1, 0, 1, 0, 1, 0, 1, 0, 1}},
        // Interval 166,666, tolerance 41,666: a quarter interval early still counts.
        {"early within tolerance", 60, {0, 124'999, 125'000}, {1, 0, 1}},
        // 20 ms late re-anchors the cadence to 366,666 - 41,666 + 166,666 = 491,666; without it the
        // frame at 450,000 would be throttled.
        {"late frame re-anchors", 60, {0, 366'666, 449'999, 450'000}, {1, 1, 0, 1}},
        {"capture time going back", 60, {1'000'000, 999'999, 1'000'000}, {1, 0, 0}},
        {"30 fps", 30, {0, 166'666, 333'333, 500'000, 666'666}, {1, 0, 1, 0, 1}},
    };
    for (const CadenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestPacer pacer(c.frame_rate, 0, SIZE_720P);
        std::vector<bool> accepted;
        int id = 0;
        for (int64_t t : c.capture_times) {
            OfferResult<int> r = pacer.offer_frame(t, SIZE_720P, SIZE_720P, ++id);
            accepted.push_back(r.accepted);
            if (!r.accepted) {
                EXPECT_EQ(r.to_close, id);  // a throttled frame comes straight back
            }
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

TEST(Pacer, OnlyTheNewestFrameWaitsAndSubmissionsSpendCredits) {
    TestPacer pacer(60, 0, SIZE_720P);
    EXPECT_FALSE(pacer.offer_frame(0, SIZE_720P, SIZE_720P, 1).to_close);
    OfferResult<int> second = pacer.offer_frame(200 * MS, SIZE_720P, SIZE_720P, 2);
    EXPECT_TRUE(second.accepted);
    EXPECT_EQ(second.to_close, 1);
    EXPECT_FALSE(pacer.next_submission(200 * MS));  // no credit yet

    pacer.wants_input();
    std::optional<Submission<int>> s = pacer.next_submission(210 * MS);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->paced.frame, 2);
    EXPECT_EQ(s->picture_time, 200 * MS);
    EXPECT_FALSE(pacer.has_pending());
    EXPECT_FALSE(pacer.submitted(std::move(s->paced), pacer.sample_time(s->picture_time)));
    EXPECT_EQ(pacer.input_credits(), 0u);

    EXPECT_TRUE(pacer.offer_frame(400 * MS, SIZE_720P, SIZE_720P, 3).accepted);
    EXPECT_FALSE(pacer.next_submission(400 * MS));  // the credit was spent
    pacer.wants_input();
    s = pacer.next_submission(400 * MS);
    ASSERT_TRUE(s);
    EXPECT_EQ(pacer.submitted(std::move(s->paced), pacer.sample_time(s->picture_time)), 2);

    // A new encoder starts without credits.
    pacer.wants_input();
    pacer.encoder_replaced();
    EXPECT_TRUE(pacer.offer_frame(600 * MS, SIZE_720P, SIZE_720P, 4).accepted);
    EXPECT_FALSE(pacer.next_submission(600 * MS));
}

// Drives the pacer the way the video thread does and records which submissions were keyframes.
class KeyframePacer : public ::testing::Test {
  protected:
    // Submits whatever the pacer offers at `now`; returns the keyframe decision, or none when
    // nothing was submitted.
    std::optional<bool> pass(int64_t now) {
        pacer.wants_input();
        std::optional<Submission<int>> s = pacer.next_submission(now);
        if (!s) {
            pacer.encoder_replaced();  // drop the unused credit so passes stay independent
            return std::nullopt;
        }
        const bool key = pacer.keyframe_decision(now);
        last_picture_time = s->picture_time;
        last_capture_time = s->paced.capture_time;
        last_sample_time = pacer.sample_time(s->picture_time);
        if (std::optional<int> old = pacer.submitted(std::move(s->paced), last_sample_time)) {
            closed.push_back(*old);
        }
        return key;
    }

    TestPacer pacer{60, 0, SIZE_720P};
    std::vector<int> closed;
    int64_t last_picture_time = 0;
    int64_t last_capture_time = 0;
    int64_t last_sample_time = 0;
};

TEST_F(KeyframePacer, RequestIsForcedOneSecondAfterTheLastKeyframe) {
    pacer.keyframe_out(1000 * MS);
    int id = 0;
    std::vector<std::pair<int64_t, bool>> decisions;
    for (int64_t t = 1000 * MS; t <= 3200 * MS; t += 100 * MS) {
        // The second request changes nothing; the third comes before the forced keyframe has left
        // the encoder, so the forcing itself must count as the last keyframe.
        if (t == 1300 * MS || t == 1500 * MS || t == 2100 * MS) {
            pacer.request_keyframe();
        }
        if (t == 1300 * MS) {
            EXPECT_EQ(pacer.next_wake(t), 2000 * MS);
        }
        ASSERT_TRUE(pacer.offer_frame(t, SIZE_720P, SIZE_720P, ++id).accepted);
        std::optional<bool> key = pass(t);
        ASSERT_TRUE(key);
        if (*key) {
            decisions.emplace_back(t, *key);
        }
    }
    EXPECT_EQ(decisions,
              (std::vector<std::pair<int64_t, bool>>{{2000 * MS, true}, {3000 * MS, true}}));
    EXPECT_FALSE(pacer.next_wake(3200 * MS));
}

TEST_F(KeyframePacer, StillScreenIsEncodedAgainWithAFreshSampleTime) {
    ASSERT_TRUE(pacer.offer_frame(1000 * MS, SIZE_720P, SIZE_720P, 7).accepted);
    ASSERT_EQ(pass(1000 * MS), false);
    pacer.keyframe_out(1010 * MS);
    const int64_t first_sample = last_sample_time;

    pacer.request_keyframe();
    EXPECT_EQ(pass(1300 * MS), std::nullopt);  // not due yet, and nothing new on screen
    EXPECT_EQ(pacer.next_wake(1300 * MS), 2010 * MS);

    // No surface free: the picture waits as pending, undecided, with its old capture time.
    pacer.wants_input();
    std::optional<Submission<int>> s = pacer.next_submission(2010 * MS);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->picture_time, 2010 * MS);
    EXPECT_FALSE(pacer.has_last_submitted());
    EXPECT_FALSE(pacer.return_frame(std::move(s->paced)));
    EXPECT_TRUE(pacer.keyframe_requested());

    ASSERT_EQ(pass(2020 * MS), true);
    EXPECT_EQ(last_capture_time, 1000 * MS);
    EXPECT_EQ(last_picture_time, 1000 * MS);        // now an ordinary pending frame
    EXPECT_EQ(last_sample_time, first_sample + 1);  // still rises
    EXPECT_TRUE(closed.empty());                    // the same frame, nothing to close
    EXPECT_TRUE(pacer.has_last_submitted());

    // With a free surface the re-encode carries the clock's time.
    pacer.request_keyframe();
    ASSERT_EQ(pass(3100 * MS), true);
    EXPECT_EQ(last_picture_time, 3100 * MS);
    EXPECT_EQ(last_sample_time, 3100 * MS);
    EXPECT_EQ(last_capture_time, 1000 * MS);
}

TEST(Pacer, ResizeSettlesBeforeTheEncoderIsRebuilt) {
    TestPacer pacer(60, 0, SIZE_720P);
    // A two-second drag, a new size every 50 ms; the encoder (720p) fits none of them.
    int pool_resizes = 0;
    int rebuilds = 0;
    int64_t t = 0;
    for (uint32_t step = 1; t < 2000 * MS; ++step, t += 50 * MS) {
        const PixelSize size{1280 + 8 * step, 720 + 8 * step};
        pool_resizes += pacer.content_size_changed(size, size, SIZE_720P, t);
        rebuilds += pacer.resize_due(t);
        EXPECT_EQ(pacer.next_wake(t), t + 300 * MS);
    }
    const int64_t last_change = t - 50 * MS;
    EXPECT_EQ(pool_resizes, 40);
    EXPECT_FALSE(pacer.resize_due(last_change + 300 * MS - 1));
    for (int64_t now = last_change + 300 * MS; now < last_change + 2000 * MS; now += 100 * MS) {
        rebuilds += pacer.resize_due(now);
    }
    EXPECT_EQ(rebuilds, 1);
    EXPECT_FALSE(pacer.next_wake(last_change + 300 * MS));
    EXPECT_FALSE(pacer.content_size_changed(pacer.content_size(), SIZE_720P, SIZE_720P, t));
}

TEST(Pacer, SizeReturningToTheEncodersSizeCancelsTheRebuild) {
    TestPacer pacer(60, 0, SIZE_720P);
    const PixelSize wide{1600, 900};
    EXPECT_TRUE(pacer.content_size_changed(wide, wide, SIZE_720P, 0));
    EXPECT_TRUE(pacer.content_size_changed(SIZE_720P, SIZE_720P, SIZE_720P, 100 * MS));
    EXPECT_FALSE(pacer.resize_due(1000 * MS));
    EXPECT_FALSE(pacer.next_wake(1000 * MS));

    // forget_frames (Source closed or switched) drops a pending resize too.
    EXPECT_TRUE(pacer.content_size_changed(wide, wide, SIZE_720P, 0));
    EXPECT_TRUE(pacer.forget_frames().empty());
    EXPECT_FALSE(pacer.resize_due(1000 * MS));
}

TEST(Pacer, SampleTimesStartAtZeroAndAlwaysRise) {
    TestPacer pacer(60, 1'000'000, SIZE_720P);
    std::vector<int64_t> samples;
    int id = 0;
    auto submit = [&](int64_t picture_time) {
        const int64_t s = pacer.sample_time(picture_time);
        samples.push_back(s);
        (void)pacer.submitted(PacedFrame<int>{++id, picture_time, SIZE_720P, SIZE_720P}, s);
    };
    submit(500'000);  // before the origin
    submit(500'000);  // repeated
    submit(499'999);  // backwards by a tick
    submit(3'000'000);
    pacer.encoder_replaced();
    EXPECT_EQ(pacer.forget_frames(), std::vector<int>{4});
    submit(2'000'000);  // a new Source whose times lag behind
    EXPECT_EQ(samples, (std::vector<int64_t>{0, 1, 2, 2'000'000, 2'000'001}));
}

TEST(Pacer, EveryFrameComesBackForClosing) {
    TestPacer pacer(60, 0, SIZE_720P);
    EXPECT_FALSE(pacer.offer_frame(0, SIZE_720P, SIZE_720P, 1).to_close);
    pacer.wants_input();
    std::optional<Submission<int>> s = pacer.next_submission(0);
    ASSERT_TRUE(s);
    EXPECT_FALSE(pacer.submitted(std::move(s->paced), 0));
    EXPECT_FALSE(pacer.offer_frame(200 * MS, SIZE_720P, SIZE_720P, 2).to_close);

    // A frame handed back while a newer one already waits is the one to close.
    EXPECT_EQ(pacer.return_frame(PacedFrame<int>{9, 100 * MS, SIZE_720P, SIZE_720P}), 9);

    std::vector<int> forgotten = pacer.forget_frames();
    std::sort(forgotten.begin(), forgotten.end());
    EXPECT_EQ(forgotten, (std::vector<int>{1, 2}));
    EXPECT_FALSE(pacer.has_pending());
    EXPECT_FALSE(pacer.has_last_submitted());
}

}  // namespace
}  // namespace lumivane
