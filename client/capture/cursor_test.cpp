#include "client/capture/cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumivane {
namespace {

TEST(BlendCursor, DrawsPremultipliedPixelsAtTheHotspotAndClips) {
    // A 4 × 3 picture of mid grey and a 2 × 2 cursor: opaque red, half-transparent white (128 of
    // 255, premultiplied), fully transparent, opaque blue.
    const PixelSize size{4, 3};
    const int stride = 4 * 4 + 8;  // padded rows
    const CursorImage cursor{{2, 2}, 1, 1, {0xFFFF0000u, 0x80808080u, 0x00000000u, 0xFF0000FFu}};
    struct Case {
        int32_t x, y;
        // Expected B, G, R of each pixel, row by row; 100 = untouched.
        std::vector<int> blue_red;
    };
    auto run = [&](int32_t x, int32_t y) {
        std::vector<uint8_t> pixels(stride * size.height, 100);
        blend_cursor(pixels.data(), stride, size, cursor, x, y);
        return pixels;
    };
    auto px = [&](const std::vector<uint8_t>& p, int x, int y) {
        const uint8_t* d = &p[y * stride + x * 4];
        return std::vector<int>{d[0], d[1], d[2], d[3]};
    };

    // Hotspot (1, 1) at (2, 1): the cursor covers x 1..2, y 0..1.
    std::vector<uint8_t> p = run(2, 1);
    EXPECT_EQ(px(p, 1, 0), (std::vector<int>{0, 0, 255, 100}));
    // 128 + 100 × 127 / 255 = 178 (rounded); the fourth byte is left alone.
    EXPECT_EQ(px(p, 2, 0), (std::vector<int>{178, 178, 178, 100}));
    EXPECT_EQ(px(p, 1, 1), (std::vector<int>{100, 100, 100, 100}));
    EXPECT_EQ(px(p, 2, 1), (std::vector<int>{255, 0, 0, 100}));
    EXPECT_EQ(px(p, 0, 0), (std::vector<int>{100, 100, 100, 100}));
    EXPECT_EQ(px(p, 3, 2), (std::vector<int>{100, 100, 100, 100}));
    EXPECT_EQ(p[4 * 4], 100);  // row padding untouched

    // At (0, 0) only the blue corner is inside; at (4, 3) only the red one (at 3, 2).
    p = run(0, 0);
    EXPECT_EQ(px(p, 0, 0), (std::vector<int>{255, 0, 0, 100}));
    p = run(4, 3);
    EXPECT_EQ(px(p, 3, 2), (std::vector<int>{0, 0, 255, 100}));
    // Far outside, and a cursor without enough pixels, change nothing.
    EXPECT_EQ(run(-50, 1000), std::vector<uint8_t>(stride * size.height, 100));
    std::vector<uint8_t> untouched(stride * size.height, 100);
    blend_cursor(untouched.data(), stride, size, CursorImage{{2, 2}, 0, 0, {0xFFFFFFFFu}}, 1, 1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(stride * size.height, 100));
}

}  // namespace
}  // namespace lumivane
