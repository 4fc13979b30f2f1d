// Screen capture on Windows: the capture service (Windows.Graphics.Capture) fills BGRA textures
// on a Direct3D 11 device of the capture's own; each frame is copied into a staging texture that
// the CPU reads, and handed on mapped, as the Host video thread works in system memory. Dropping
// the frame unmaps the staging texture and gives it back.
//
// Threads: open_capture and the Capture's destruction run on the caller's thread (the Host video
// thread); the service's frame and close handlers run on system thread-pool threads and only copy
// and send. Each Capture owns its service objects (item, frame pool, session), its device and its
// staging textures; frames still out keep their staging texture and device alive.
#pragma once

#include <memory>

#include "client/capture/capture.h"
#include "client/capture/win32/capture_service.h"

namespace lumivane {

inline constexpr int32_t CAPTURE_POOL_BUFFERS = 4;

class WgcScreenCapturer final : public ScreenCapturer {
  public:
    explicit WgcScreenCapturer(std::unique_ptr<CaptureService> service);

    // In this order: the item and its size, the borderless request, the device and the frame pool
    // with its handler, the close handler, the session with the cursor on and the border off, the
    // update interval (ignored where missing), start. A failing step releases what was made.
    Result<OpenedCapture> open_capture(SourceId source, uint32_t frame_rate, uint64_t generation,
                                       CaptureCallback callback) override;

  private:
    std::unique_ptr<CaptureService> service_;
};

}  // namespace lumivane
