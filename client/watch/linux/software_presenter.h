// The presenter for a PC whose OpenGL is rendered in software (Mesa's llvmpipe in virtual machines,
// on remote desktops, on old laptops): libyuv scales and converts each picture on the CPU straight
// into an X11 shared-memory image of the surface's size, which the X server copies into the
// window. Same letterbox, black bands and BT.709 colours as the OpenGL presenter, at a fraction of
// the CPU that drawing through software OpenGL costs.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "client/watch/presenter.h"

class QWindow;

namespace lumivane {

// Opens a presenter for `surface` (a created native window) on the calling thread, which becomes
// the only thread that may use it; it talks to the X server over a connection of its own, so it
// fails under any Qt platform but X11's (xcb). The surface must outlive the presenter.
Result<std::unique_ptr<Presenter>> open_software_presenter(QWindow& surface, uint32_t width,
                                                           uint32_t height);

// The Viewer's choice, made in this one place: OpenGL, unless its renderer works in software on
// X11, then the software presenter; on Wayland always OpenGL, the one that reaches a Wayland
// window. LUMIVANE_PRESENTER=opengl or =software forces one (benchmarks, tests).
Result<std::unique_ptr<Presenter>> open_video_presenter(QWindow& surface, uint32_t width,
                                                        uint32_t height);

}  // namespace lumivane
