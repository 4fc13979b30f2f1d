// The desktop backend of this process, chosen here and nowhere else, once. On Linux: on a Wayland
// session the ScreenCast portal with PipeWire, otherwise X11 (the display named by $DISPLAY);
// LUMIVANE_CAPTURE=x11|portal overrides the choice. On Windows: the system's capture service.
#pragma once

#include <memory>

#include "client/capture/capture.h"
#include "client/capture/platform_sources.h"

namespace lumivane {

enum class CaptureBackend { X11, Portal, Windows };
CaptureBackend capture_backend();

std::unique_ptr<ScreenCapturer> make_screen_capturer();

}  // namespace lumivane
