#include "client/audio_in/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace lumivane {
namespace {

// `frames` stereo frames whose left and right sample both hold `value`.
std::vector<float> packet(int64_t frames, float value) {
    return std::vector<float>(static_cast<size_t>(frames) * 2, value);
}

// The lane's samples for [start, start + frames), left channel.
std::vector<float> take(Lane& lane, int64_t start, int64_t frames) {
    std::vector<float> mix(static_cast<size_t>(frames) * 2, 0.0f);
    lane.mix_into(start, mix);
    std::vector<float> left;
    for (size_t i = 0; i < mix.size(); i += 2) {
        left.push_back(mix[i]);
    }
    return left;
}

// Runs of equal values: {value, length}.
std::vector<std::pair<float, int>> runs(const std::vector<float>& samples) {
    std::vector<std::pair<float, int>> out;
    for (float v : samples) {
        if (out.empty() || out.back().first != v) {
            out.push_back({v, 0});
        }
        ++out.back().second;
    }
    return out;
}

TEST(Timeline, PositionsAreFlooredFramesFromTheOrigin) {
    EXPECT_EQ(frames_since_origin(1000, 2000), 0);              // before the origin
    EXPECT_EQ(frames_since_origin(2000 + 100'000, 2000), 480);  // 10 ms
    EXPECT_EQ(frames_since_origin(2000 + 208, 2000), 0);        // 20.8 µs < one frame
    EXPECT_EQ(frames_since_origin(2000 + 209, 2000), 1);
    EXPECT_EQ(frames_since_origin(INT64_MAX, 0),
              static_cast<int64_t>(static_cast<__int128>(INT64_MAX) * 48000 / 10'000'000));
    const TimelineStart start{1'000'000, 4800};  // origin at 0.1 s, thread started 0.1 s later
    EXPECT_EQ(start.position(1'000'000 + 1'000'000 + 100'000), 480);
}

TEST(Lane, PlacesPacketsWithSnapping) {
    struct Case {
        const char* what;
        int64_t second_at;  // the first packet is 480 frames of 1 at position 0
        std::vector<std::pair<float, int>> expected;  // over positions 0..1920
    };
    const Case cases[] = {
        {"on time", 480, {{1, 480}, {2, 480}, {0, 960}}},
        {"10 ms late snaps back", 960, {{1, 480}, {2, 480}, {0, 960}}},
        {"10 ms early snaps forward", 0, {{1, 480}, {2, 480}, {0, 960}}},
        {"15 ms late still snaps", 480 + 720, {{1, 480}, {2, 480}, {0, 960}}},
        {"20 ms late leaves 20 ms of silence", 480 + 960, {{1, 480}, {0, 960}, {2, 480}}},
        {"20 ms early loses its first 20 ms", 480 - 960, {{1, 480}, {0, 1440}}},
        {"16 ms late is not snapped", 480 + 768, {{1, 480}, {0, 768}, {2, 480}, {0, 192}}},
    };
    for (const Case& c : cases) {
        Lane lane;
        lane.place(0, packet(480, 1));
        lane.place(c.second_at, packet(480, 2));
        EXPECT_EQ(runs(take(lane, 0, 1920)), c.expected) << c.what;
    }
}

// The first packet's stamp placed the lane; 40 more of 10 ms follow, stamped with a steady offset
// from the lane and a jitter of ±5 ms, alternating.
TEST(Lane, FollowsStampsThatKeepDisagreeingWithIt) {
    struct Case {
        const char* what;
        int64_t offset;
        bool moves;
    };
    const Case cases[] = {
        {"stamps agree on average: the lane stays contiguous", 0, false},
        {"1.5 ms off on average: not worth a move", 72, false},
        {"10 ms later: the lane follows, leaving 10 ms of silence", 480, true},
        {"10 ms earlier: the lane follows, losing 10 ms", -480, true},
    };
    for (const Case& c : cases) {
        Lane lane;
        lane.place(0, packet(480, 1));
        for (int64_t k = 1; k <= 40; ++k) {
            const int64_t jitter = k % 2 == 0 ? 240 : -240;
            lane.place(480 * k + c.offset + jitter, packet(480, 2));
        }
        const int64_t end = 480 * 41 + (c.moves ? c.offset : 0);
        EXPECT_NEAR(lane.start() + lane.frames(), end, 24) << c.what;
        int64_t silence = 0;
        for (const auto& [value, length] : runs(take(lane, 0, end))) {
            silence += value == 0 ? length : 0;
        }
        EXPECT_NEAR(silence, c.moves ? std::max<int64_t>(c.offset, 0) : 0, 24) << c.what;
    }
}

TEST(Lane, EarlyPacketKeepsItsTailAfterALongOverlap) {
    Lane lane;
    lane.place(0, packet(1440, 1));
    lane.place(480, packet(1440, 2));  // 20 ms early against the expected 1440
    EXPECT_EQ(runs(take(lane, 0, 2400)),
              (std::vector<std::pair<float, int>>{{1, 1440}, {2, 480}, {0, 480}}));
}

TEST(Lane, SilentPacketsAndHolesAddZeros) {
    Lane lane;
    lane.place(0, packet(480, 1));
    lane.place_silence(480, 480);
    lane.place(960, packet(480, 3));
    EXPECT_EQ(runs(take(lane, 0, 1440)),
              (std::vector<std::pair<float, int>>{{1, 480}, {0, 480}, {3, 480}}));
}

TEST(Lane, MixingAddsAndForgetsWhatWasMixed) {
    Lane a, b;
    a.place(100, packet(480, 0.25f));
    b.place(0, packet(960, 0.5f));
    std::vector<float> mix(480 * 2, 0.0f);
    a.mix_into(0, mix);
    b.mix_into(0, mix);
    EXPECT_EQ(mix[0], 0.5f);
    EXPECT_EQ(mix[2 * 99 + 1], 0.5f);
    EXPECT_EQ(mix[2 * 100], 0.75f);
    EXPECT_EQ(mix[2 * 479 + 1], 0.75f);
    EXPECT_EQ(a.start(), 480);
    EXPECT_EQ(a.frames(), 100);
    EXPECT_EQ(b.frames(), 480);

    // A frame further on drops what lies before it unmixed.
    EXPECT_EQ(runs(take(b, 720, 480)), (std::vector<std::pair<float, int>>{{0.5f, 240}, {0, 240}}));
    EXPECT_EQ(b.frames(), 0);
}

// A sound server that delivers after the mix has passed (pipewire-pulse under load): the late
// sound is heard late, whole and in order, and what follows it stays contiguous.
TEST(Lane, SoundArrivingAfterItsPlaceWasMixedIsHeardLateNotLost) {
    Lane lane;
    lane.place(0, packet(480, 1));
    EXPECT_EQ(runs(take(lane, 0, 960)), (std::vector<std::pair<float, int>>{{1, 480}, {0, 480}}));
    // Two packets stamped before 960, where the mix stands; the second's stamp lies too far
    // from where the first now ends to snap.
    lane.place(480, packet(480, 2));
    lane.place(960 - 720, packet(240, 3));
    // A burst half a second late: each 10 ms packet stamped 10 ms after the one before.
    for (int64_t k = 0; k < 50; ++k) {
        lane.place(960 - 24000 + 480 * k, packet(480, 4));
    }
    // Timely again, where the lane ends: snapped on.
    lane.place(960 + 480 + 240 + 24000, packet(480, 5));
    EXPECT_EQ(
        runs(take(lane, 960, 1920 + 24000)),
        (std::vector<std::pair<float, int>>{{2, 480}, {3, 240}, {4, 24000}, {5, 480}, {0, 720}}));
}

TEST(Lane, AJumpFarAheadDoesNotBufferTheGap) {
    Lane lane;
    lane.place(0, packet(480, 1));
    lane.place(48000 * 3600, packet(480, 2));  // an hour later
    EXPECT_EQ(lane.frames(), 480);
    EXPECT_EQ(lane.start(), 48000 * 3600);
}

}  // namespace
}  // namespace lumivane
