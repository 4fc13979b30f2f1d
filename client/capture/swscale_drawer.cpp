// The reference engine: libswscale's bilinear scaler and colour conversion.
#include <cstring>
#include <optional>

#include "client/capture/picture_drawer.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace lumivane {
namespace {

// Bilinear scaling from chroma computed for every input pixel: sharper colour edges and, as
// swscale's packed-RGB path for it is better vectorised, about half the time per frame.
constexpr int kScaling = SWS_BILINEAR | SWS_FULL_CHR_H_INP;

struct SwsDelete {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

class SwscaleDrawer final : public PictureDrawer {
  public:
    SwscaleDrawer(PixelSize source, PixelSize target, SwsContext* scaler)
        : source_(source), target_(target), scaler_(scaler) {}

    Status draw(const uint8_t* source, int stride, const Nv12View& target,
                uint32_t row_room) override {
        const uint8_t* const src[] = {source};
        const int src_stride[] = {stride};
        // The scaler writes whole SIMD blocks, up to the next multiple of 16 bytes of a row. That
        // may spill into the right-hand bar (filled afterwards) or the row's padding, never
        // further.
        const uint32_t written = (target_.width + 15) & ~15u;
        if (written <= row_room) {
            return scale(src, src_stride, target);
        }
        // Rows too tight for the spill: scale into a padded picture and copy it over.
        if (!scratch_) {
            scratch_.emplace(target_);
        }
        const Nv12View s = scratch_->view();
        if (Status scaled = scale(src, src_stride, s); !scaled) {
            return scaled;
        }
        for (uint32_t row = 0; row < target_.height; ++row) {
            std::memcpy(target.y + static_cast<ptrdiff_t>(row) * target.y_stride,
                        s.y + static_cast<ptrdiff_t>(row) * s.y_stride, target_.width);
        }
        for (uint32_t row = 0; row < target_.height / 2; ++row) {
            std::memcpy(target.uv + static_cast<ptrdiff_t>(row) * target.uv_stride,
                        s.uv + static_cast<ptrdiff_t>(row) * s.uv_stride, target_.width);
        }
        return {};
    }

  private:
    Status scale(const uint8_t* const src[], const int src_stride[], const Nv12View& to) {
        uint8_t* const dst[] = {to.y, to.uv};
        const int dst_stride[] = {to.y_stride, to.uv_stride};
        if (sws_scale(scaler_.get(), src, src_stride, 0, static_cast<int>(source_.height), dst,
                      dst_stride) != static_cast<int>(target_.height)) {
            return fail("The picture could not be converted");
        }
        return {};
    }

    PixelSize source_;
    PixelSize target_;
    std::unique_ptr<SwsContext, SwsDelete> scaler_;
    std::optional<Nv12Frame> scratch_;  // made when the output's rows are too tight
};

}  // namespace

std::unique_ptr<PictureDrawer> make_swscale_drawer(PixelSize source, PixelSize target) {
    std::unique_ptr<SwsContext, SwsDelete> scaler(sws_getContext(
        static_cast<int>(source.width), static_cast<int>(source.height), AV_PIX_FMT_BGR0,
        static_cast<int>(target.width), static_cast<int>(target.height), AV_PIX_FMT_NV12, kScaling,
        nullptr, nullptr, nullptr));
    if (!scaler) {
        return nullptr;
    }
    // Capture is full-range RGB; the encoder expects BT.709 studio range.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(scaler.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
        return nullptr;
    }
    return std::make_unique<SwscaleDrawer>(source, target, scaler.release());
}

}  // namespace lumivane
