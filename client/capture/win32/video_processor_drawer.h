// The converter's drawing engine on Windows: the GPU's video processor scales the picture and
// converts it from full-range RGB to BT.709 limited-range NV12. The picture in memory is uploaded
// into a texture, drawn into an NV12 texture and read back. Each drawer has a Direct3D 11 device of
// its own and is used by one thread at a time (the Host video thread).
#pragma once

#include <memory>

#include "base/result.h"
#include "client/capture/picture_drawer.h"

namespace lumivane {

// Fails with the system's message where the device has no video processor for BGRA to NV12 (Wine,
// WARP, some virtual machines); the converter then draws on the CPU. Sizes are non-zero; the target
// is even.
Result<std::unique_ptr<PictureDrawer>> open_video_processor_drawer(PixelSize source,
                                                                   PixelSize target);

}  // namespace lumivane
