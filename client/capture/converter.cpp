#include "client/capture/converter.h"

#include <algorithm>
#include <cstring>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace lumivane {
namespace {

// BT.709 limited-range black.
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;

// Bilinear scaling from chroma computed for every input pixel: sharper colour edges and, as
// swscale's packed-RGB path for it is better vectorised, about half the time per frame.
constexpr int kScaling = SWS_BILINEAR | SWS_FULL_CHR_H_INP;

struct SwsDelete {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

void fill(uint8_t* plane, int stride, Rect area, uint8_t value) {
    for (uint32_t y = area.top; y < area.bottom; ++y) {
        std::memset(plane + static_cast<ptrdiff_t>(y) * stride + area.left, value, area.width());
    }
}

// Fills `frame` outside `inner` (in bytes and rows of the plane).
void fill_around(uint8_t* plane, int stride, uint32_t width, uint32_t height, Rect inner,
                 uint8_t value) {
    fill(plane, stride, {0, 0, width, inner.top}, value);
    fill(plane, stride, {0, inner.bottom, width, height}, value);
    fill(plane, stride, {0, inner.top, inner.left, inner.bottom}, value);
    fill(plane, stride, {inner.right, inner.top, width, inner.bottom}, value);
}

bool fits(Rect r, PixelSize size) {
    return r.left <= r.right && r.top <= r.bottom && r.right <= size.width &&
           r.bottom <= size.height;
}

}  // namespace

struct Converter::Impl {
    ConverterKey key;
    Rect target;                                    // the destination on the chroma grid
    std::unique_ptr<SwsContext, SwsDelete> scaler;  // none when nothing is drawn
    std::optional<Nv12Frame> scratch;               // made when the output's rows are too tight
};

Converter::Converter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Converter::Converter(Converter&&) noexcept = default;
Converter& Converter::operator=(Converter&&) noexcept = default;
Converter::~Converter() = default;

const ConverterKey& Converter::key() const {
    return impl_->key;
}

Result<Converter> Converter::create(const ConverterKey& key) {
    if (key.output_size.width % 2 != 0 || key.output_size.height % 2 != 0 ||
        !fits(key.source, key.texture_size) || !fits(key.destination, key.output_size)) {
        return fail("The picture does not fit the encoder's frame");
    }
    auto impl = std::make_unique<Impl>();
    impl->key = key;
    const Rect& d = key.destination;
    impl->target = {d.left & ~1u, d.top & ~1u, std::min(key.output_size.width, (d.right + 1) & ~1u),
                    std::min(key.output_size.height, (d.bottom + 1) & ~1u)};
    if (key.source.width() == 0 || key.source.height() == 0 || d.width() == 0 || d.height() == 0) {
        impl->target = {};
        return Converter(std::move(impl));
    }
    impl->scaler.reset(sws_getContext(static_cast<int>(key.source.width()),
                                      static_cast<int>(key.source.height()), AV_PIX_FMT_BGR0,
                                      static_cast<int>(impl->target.width()),
                                      static_cast<int>(impl->target.height()), AV_PIX_FMT_NV12,
                                      kScaling, nullptr, nullptr, nullptr));
    if (!impl->scaler) {
        return fail("The picture converter could not be set up");
    }
    // Capture is full-range RGB; the encoder expects BT.709 studio range.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(impl->scaler.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
        return fail("The picture converter could not be set up");
    }
    return Converter(std::move(impl));
}

Status Converter::convert(const BgraView& input, const Nv12View& output) {
    const ConverterKey& key = impl_->key;
    if (!(input.size == key.texture_size) || !(output.size == key.output_size) || !input.data ||
        !output.y || !output.uv) {
        return fail("The picture does not fit the encoder's frame");
    }
    const Rect& t = impl_->target;
    const PixelSize out = key.output_size;
    if (impl_->scaler) {
        const uint8_t* const src[] = {input.data +
                                      static_cast<ptrdiff_t>(key.source.top) * input.stride +
                                      static_cast<ptrdiff_t>(key.source.left) * 4};
        const int src_stride[] = {input.stride};
        // The scaler writes whole SIMD blocks, up to the next multiple of 16 bytes of a row. That
        // may spill into the right-hand bar (filled below) or the row's padding, never further.
        const uint32_t written = (t.width() + 15) & ~15u;
        if (t.left + written <=
            static_cast<uint32_t>(std::min(output.y_stride, output.uv_stride))) {
            uint8_t* const dst[] = {
                output.y + static_cast<ptrdiff_t>(t.top) * output.y_stride + t.left,
                output.uv + static_cast<ptrdiff_t>(t.top / 2) * output.uv_stride + t.left};
            const int dst_stride[] = {output.y_stride, output.uv_stride};
            if (sws_scale(impl_->scaler.get(), src, src_stride, 0,
                          static_cast<int>(key.source.height()), dst,
                          dst_stride) != static_cast<int>(t.height())) {
                return fail("The picture could not be converted");
            }
        } else {
            // Rows too tight for the spill: scale into a padded picture and copy it over.
            if (!impl_->scratch) {
                impl_->scratch.emplace(PixelSize{t.width(), t.height()});
            }
            const Nv12View s = impl_->scratch->view();
            uint8_t* const dst[] = {s.y, s.uv};
            const int dst_stride[] = {s.y_stride, s.uv_stride};
            if (sws_scale(impl_->scaler.get(), src, src_stride, 0,
                          static_cast<int>(key.source.height()), dst,
                          dst_stride) != static_cast<int>(t.height())) {
                return fail("The picture could not be converted");
            }
            for (uint32_t row = 0; row < t.height(); ++row) {
                std::memcpy(
                    output.y + static_cast<ptrdiff_t>(t.top + row) * output.y_stride + t.left,
                    s.y + static_cast<ptrdiff_t>(row) * s.y_stride, t.width());
            }
            for (uint32_t row = 0; row < t.height() / 2; ++row) {
                std::memcpy(
                    output.uv + static_cast<ptrdiff_t>(t.top / 2 + row) * output.uv_stride + t.left,
                    s.uv + static_cast<ptrdiff_t>(row) * s.uv_stride, t.width());
            }
        }
    }
    fill_around(output.y, output.y_stride, out.width, out.height, t, kBlackLuma);
    fill_around(output.uv, output.uv_stride, out.width, out.height / 2,
                {t.left, t.top / 2, t.right, t.bottom / 2}, kBlackChroma);
    return {};
}

}  // namespace lumivane
