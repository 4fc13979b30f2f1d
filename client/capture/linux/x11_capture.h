// Screen capture on X11. A monitor is read from the root window, a window from its own off-screen
// picture (Composite), both through MIT-SHM into shared memory; Damage says when the picture
// changed and XFixes supplies the pointer image that is drawn in. Each capture has its own
// connection and thread.
#pragma once

#include <string>

#include "client/capture/capture.h"

namespace lumivane {

class X11ScreenCapturer final : public ScreenCapturer {
  public:
    // `display` names the X display ("" means $DISPLAY).
    explicit X11ScreenCapturer(std::string display) : display_(std::move(display)) {}

    Result<OpenedCapture> open_capture(SourceId source, uint32_t frame_rate, uint64_t generation,
                                       CaptureCallback callback) override;

  private:
    std::string display_;
};

}  // namespace lumivane
