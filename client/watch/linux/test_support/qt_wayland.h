// Qt in tests on a headless Wayland desktop: with LUMIVANE_TEST_QT_PLATFORM=wayland the test
// program's Qt application runs on a headless mutter, and what a window shows is read back from
// the compositor's own screen cast of its monitor (a Wayland client may read no other pixels).
#pragma once

#include <QImage>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/capture/linux/test_support/wayland_session.h"

namespace lumivane::test {

inline bool qt_on_wayland() {
    const char* platform = std::getenv("LUMIVANE_TEST_QT_PLATFORM");
    return platform && std::string_view(platform) == "wayland";
}

// The headless Wayland desktop the application runs on; null on X11.
inline WaylandSession*& qt_wayland_desktop() {
    static WaylandSession* desktop = nullptr;
    return desktop;
}

// Starts the desktop and points Qt at it; call before the application is made. The error says
// why it cannot start.
inline Status start_qt_wayland_desktop() {
    auto desktop = put_qt_on_headless_wayland();
    if (!desktop) {
        return fail("the headless Wayland compositor cannot start: " + desktop.error());
    }
    qt_wayland_desktop() = *desktop;
    return {};
}

// What the Wayland desktop's monitor shows now, as the compositor composed it; a null image
// with `why_not` set when there is none.
inline QImage grab_wayland_monitor(std::string* why_not) {
    if (!qt_wayland_desktop()) {
        *why_not = "Qt does not run on the headless Wayland desktop";
        return {};
    }
    auto frame = qt_wayland_desktop()->grab_monitor();
    if (!frame) {
        *why_not = frame.error();
        return {};
    }
    const BgraView& pixels = frame->pixels();
    // B G R X words are what QImage calls RGB32 on this little-endian machine.
    return QImage(pixels.data, static_cast<int>(pixels.size.width),
                  static_cast<int>(pixels.size.height), pixels.stride, QImage::Format_RGB32)
        .copy();
}

}  // namespace lumivane::test
