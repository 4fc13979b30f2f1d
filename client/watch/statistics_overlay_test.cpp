#include "client/watch/statistics_overlay.h"

#include <gtest/gtest.h>

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using TimePoint = StatisticsOverlay::TimePoint;

const TimePoint T0 = TimePoint(100s);

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(StatisticsOverlay, SaysWhatTheLastSecondHeld) {
    StatisticsOverlay overlay;
    overlay.set_stream(1280, 720, 30);
    overlay.set_ways("in system memory", "a pixel shader");
    // A second and a half of 30 fps: 10 kB frames, 2 ms decodes (every tenth 10 ms), 4 ms
    // presents, one picture in fifteen replaced before it was shown, frames held 30 ms.
    for (int i = 0; i < 45; ++i) {
        const TimePoint at = T0 + i * 33'333us;
        overlay.received(at, 10'000);
        overlay.decoded(at, i % 10 == 0 ? 10ms : 2ms, true);
        overlay.held_for_sound(at, 30ms);
        if (i % 15 == 0) {
            overlay.dropped(at);
        } else {
            overlay.presented(at, 4ms);
        }
    }
    const TimePoint now = T0 + 1'490ms;
    ASSERT_TRUE(overlay.update(now, {.buffer_level_ms = 42}));
    // The last second is frames 15 to 44: 30 of each, two of them dropped.
    EXPECT_EQ(joined(overlay.lines()),
              "Stream: 1280 × 720 at 30 fps\n"
              "Decoding in system memory, drawing with a pixel shader\n"
              "Frames/s: 30 received, 30 decoded, 28 presented\n"
              "Dropped: 2 in the last second, 3 in all\n"
              "Bitrate: 2.40 Mbit/s\n"
              "Decode: 2.8 ms mean, 10.0 ms p95\n"
              "Present: 4.0 ms mean, 4.0 ms p95\n"
              "Sound buffer: 42 ms\n"
              "A/V offset: pictures held 30 ms for the sound\n"
              "Last frame: 23 ms ago\n");
}

TEST(StatisticsOverlay, UpdatesTwiceASecondAndSaysWhatIsMissing) {
    StatisticsOverlay overlay;
    EXPECT_TRUE(overlay.update(T0, {}));
    EXPECT_EQ(joined(overlay.lines()),
              "Stream: no format yet\n"
              "Frames/s: 0 received, 0 decoded, 0 presented\n"
              "Dropped: 0 in the last second, 0 in all\n"
              "Bitrate: 0.00 Mbit/s\n"
              "Decode: none\n"
              "Present: none\n"
              "Sound buffer: no sound\n"
              "A/V offset: none (pictures shown as they arrive)\n"
              "Last frame: none yet\n");
    EXPECT_EQ(overlay.next_update(), T0 + 500ms);
    EXPECT_FALSE(overlay.update(T0 + 499ms, {}));
    EXPECT_TRUE(overlay.update(T0 + 499ms, {}, true)) << "forced";

    overlay.received(T0 + 600ms, 1'000);
    EXPECT_TRUE(overlay.update(T0 + 1s, {}));
    EXPECT_EQ(overlay.lines().back(), "Last frame: 400 ms ago");
    // A still stream: the counts fall back to zero, the last frame ages.
    EXPECT_TRUE(overlay.update(T0 + 3s, {}));
    EXPECT_EQ(overlay.lines()[1], "Frames/s: 0 received, 0 decoded, 0 presented");
    EXPECT_EQ(overlay.lines().back(), "Last frame: 2400 ms ago");
}

TEST(StatisticsOverlay, KeepsABoundedHistoryUnderAFlood) {
    StatisticsOverlay overlay;
    // A million frames within one second: the model keeps only its newest few thousand.
    for (int i = 0; i < 1'000'000; ++i) {
        overlay.received(T0 + i * 1us, 100);
    }
    ASSERT_TRUE(overlay.update(T0 + 1s, {}));
    EXPECT_EQ(overlay.lines()[1], "Frames/s: 2000 received, 0 decoded, 0 presented");
}

}  // namespace
}  // namespace lumivane
