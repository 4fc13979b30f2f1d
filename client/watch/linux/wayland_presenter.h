// The software presenter on Wayland: the shared canvas (libyuv on the CPU) drawn into Wayland
// shared-memory buffers (wl_shm) that are attached to the video window's own wl_surface, on Qt's
// connection to the compositor but with an event queue of the presenter's own, so that the video
// thread never runs Qt's event handlers and Qt's thread never runs the presenter's. Buffers have
// the size the window reports in device pixels; the surface's buffer scale is left as Qt set it
// for the window (1 on the headless desktop the tests and benchmark use, the one case checked).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "client/watch/presenter.h"

class QWindow;
struct wl_display;
struct wl_surface;

namespace lumivane {

// Opens it for `surface` (a created native window) under Qt's Wayland platform, on the calling
// thread, which becomes the only thread that may use it. The surface must outlive the presenter.
Result<std::unique_ptr<Presenter>> open_wayland_shm_presenter(QWindow& surface, uint32_t width,
                                                              uint32_t height);

// The surface to draw into, asked before each picture: null while the window has none (Qt's
// Wayland windows drop theirs while hidden; the picture is then not drawn), an error once the
// window is gone.
using WaylandSurfaceSource = std::function<Result<wl_surface*>()>;

// The same on any connection to a compositor; `display` must outlive the presenter.
Result<std::unique_ptr<Presenter>> open_shm_presenter(wl_display* display,
                                                      WaylandSurfaceSource surface, uint32_t width,
                                                      uint32_t height);

}  // namespace lumivane
