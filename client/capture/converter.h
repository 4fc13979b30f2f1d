// Converts a captured BGRA picture into an encoder's NV12 frame: the source rectangle is scaled
// into the destination rectangle (BT.709, limited range) and the rest of the frame is black. A
// Converter is set up for one geometry and reused while that geometry (its key) stays the same.
// Used by the Host video thread only.
#pragma once

#include <memory>

#include "base/result.h"
#include "client/capture/captured_frame.h"
#include "client/capture/geometry.h"
#include "client/capture/nv12_frame.h"

namespace lumivane {

struct ConverterKey {
    PixelSize texture_size;
    Rect source;
    PixelSize output_size;  // even in both directions
    Rect destination;
    bool operator==(const ConverterKey&) const = default;
};

inline ConverterKey converter_key(PixelSize texture_size, const Placement& p) {
    return {texture_size, p.source, p.output_size, p.destination};
}

// What scales and converts: the platform's fastest (on Linux libyuv's scaler with a SIMD colour
// conversion of our own; on Windows the GPU's video processor, or the portable engine where the
// device has none), libswscale (Linux only), the reference the others are tested and measured
// against, or the portable engine: our own area-averaging scaler with the same colour conversion.
enum class ConverterEngine : uint8_t { Fast, Swscale, Portable };

class Converter {
  public:
    // Fails when the rectangles do not fit their frames or the scaler cannot be set up.
    static Result<Converter> create(const ConverterKey& key,
                                    ConverterEngine engine = ConverterEngine::Fast);

    Converter(Converter&&) noexcept;
    Converter& operator=(Converter&&) noexcept;
    ~Converter();

    const ConverterKey& key() const;

    // `input` must be of the key's texture size and `output` of its output size. NV12 shares one
    // chroma sample between 2 × 2 pixels, so a destination edge on an odd coordinate moves out
    // to the even one around it. Bytes between a row's width and its stride may be overwritten.
    Status convert(const BgraView& input, const Nv12View& output);

  private:
    struct Impl;
    explicit Converter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumivane
