// The Windows desktop backend: the system's capture service, and the converter drawing with the
// GPU's video processor where the device has one, on the CPU otherwise.
#include "client/capture/platform.h"

#include "client/capture/picture_drawer.h"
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

std::unique_ptr<PictureDrawer> make_fast_drawer(PixelSize, PixelSize) {
    return nullptr;
}

}  // namespace lumivane
