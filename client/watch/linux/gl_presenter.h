// The presenter on Linux: OpenGL through Qt, into a native child window of its own that the Viewer
// window embeds (QWidget::createWindowContainer). The video thread owns the OpenGL context and
// draws from its own thread, so a busy user-interface thread never delays a picture.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "client/watch/presenter.h"

class QWindow;

namespace lumivane {

// Makes the video surface: a created, not yet shown QWindow with the OpenGL format the presenter
// needs. Call on the user-interface thread with a QGuiApplication running; that thread owns the
// window, shows, resizes and destroys it.
std::unique_ptr<QWindow> create_video_surface();

// Opens a presenter for `surface` on the calling thread, which becomes the only thread that may
// use it; `width` × `height` is the surface's size in pixels (0 counts as 1). The surface must
// outlive the presenter: the window's owner stops the video thread before destroying it.
Result<std::unique_ptr<Presenter>> open_gl_presenter(QWindow& surface, uint32_t width,
                                                     uint32_t height);

// Makes and drops a bare OpenGL context in the video surface's format, which loads the OpenGL
// driver: the first video surface of a process otherwise pays that on the user-interface thread
// (over 0.1 s for a CPU renderer, which loads LLVM). Any thread, but not while the user interface
// makes an OpenGL surface of its own: Qt loads its OpenGL support once, unguarded. Failures are
// left to the presenter to meet and report.
void load_opengl_driver();

// Whether OpenGL draws on the CPU here (Mesa's llvmpipe, softpipe, swrast), from a bare context's
// renderer name on `surface`: no programs are compiled, which on such a renderer take most of a
// presenter's opening. Asked once per process; any thread. An error when there is no OpenGL.
Result<bool> opengl_renders_on_cpu(QWindow& surface);

}  // namespace lumivane
