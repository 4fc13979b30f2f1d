// The portable engine: an area-averaging scaler of our own, two target rows at a time, into the
// colour conversion. Slower than a SIMD scaler, but it needs no library and no GPU.
#include <algorithm>
#include <vector>

#include "client/capture/picture_drawer.h"

namespace lumivane {
namespace {

// The source pixels [first, end) that one target pixel (or row) covers: never empty.
struct Span {
    uint32_t first;
    uint32_t end;
};

std::vector<Span> spans(uint32_t source, uint32_t target) {
    std::vector<Span> out(target);
    for (uint32_t i = 0; i < target; ++i) {
        const auto first = static_cast<uint32_t>(uint64_t{i} * source / target);
        const auto end = static_cast<uint32_t>(uint64_t{i + 1} * source / target);
        out[i] = {first, end > first ? end : first + 1};
    }
    return out;
}

class BoxDrawer final : public PictureDrawer {
  public:
    BoxDrawer(PixelSize source, PixelSize target)
        : source_(source), target_(target), columns_(spans(source.width, target.width)),
          rows_(spans(source.height, target.height)), sums_(size_t{source.width} * 4),
          scaled_(size_t{target.width} * 4 * 2) {}

    Status draw(const uint8_t* source, int stride, const Nv12View& target, uint32_t) override {
        if (source_ == target_) {
            bgrx_to_nv12(source, stride, target);
            return {};
        }
        const int scaled_stride = static_cast<int>(target_.width * 4);
        for (uint32_t row = 0; row < target_.height; row += 2) {
            scale_row(source, stride, row, scaled_.data());
            scale_row(source, stride, row + 1, scaled_.data() + scaled_stride);
            const Nv12View pair{target.y + static_cast<ptrdiff_t>(row) * target.y_stride,
                                target.y_stride,
                                target.uv + static_cast<ptrdiff_t>(row / 2) * target.uv_stride,
                                target.uv_stride, PixelSize{target_.width, 2}};
            bgrx_to_nv12(scaled_.data(), scaled_stride, pair);
        }
        return {};
    }

  private:
    // Target row `row` into `out`: the source rows it covers summed per column, then the columns
    // of each target pixel summed, rounded to the mean.
    void scale_row(const uint8_t* source, int stride, uint32_t row, uint8_t* out) {
        const Span rows = rows_[row];
        std::fill(sums_.begin(), sums_.end(), 0u);
        for (uint32_t y = rows.first; y < rows.end; ++y) {
            const uint8_t* in = source + static_cast<ptrdiff_t>(y) * stride;
            for (size_t i = 0; i < sums_.size(); ++i) {
                sums_[i] += in[i];
            }
        }
        const uint32_t height = rows.end - rows.first;
        for (uint32_t x = 0; x < target_.width; ++x) {
            const Span columns = columns_[x];
            const uint32_t count = (columns.end - columns.first) * height;
            for (uint32_t channel = 0; channel < 3; ++channel) {
                uint32_t sum = 0;
                for (uint32_t c = columns.first; c < columns.end; ++c) {
                    sum += sums_[size_t{c} * 4 + channel];
                }
                out[size_t{x} * 4 + channel] = static_cast<uint8_t>((sum + count / 2) / count);
            }
            out[size_t{x} * 4 + 3] = 0xFF;
        }
    }

    PixelSize source_;
    PixelSize target_;
    std::vector<Span> columns_;
    std::vector<Span> rows_;
    std::vector<uint32_t> sums_;   // one source row's worth of channel sums
    std::vector<uint8_t> scaled_;  // two target rows, BGRX
};

}  // namespace

std::unique_ptr<PictureDrawer> make_box_drawer(PixelSize source, PixelSize target) {
    return std::make_unique<BoxDrawer>(source, target);
}

}  // namespace lumivane
