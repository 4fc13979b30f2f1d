#include "client/capture/geometry.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace lumivane {

void PrintTo(const PixelSize& s, std::ostream* os) {
    *os << s.width << "x" << s.height;
}
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.left << ", " << r.top << ")-(" << r.right << ", " << r.bottom << ")";
}

namespace {

TEST(EncodedSize, FitsTheBoxWithoutEnlargingAndStaysEvenAndAboveTheMinimum) {
    struct Case {
        PixelSize content;
        uint32_t limit;
        PixelSize expected;
    };
    const std::vector<Case> cases = {
        {{2560, 1440}, 1080, {1920, 1080}},
        {{1366, 768}, 1080, {1366, 768}},    // smaller than the box: unchanged
        {{5120, 1440}, 1440, {4096, 1152}},  // the 4096 width decides
        {{200, 100}, 1080, {256, 144}},      // minimum
        {{3840, 2160}, 1080, {1920, 1080}},
        {{801, 601}, 720, {800, 600}},  // odd sides rounded down to even
        {{1921, 1081}, 1080, {1918, 1080}},
        {{1600, 1000}, 720, {1152, 720}},
        {{1600, 900}, 720, {1280, 720}},
        {{10000, 100}, 1080, {4096, 144}},
        {{100, 10000}, 1080, {256, 1080}},
        {{1, 1}, 720, {256, 144}},
        {{0, 0}, 720, {256, 144}},  // no division by zero
        {{640, 0}, 720, {640, 144}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.content.width) + "x" + std::to_string(c.content.height) +
                     " limit " + std::to_string(c.limit));
        EXPECT_EQ(encoded_size(c.content, c.limit), c.expected);
    }
}

TEST(Placement, SourceAndDestinationRectangles) {
    struct Case {
        std::string name;
        PixelSize content;
        PixelSize texture;
        PixelSize encoder;
        uint32_t limit;
        Placement expected;
    };
    const std::vector<Case> cases = {
        {"4K monitor into 1080p",
         {3840, 2160},
         {3840, 2160},
         {1920, 1080},
         1080,
         {{1920, 1080}, {0, 0, 3840, 2160}, {0, 0, 1920, 1080}}},
        {"odd window scales its last row and column in",
         {801, 601},
         {801, 601},
         {800, 600},
         720,
         {{800, 600}, {0, 0, 801, 601}, {0, 0, 800, 600}}},
        {"tiny window centred in the minimum frame",
         {100, 50},
         {100, 50},
         {256, 144},
         1080,
         {{256, 144}, {0, 0, 100, 50}, {78, 47, 178, 97}}},
        {"grown window pillarboxed while the encoder is still 720p",
         {1600, 1000},
         {1600, 1000},
         {1280, 720},
         720,
         {{1280, 720}, {0, 0, 1600, 1000}, {64, 0, 1216, 720}}},
        {"tall window pillarboxed",
         {800, 900},
         {800, 900},
         {1280, 720},
         720,
         {{1280, 720}, {0, 0, 800, 900}, {320, 0, 960, 720}}},
        {"wide window letterboxed",
         {2000, 800},
         {2000, 800},
         {1280, 720},
         720,
         {{1280, 720}, {0, 0, 2000, 800}, {0, 104, 1280, 616}}},
        {"same encoded size needs no change",
         {1600, 900},
         {1600, 900},
         {1280, 720},
         720,
         {{1280, 720}, {0, 0, 1600, 900}, {0, 0, 1280, 720}}},
        {"texture smaller than the content: source clipped",
         {1920, 1080},
         {1600, 900},
         {1280, 720},
         720,
         {{1280, 720}, {0, 0, 1600, 900}, {0, 0, 1280, 720}}},
        {"clipped source decides the letterbox, equal ratios fill the frame",
         {1600, 1000},
         {1280, 720},
         {1280, 720},
         720,
         {{1280, 720}, {0, 0, 1280, 720}, {0, 0, 1280, 720}}},
        {"empty source does not divide by zero",
         {0, 0},
         {0, 0},
         {1280, 720},
         720,
         {{1280, 720}, {0, 0, 0, 0}, {640, 0, 640, 720}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placement p = placement(c.content, c.texture, c.encoder, c.limit);
        EXPECT_EQ(p.output_size, c.expected.output_size);
        EXPECT_EQ(p.source, c.expected.source);
        EXPECT_EQ(p.destination, c.expected.destination);
    }
}

}  // namespace
}  // namespace lumivane
