// The presenter on Windows: Direct3D 11 into a flip-model swap chain over the Viewer window's
// client area. Pictures are converted and scaled by the GPU's video processor where the device has
// one, and by a pixel shader where it has none (WARP without video support, Wine).
#pragma once

#include <windows.h>

#include <d3d11.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "client/gpu/win32/gpu_device.h"
#include "client/watch/presenter.h"

namespace lumivane {

enum class D3d11Conversion : uint8_t {
    Best,         // the video processor where the device has a usable one, else a pixel shader
    PixelShader,  // a pixel shader even where there is a video processor
};

struct D3d11PresenterOptions {
    uint16_t frame_rate = 60;  // the stream's; the video processor's content description
    D3d11Conversion conversion = D3d11Conversion::Best;
    // Called with the finished back buffer just before it is shown, on the presenting thread: for
    // tests, since a flip-model buffer's content is gone once presented.
    std::function<void(ID3D11Texture2D& back_buffer)> before_present;
};

// Opens a presenter for `window` on the calling thread, which becomes the only thread that may use
// it; `width` × `height` is the client size in pixels (0 counts as 1). Pictures decoded on the GPU
// must come from the same device. The window must outlive the presenter.
Result<std::unique_ptr<Presenter>> open_d3d11_presenter(const GpuDevice& gpu, HWND window,
                                                        uint32_t width, uint32_t height,
                                                        D3d11PresenterOptions options = {});

}  // namespace lumivane
