#include "client/capture/platform.h"

#include <unistd.h>

#include "client/capture/linux/x11_capture.h"
#include "client/capture/linux/x11_sources.h"

namespace lumivane {

// Wayland (a portal screen cast) would be tried here before X11 once it exists.
std::unique_ptr<SourceEnumerator> make_source_enumerator() {
    return std::make_unique<X11SourceEnumerator>("", static_cast<uint32_t>(getpid()));
}

std::unique_ptr<ScreenCapturer> make_screen_capturer() {
    return std::make_unique<X11ScreenCapturer>("");
}

}  // namespace lumivane
