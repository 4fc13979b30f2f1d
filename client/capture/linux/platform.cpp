/*
 * Chooses the Linux capture backend once per process and builds the Source list and the screen
 * capturer for it. LUMIVANE_CAPTURE set to "portal" or "x11" forces a backend; otherwise a Wayland
 * session gets the portal and every other session gets X11.
 */
#include "client/capture/platform.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "client/capture/linux/portal_capture.h"
#include "client/capture/linux/x11_capture.h"
#include "client/capture/linux/x11_sources.h"

namespace lumivane {

CaptureBackend capture_backend() {
    // A function-local static runs the lambda only on the first call, so later changes to the
    // environment do not switch backends for the rest of the process.
    static const CaptureBackend backend = [] {
        const char* forced = std::getenv("LUMIVANE_CAPTURE");
        if (forced && std::string_view(forced) == "portal") {
            return CaptureBackend::Portal;
        }
        if (forced && std::string_view(forced) == "x11") {
            return CaptureBackend::X11;
        }
        // An X11 client on a Wayland desktop sees only the other X11 clients.
        const char* session = std::getenv("XDG_SESSION_TYPE");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // XDG_SESSION_TYPE decides whenever it is set: "x11" with WAYLAND_DISPLAY="wayland-0"
        // still gives X11. Only when it is unset does a non-empty WAYLAND_DISPLAY pick the portal.
        if (session ? std::string_view(session) == "wayland" : (wayland && *wayland)) {
            return CaptureBackend::Portal;
        }
        return CaptureBackend::X11;
    }();
    return backend;
}

std::unique_ptr<SourceEnumerator> make_source_enumerator() {
    if (capture_backend() == CaptureBackend::Portal) {
        return std::make_unique<PortalSourceEnumerator>();
    }
    return std::make_unique<X11SourceEnumerator>("", static_cast<uint32_t>(getpid()));
}

std::unique_ptr<ScreenCapturer> make_screen_capturer() {
    if (capture_backend() == CaptureBackend::Portal) {
        return std::make_unique<PortalScreenCapturer>();
    }
    return std::make_unique<X11ScreenCapturer>("");
}

}  // namespace lumivane
