// Picture geometry of the Host: which encoded size belongs to a captured size, and where the
// captured picture lands inside the encoded frame.
#pragma once

#include <cstdint>

#include "client/pacing/pacer.h"  // PixelSize: the pacer and the capture share one size type

namespace lumivane {

inline constexpr uint32_t MAX_ENCODED_WIDTH = 4096;
inline constexpr PixelSize MIN_ENCODED_SIZE{256, 144};

// Edges in pixels; right and bottom are exclusive.
struct Rect {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;

    uint32_t width() const { return right - left; }
    uint32_t height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// The content scaled to fit 4096 × `height_limit` with its aspect ratio, never enlarged, each side
// rounded down to even, at least 256 × 144.
PixelSize encoded_size(PixelSize content, uint32_t height_limit);

struct Placement {
    PixelSize output_size;  // the encoded frame
    Rect source;            // the part of the captured texture to use
    Rect destination;       // where it goes in the output; black around it
    bool operator==(const Placement&) const = default;
};

// Places a captured frame into an encoder of `current_encoded_size`. Normally the content's own
// encoded size is the encoder's and the picture fills its scaled size, centred. While a resize
// has not yet rebuilt the encoder, the picture keeps its aspect ratio inside the current size,
// touching two opposite edges (letterbox or pillarbox).
Placement placement(PixelSize content, PixelSize texture, PixelSize current_encoded_size,
                    uint32_t height_limit);

}  // namespace lumivane
