// The portable engine: a separable scaler of our own (each target pixel the area-weighted mean of
// the source pixels it covers when shrinking, bilinear when enlarging), two target rows at a time,
// into the colour conversion. Slower than a SIMD scaler, but it needs no library and no GPU.
#include <algorithm>
#include <cmath>
#include <vector>

#include "client/capture/picture_drawer.h"

namespace lumivane {
namespace {

constexpr int kWeightBits = 14;  // the weights of one target pixel sum to 1 << kWeightBits
constexpr int kCarryBits = 8;    // fraction kept between the two passes

struct Taps {
    uint32_t first = 0;             // the first source pixel
    std::vector<uint32_t> weights;  // of first, first + 1, …
};

// For each target pixel, the source pixels it takes and their weights.
std::vector<Taps> filter(uint32_t source, uint32_t target) {
    std::vector<Taps> out(target);
    const double scale = static_cast<double>(source) / target;
    for (uint32_t i = 0; i < target; ++i) {
        std::vector<double> weights;
        uint32_t first = 0;
        if (source >= target) {
            // The overlap of each source pixel with the target pixel's footprint.
            const double start = i * scale, end = (i + 1) * scale;
            first = static_cast<uint32_t>(start);
            const auto last = std::min(source, static_cast<uint32_t>(std::ceil(end)));
            for (uint32_t j = first; j < last; ++j) {
                weights.push_back(std::min(end, j + 1.0) - std::max(start, double(j)));
            }
        } else {
            // Between the two nearest source pixel centres, clamped at the edges.
            const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, source - 1.0);
            first = std::min(static_cast<uint32_t>(centre), source - 1);
            const double fraction = centre - first;
            weights.push_back(1.0 - fraction);
            if (first + 1 < source) {
                weights.push_back(fraction);
            }
        }
        double total = 0;
        for (double w : weights) {
            total += w;
        }
        Taps& taps = out[i];
        taps.first = first;
        uint32_t sum = 0;
        for (double w : weights) {
            taps.weights.push_back(
                static_cast<uint32_t>(std::lround(w / total * (1 << kWeightBits))));
            sum += taps.weights.back();
        }
        // Rounding leftovers go to the heaviest tap, so that flat colours stay exact.
        auto heaviest = std::max_element(taps.weights.begin(), taps.weights.end());
        *heaviest += (1u << kWeightBits) - sum;
    }
    return out;
}

class PortableDrawer final : public PictureDrawer {
  public:
    PortableDrawer(PixelSize source, PixelSize target)
        : source_(source),
          target_(target),
          columns_(filter(source.width, target.width)),
          rows_(filter(source.height, target.height)),
          sums_(size_t{source.width} * 4),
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
    // Target row `row` into `out` (BGRX): the source rows it takes, weighted per column, then the
    // columns of each target pixel, weighted.
    void scale_row(const uint8_t* source, int stride, uint32_t row, uint8_t* out) {
        const Taps& rows = rows_[row];
        std::fill(sums_.begin(), sums_.end(), 0u);
        for (size_t k = 0; k < rows.weights.size(); ++k) {
            const uint8_t* in = source + static_cast<ptrdiff_t>(rows.first + k) * stride;
            const uint32_t w = rows.weights[k];
            for (size_t i = 0; i < sums_.size(); ++i) {
                sums_[i] += in[i] * w;
            }
        }
        constexpr int shift = kWeightBits - kCarryBits;
        for (uint32_t& sum : sums_) {
            sum = (sum + (1u << (shift - 1))) >> shift;
        }
        constexpr int final_shift = kWeightBits + kCarryBits;
        for (uint32_t x = 0; x < target_.width; ++x) {
            const Taps& columns = columns_[x];
            for (uint32_t channel = 0; channel < 3; ++channel) {
                uint32_t sum = 0;
                for (size_t k = 0; k < columns.weights.size(); ++k) {
                    sum += sums_[(columns.first + k) * 4 + channel] * columns.weights[k];
                }
                out[size_t{x} * 4 + channel] =
                    static_cast<uint8_t>((sum + (1u << (final_shift - 1))) >> final_shift);
            }
            out[size_t{x} * 4 + 3] = 0xFF;
        }
    }

    PixelSize source_;
    PixelSize target_;
    std::vector<Taps> columns_;
    std::vector<Taps> rows_;
    std::vector<uint32_t> sums_;   // one source row's weighted channels
    std::vector<uint8_t> scaled_;  // two target rows, BGRX
};

}  // namespace

std::unique_ptr<PictureDrawer> make_portable_drawer(PixelSize source, PixelSize target) {
    return std::make_unique<PortableDrawer>(source, target);
}

}  // namespace lumivane
