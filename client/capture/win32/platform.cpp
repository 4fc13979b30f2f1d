// The Windows desktop backend: the system's capture service, and the converter drawing with the
// GPU's video processor where the device has one, on the CPU otherwise.
#include "client/capture/platform.h"

#include <atomic>

#include "client/capture/picture_drawer.h"
#include "client/capture/win32/video_processor_drawer.h"
#include "client/capture/win32/wgc_capture.h"
#include "client/capture/win32/wgc_service.h"

namespace lumivane {

CaptureBackend capture_backend() {
    return CaptureBackend::Windows;
}

std::unique_ptr<ScreenCapturer> make_screen_capturer() {
    return std::make_unique<WgcScreenCapturer>(std::make_unique<WgcService>());
}

std::unique_ptr<PictureDrawer> make_swscale_drawer(PixelSize, PixelSize) {
    return nullptr;
}

// The video processor where the GPU device has one. Once it could not be set up, the CPU draws
// from then on without asking again: each attempt makes a device.
std::unique_ptr<PictureDrawer> make_fast_drawer(PixelSize source, PixelSize target) {
    static std::atomic<bool> no_video_processor{false};
    if (!no_video_processor) {
        if (auto drawer = open_video_processor_drawer(source, target)) {
            return std::move(*drawer);
        }
        no_video_processor = true;
    }
    return make_portable_drawer(source, target);
}

}  // namespace lumivane
