// Reading and comparing the colours of a converted NV12 picture, for the converter's suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/capture/nv12_frame.h"

namespace lumivane::test {

struct Yuv {
    int y, cb, cr;
};

// BT.709 limited-range black.
inline constexpr Yuv kBlack{16, 128, 128};

inline Yuv sample(const Nv12View& v, uint32_t x, uint32_t y) {
    const uint8_t* uv = v.uv + (y / 2) * v.uv_stride + (x / 2) * 2;
    return {v.y[y * v.y_stride + x], uv[0], uv[1]};
}

inline void expect_near(Yuv actual, Yuv expected, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_NEAR(actual.y, expected.y, 2);
    EXPECT_NEAR(actual.cb, expected.cb, 2);
    EXPECT_NEAR(actual.cr, expected.cr, 2);
}

}  // namespace lumivane::test
