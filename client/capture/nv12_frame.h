// NV12 pictures in memory: what the converter writes and the encoder reads. A full-size luma plane
// followed by a half-height plane of interleaved Cb, Cr pairs, BT.709 limited range. The layout is
// FFmpeg's AV_PIX_FMT_NV12: `y`/`uv` and their strides map to an AVFrame's data[0..1] and
// linesize[0..1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/pacing/pacer.h"  // PixelSize

namespace lumivane {

// A picture someone else owns (an encoder's input frame, or an Nv12Frame). Width and height are
// even; `uv` has height / 2 rows of width bytes (width / 2 Cb, Cr pairs).
struct Nv12View {
    uint8_t* y = nullptr;
    int y_stride = 0;  // bytes from one row to the next
    uint8_t* uv = nullptr;
    int uv_stride = 0;
    PixelSize size;
};

// An NV12 picture that owns its planes: rows padded to 64 bytes and 64-byte aligned.
class Nv12Frame {
  public:
    // `size` must be even in both directions. The content is undefined until written.
    explicit Nv12Frame(PixelSize size);

    PixelSize size() const { return size_; }
    int stride() const { return stride_; }  // the same for both planes
    Nv12View view() const { return {data_.get(), stride_, uv(), stride_, size_}; }

  private:
    struct AlignedDelete {
        void operator()(uint8_t* p) const;
    };
    uint8_t* uv() const { return data_.get() + static_cast<size_t>(stride_) * size_.height; }

    PixelSize size_;
    int stride_ = 0;
    std::unique_ptr<uint8_t, AlignedDelete> data_;
};

}  // namespace lumivane
