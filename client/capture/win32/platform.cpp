// The Windows desktop backend. The capture service and the picture converter are not wired in yet:
// going live fails with a clear text instead.
#include "client/capture/platform.h"

#include "client/capture/picture_drawer.h"

namespace lumivane {
namespace {

constexpr const char* kNotYet = "Screen capture is not available in this build for Windows";

class UnavailableCapturer final : public ScreenCapturer {
  public:
    Result<OpenedCapture> open_capture(SourceId, uint32_t, uint64_t, CaptureCallback) override {
        return fail(kNotYet);
    }
};

}  // namespace

CaptureBackend capture_backend() {
    return CaptureBackend::Windows;
}

std::unique_ptr<ScreenCapturer> make_screen_capturer() {
    return std::make_unique<UnavailableCapturer>();
}

std::unique_ptr<PictureDrawer> make_swscale_drawer(PixelSize, PixelSize) {
    return nullptr;
}

std::unique_ptr<PictureDrawer> make_fast_drawer(PixelSize, PixelSize) {
    return nullptr;
}

}  // namespace lumivane
