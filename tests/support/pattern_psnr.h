// How close a picture that `watch --frames` saved is to a step of the test pattern: the luma PSNR,
// luma taken with BT.709's weights from the RGB of both. A picture of another size scores 0.
#pragma once

#include <cmath>
#include <cstdint>

#include "client/capture/linux/test_support/xvfb.h"
#include "client/cli/test_support/read_png.h"

namespace lumivane::test {

inline double pattern_luma_psnr(const DecodedPng& png, int width, int height, uint32_t step) {
    if (png.width != width || png.height != height) {
        return 0;
    }
    auto luma = [](double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    double error = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t bgr[3];
            TestDesktop::pattern_pixel(x, y, step, bgr);
            const Rgb got = png.at(x, y);
            const double d = luma(got.r, got.g, got.b) - luma(bgr[2], bgr[1], bgr[0]);
            error += d * d;
        }
    }
    const double mse = error / (double(width) * height);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace lumivane::test
