#include "client/capture/cursor.h"

#include <algorithm>

namespace lumivane {

void blend_cursor(uint8_t* pixels, int stride, PixelSize size, const CursorImage& cursor, int32_t x,
                  int32_t y) {
    if (cursor.argb.size() < static_cast<size_t>(cursor.size.width) * cursor.size.height) {
        return;
    }
    const int64_t left = int64_t{x} - cursor.hotspot_x;
    const int64_t top = int64_t{y} - cursor.hotspot_y;
    const int64_t x0 = std::max<int64_t>(left, 0);
    const int64_t y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(left + cursor.size.width, size.width);
    const int64_t y1 = std::min<int64_t>(top + cursor.size.height, size.height);
    for (int64_t py = y0; py < y1; ++py) {
        uint8_t* row = pixels + py * stride;
        const uint32_t* src = cursor.argb.data() + (py - top) * cursor.size.width;
        for (int64_t px = x0; px < x1; ++px) {
            const uint32_t c = src[px - left];
            const uint32_t alpha = c >> 24;
            if (alpha == 0) {
                continue;
            }
            uint8_t* d = row + px * 4;
            // Premultiplied "over": colour + destination × (1 − alpha), rounded.
            const uint32_t keep = 255 - alpha;
            for (int channel = 0; channel < 3; ++channel) {
                const uint32_t s = (c >> (8 * channel)) & 0xFF;  // B, G, R
                d[channel] = static_cast<uint8_t>(
                    std::min<uint32_t>(255, s + (d[channel] * keep + 127) / 255));
            }
        }
    }
}

}  // namespace lumivane
