// The Viewer's H.264 decoder: one Annex B access unit in, at most one picture out, in low-delay
// mode. Pictures keep the decoder's own planes (NV12, or planar 4:2:0 from a software decoder);
// nothing is converted on the CPU, the presenter uploads the planes as they are. A picture decoded
// on the GPU is copied into memory as NV12 until the presenter can take GPU surfaces.
//
// Owned and used by the Viewer video thread only. Pictures may be released on any thread and may
// outlive the decoder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace lumivane {

enum class PictureFormat : uint8_t {
    NV12,     // planes: Y, then interleaved Cb Cr at half resolution
    YUV420P,  // planes: Y, Cb, Cr, the chroma planes at half resolution
};

struct PicturePlane {
    const uint8_t* data = nullptr;
    int stride = 0;  // bytes from one row to the next
};

// The visible part of a picture, in pixels: [left, right) × [top, bottom).
struct CropRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const CropRect&) const = default;
};

// A picture that stays on the GPU (Windows' decoder in Direct3D 11 mode): only a presenter on the
// same device can draw it. Defined by the platform layer that makes it.
struct GpuPicture;

struct DecodedPicture {
    PictureFormat format = PictureFormat::NV12;
    // The stream says full range (0-255); ours is always limited (16-235).
    bool full_range = false;
    // The size of the planes as coded (1920 × 1088 for a 1080-line stream) and the part to show.
    uint32_t width = 0;
    uint32_t height = 0;
    CropRect crop;
    std::array<PicturePlane, 3> planes{};  // the third is unused for NV12; none with `gpu`
    std::shared_ptr<const GpuPicture> gpu;
    // Keeps the planes alive; the decoder never writes into a picture that is still held.
    std::shared_ptr<const void> buffer;
};

class H264Decoder {
  public:
    // Drops any picture still inside the decoder; no draining.
    virtual ~H264Decoder() = default;

    // Decodes one access unit, in arrival order. Returns the newest picture that came out (older
    // ones of the same call are released at once), none when the decoder needs more input, or the
    // library's error text. Until the first picture has come out, a non-keyframe the decoder
    // cannot use (a Viewer that joined between keyframes) yields none rather than an error. After
    // an error the decoder is not used again.
    virtual Result<std::optional<DecodedPicture>> decode(std::span<const uint8_t> access_unit,
                                                         std::chrono::nanoseconds timestamp,
                                                         bool keyframe) = 0;

    // Whether the decoder was opened on a GPU (VA-API). A stream the GPU cannot decode is still
    // decoded, in software.
    virtual bool hardware() const = 0;

    // How it decodes, for the statistics overlay ("on the GPU (VA-API)", "in system memory").
    virtual std::string way() const { return hardware() ? "on the GPU" : "in software"; }
};

// Opens a decoder for a stream of the given format (the stream's own parameter sets decide; these
// are hints). Decodes on a VA-API GPU where one exists, in software otherwise.
Result<std::unique_ptr<H264Decoder>> open_h264_decoder(uint16_t width, uint16_t height,
                                                       uint16_t frame_rate);

}  // namespace lumivane
