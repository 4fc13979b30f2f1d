#include "client/watch/presenter.h"

#include <gtest/gtest.h>

namespace lumivane {
namespace {

TEST(Letterbox, FitsTheCropCentredWithItsAspectRatio) {
    struct Case {
        CropRect crop;
        uint32_t width, height;
        PictureRect expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 1000, 1000, {0, 219, 1000, 781}},  // bands above and below
        {{0, 0, 1280, 720}, 2000, 900, {200, 0, 1800, 900}},    // bands left and right
        {{0, 0, 1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}},   // exact fit
        {{0, 0, 1920, 1080}, 1000, 563, {0, 0, 1000, 562}},     // rounding down, not centring
        {{0, 8, 1920, 1088}, 960, 540, {0, 0, 960, 540}},       // only the crop's size counts
        {{0, 0, 0, 0}, 100, 50, {25, 0, 75, 50}},               // an empty crop counts as 1 × 1
        {{0, 0, 640, 480}, 0, 0, {0, 0, 1, 0}},                 // a zero surface counts as 1 × 1
    };
    for (const Case& c : cases) {
        const PictureRect got = letterbox(c.crop, c.width, c.height);
        EXPECT_EQ(got, c.expected) << c.crop.width() << "x" << c.crop.height() << " in " << c.width
                                   << "x" << c.height << ": got (" << got.left << ", " << got.top
                                   << ", " << got.right << ", " << got.bottom << ")";
    }
}

}  // namespace
}  // namespace lumivane
