// The pointer drawn into a captured picture.
#pragma once

#include <cstdint>
#include <vector>

#include "client/pacing/pacer.h"  // PixelSize

namespace lumivane {

struct CursorImage {
    PixelSize size;
    int32_t hotspot_x = 0;
    int32_t hotspot_y = 0;
    std::vector<uint32_t> argb;  // premultiplied alpha, rows of size.width
};

// Draws `cursor` over a BGRA picture so that its hotspot lies at (x, y); parts outside the picture
// are cut off.
void blend_cursor(uint8_t* pixels, int stride, PixelSize size, const CursorImage& cursor, int32_t x,
                  int32_t y);

}  // namespace lumivane
