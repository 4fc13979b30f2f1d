// The Direct3D 11 device of a media thread: made once per thread, shared with the transforms and
// presenter that thread drives.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include "base/result.h"

namespace lumivane {

struct GpuDevice {
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;  // the immediate context
    LUID adapter_luid{};                                  // picks the encoder of the same GPU
};

// A hardware device with BGRA and video support at feature level 11_1 or 11_0, multithread
// protected: the decoder's and encoder's own threads use it through their device managers.
//
// Where no hardware device can be made (a virtual machine, a remote desktop, the basic display
// adapter, Wine), WARP, the system's CPU renderer, stands in so that such a PC still watches: with
// the same flags, and without video support if WARP refuses that. A device without video support
// has no video processor, so the presenter then converts with a pixel shader. The error is the
// hardware device's.
Result<GpuDevice> create_gpu_device();

}  // namespace lumivane
