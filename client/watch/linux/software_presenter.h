// The presenter for a PC whose OpenGL is rendered in software (Mesa's llvmpipe in virtual machines,
// on remote desktops, on old laptops): libyuv scales and converts each picture on the CPU straight
// into shared memory of the surface's size (software_canvas.h), which the display server copies
// into the window: an X11 shared-memory image on X11, wl_shm buffers on Wayland
// (wayland_presenter.h). Same letterbox, black bands and BT.709 colours as the OpenGL presenter, at
// a fraction of the CPU that drawing through software OpenGL costs.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "client/watch/presenter.h"

class QWindow;

namespace lumivane {

// Opens a presenter for `surface` (a created native window) on the calling thread, which becomes
// the only thread that may use it. On X11 it talks to the X server over a connection of its own;
// on Wayland it shares Qt's connection with an event queue of its own; under any other Qt
// platform it fails. The surface must outlive the presenter.
Result<std::unique_ptr<Presenter>> open_software_presenter(QWindow& surface, uint32_t width,
                                                           uint32_t height);

// The Viewer's choice, made in this one place: OpenGL, unless its renderer works in software on
// X11 or Wayland, then the software presenter. LUMIVANE_PRESENTER=opengl or =software forces one
// (benchmarks, tests).
Result<std::unique_ptr<Presenter>> open_video_presenter(QWindow& surface, uint32_t width,
                                                        uint32_t height);

}  // namespace lumivane
