// What draws a captured picture, scaled, into an NV12 rectangle: the converter's two engines.
// Private to the converter; the colour rules (BT.709 limited range from full-range RGB) are the
// converter's.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "client/capture/nv12_frame.h"

namespace lumivane {

class PictureDrawer {
  public:
    virtual ~PictureDrawer() = default;
    // Scales the source (the drawer's source size, BGRX rows `stride` bytes apart) into `target`,
    // whose size is the drawer's target size (even in both directions). `row_room` is how many
    // bytes each row of `target` may be written to from its start (at least its width).
    virtual Status draw(const uint8_t* source, int stride, const Nv12View& target,
                        uint32_t row_room) = 0;
};

// Null when the scaler cannot be set up. Sizes are non-zero; the target is even.
std::unique_ptr<PictureDrawer> make_swscale_drawer(PixelSize source, PixelSize target);
std::unique_ptr<PictureDrawer> make_fast_drawer(PixelSize source, PixelSize target);
// Plain C++ scaling (area-weighted when shrinking, bilinear when enlarging) before the colour
// conversion: for platforms without a scaler library.
std::unique_ptr<PictureDrawer> make_portable_drawer(PixelSize source, PixelSize target);

// BGRX → NV12, BT.709 limited range, each chroma sample from the mean of its 2 × 2 pixels.
// `target.size` is even; the source has as many pixels as the target.
void bgrx_to_nv12(const uint8_t* source, int stride, const Nv12View& target);

}  // namespace lumivane
