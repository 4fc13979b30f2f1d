// Screen capture on a Wayland desktop: the ScreenCast portal lets the person pick a screen or a
// window in the desktop's own dialog and hands over a PipeWire stream of it. The Share list
// therefore has no monitors or windows of its own, only "Choose what to share…" and, when a
// restore token is stored, what was shared last (no dialog then).
#pragma once

#include "client/capture/capture.h"
#include "client/capture/source.h"

namespace lumivane {

// The handles of the portal's two list entries.
inline constexpr uint64_t PORTAL_CHOOSE = 0;
inline constexpr uint64_t PORTAL_LAST_SHARED = 1;

class PortalSourceEnumerator final : public SourceEnumerator {
  public:
    std::vector<Source> list_monitors() override;
    std::vector<Source> list_windows() override { return {}; }
};

class PortalScreenCapturer final : public ScreenCapturer {
  public:
    // Runs the portal's flow (and its dialog) on the calling thread, then captures the stream.
    // A person cancelling the dialog fails with SHARING_CANCELLED_TEXT.
    Result<OpenedCapture> open_capture(SourceId source, uint32_t frame_rate, uint64_t generation,
                                       CaptureCallback callback) override;
};

}  // namespace lumivane
