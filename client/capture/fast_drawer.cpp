// The default engine: libyuv's SIMD scaler into a BGRX picture of the target size (skipped when the
// sizes match), then our own SIMD colour conversion (bgrx_nv12.cpp). libyuv converts RGB to YUV
// only with BT.601 coefficients, and the encoder signals BT.709, so that step is ours.
#include <libyuv/scale_argb.h>

#include <cstdlib>
#include <new>

#include "client/capture/picture_drawer.h"

namespace lumivane {
namespace {

struct FreeDelete {
    void operator()(uint8_t* p) const { std::free(p); }
};

class FastDrawer final : public PictureDrawer {
  public:
    FastDrawer(PixelSize source, PixelSize target) : source_(source), target_(target) {
        if (source_ != target_) {
            scaled_stride_ = static_cast<int>((target_.width * 4 + 63) & ~63u);
            scaled_.reset(static_cast<uint8_t*>(
                std::aligned_alloc(64, static_cast<size_t>(scaled_stride_) * target_.height)));
        }
    }

    bool ready() const { return source_ == target_ || scaled_ != nullptr; }

    Status draw(const uint8_t* source, int stride, const Nv12View& target, uint32_t) override {
        if (scaled_) {
            // Box filtering averages every source pixel when shrinking, as the reference does;
            // libyuv uses bilinear filtering when it enlarges.
            if (libyuv::ARGBScale(source, stride, static_cast<int>(source_.width),
                                  static_cast<int>(source_.height), scaled_.get(), scaled_stride_,
                                  static_cast<int>(target_.width), static_cast<int>(target_.height),
                                  libyuv::kFilterBox) != 0) {
                return fail("The picture could not be converted");
            }
            source = scaled_.get();
            stride = scaled_stride_;
        }
        bgrx_to_nv12(source, stride, target);
        return {};
    }

  private:
    PixelSize source_;
    PixelSize target_;
    std::unique_ptr<uint8_t, FreeDelete> scaled_;  // the scaled picture, when the sizes differ
    int scaled_stride_ = 0;
};

}  // namespace

std::unique_ptr<PictureDrawer> make_fast_drawer(PixelSize source, PixelSize target) {
    auto drawer = std::make_unique<FastDrawer>(source, target);
    return drawer->ready() ? std::move(drawer) : nullptr;
}

}  // namespace lumivane
