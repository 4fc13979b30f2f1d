#include "client/capture/geometry.h"

#include <algorithm>

namespace lumivane {
namespace {

// The content scaled into the 4096 × limit box, each side rounded down to even, before the
// minimum size applies.
PixelSize scaled_size(PixelSize content, uint32_t height_limit) {
    const uint64_t w = content.width;
    const uint64_t h = content.height;
    const uint64_t limit = height_limit;
    uint64_t numerator = limit;
    uint64_t denominator = h;
    if (limit * w > MAX_ENCODED_WIDTH * h) {
        numerator = MAX_ENCODED_WIDTH;
        denominator = w;
    }
    // Never enlarged. This also covers a zero denominator, so nothing divides by zero.
    if (numerator >= denominator) {
        numerator = denominator = 1;
    }
    return {static_cast<uint32_t>(w * numerator / denominator) & ~1u,
            static_cast<uint32_t>(h * numerator / denominator) & ~1u};
}

}  // namespace

PixelSize encoded_size(PixelSize content, uint32_t height_limit) {
    const PixelSize scaled = scaled_size(content, height_limit);
    return {std::max(scaled.width, MIN_ENCODED_SIZE.width),
            std::max(scaled.height, MIN_ENCODED_SIZE.height)};
}

Placement placement(PixelSize content, PixelSize texture, PixelSize current_encoded_size,
                    uint32_t height_limit) {
    Placement p;
    p.source = {0, 0, std::min(content.width, texture.width),
                std::min(content.height, texture.height)};

    PixelSize picture;
    if (encoded_size(content, height_limit) == current_encoded_size) {
        p.output_size = current_encoded_size;
        picture = scaled_size(content, height_limit);
    } else {
        // The encoder has not followed a resize yet: fit the source into the current frame.
        p.output_size = current_encoded_size;
        const uint64_t sw = p.source.width();
        const uint64_t sh = p.source.height();
        const uint64_t ew = current_encoded_size.width;
        const uint64_t eh = current_encoded_size.height;
        if (sw * eh <= sh * ew) {
            picture = {static_cast<uint32_t>(sw * eh / std::max<uint64_t>(sh, 1)),
                       static_cast<uint32_t>(eh)};
        } else {
            picture = {static_cast<uint32_t>(ew),
                       static_cast<uint32_t>(sh * ew / std::max<uint64_t>(sw, 1))};
        }
    }
    const uint32_t left = (p.output_size.width - picture.width) / 2;
    const uint32_t top = (p.output_size.height - picture.height) / 2;
    p.destination = {left, top, left + picture.width, top + picture.height};
    return p;
}

}  // namespace lumivane
