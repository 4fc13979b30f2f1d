/*
 * Computes where a letterboxed picture sits in a surface, using 64-bit products so that comparing
 * and scaling the two aspect ratios cannot overflow.
 */
#include "client/watch/presenter.h"

#include <algorithm>

namespace lumivane {

PictureRect letterbox(const CropRect& crop, uint32_t width, uint32_t height) {
    const uint64_t w = std::max<uint32_t>(width, 1);
    const uint64_t h = std::max<uint32_t>(height, 1);
    const uint64_t cw = std::max<int64_t>(crop.width(), 1);
    const uint64_t ch = std::max<int64_t>(crop.height(), 1);
    uint64_t picture_width, picture_height;
    // Compares cw/ch with w/h without dividing: a 1920 × 1080 crop in a 1000 × 1000 surface gives
    // 1,920,000 > 1,080,000, so width 1000, height 1000 × 1080 / 1920 = 562 and top (1000 − 562) /
    // 2 = 219.
    if (h * cw > w * ch) {  // the picture is wider than the surface
        picture_width = w;
        picture_height = w * ch / cw;
    } else {
        picture_height = h;
        picture_width = h * cw / ch;
    }
    const auto x0 = static_cast<int32_t>((w - picture_width) / 2);
    const auto y0 = static_cast<int32_t>((h - picture_height) / 2);
    return {x0, y0, x0 + static_cast<int32_t>(picture_width),
            y0 + static_cast<int32_t>(picture_height)};
}

}  // namespace lumivane
