// The Viewer's H.264 decoder on Windows: Media Foundation's H.264 transform, in low-latency mode.
// On a Direct3D 11 device whose decoder can use it, pictures stay on the GPU (`GpuPicture`);
// otherwise they are decoded into system memory as NV12 planes, which any presenter uploads. The
// second way keeps a PC without a capable GPU (a virtual machine, a remote desktop, the basic
// display adapter) watching.
#pragma once

#include <d3d11.h>

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "client/watch/h264_decoder.h"

namespace lumivane {

// Opens the decoder on `device` (multithread protected), or in system memory when `device` is
// null or the decoder cannot decode on it. Call, decode and destroy on one thread; the decoder
// initialises COM for the multithreaded apartment there while it lives.
Result<std::unique_ptr<H264Decoder>> open_mf_h264_decoder(ID3D11Device* device, uint16_t width,
                                                          uint16_t height, uint16_t frame_rate);

}  // namespace lumivane
