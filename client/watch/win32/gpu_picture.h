// A decoded picture that stays on the GPU: the Direct3D 11 decoder's NV12 texture slice, which a
// presenter on the same device converts straight from.
#pragma once

#include <d3d11.h>
#include <mfobjects.h>
#include <wrl/client.h>

#include "client/watch/h264_decoder.h"

namespace lumivane {

struct GpuPicture {
    // Holding the sample keeps the decoder from reusing the picture's surface.
    Microsoft::WRL::ComPtr<IMFSample> sample;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;  // NV12, owned by the decoder
    UINT subresource = 0;                             // the array slice that holds the picture
};

}  // namespace lumivane
