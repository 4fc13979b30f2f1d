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

// For each target pixel, `taps` source pixels from `first[i]` with their weights (flattened, `taps`
// per pixel); pixels that need fewer carry zero weights.
struct Filter {
    uint32_t taps = 0;
    std::vector<uint32_t> first;
    std::vector<uint32_t> weights;
};

Filter filter(uint32_t source, uint32_t target) {
    std::vector<std::vector<double>> all(target);
    std::vector<uint32_t> firsts(target);
    const double scale = static_cast<double>(source) / target;
    uint32_t taps = 1;
    for (uint32_t i = 0; i < target; ++i) {
        std::vector<double>& weights = all[i];
        if (source >= target) {
            // The overlap of each source pixel with the target pixel's footprint.
            const double start = i * scale, end = (i + 1) * scale;
            firsts[i] = static_cast<uint32_t>(start);
            const auto last = std::min(source, static_cast<uint32_t>(std::ceil(end)));
            for (uint32_t j = firsts[i]; j < last; ++j) {
                weights.push_back(std::min(end, j + 1.0) - std::max(start, double(j)));
            }
        } else {
            // Between the two nearest source pixel centres, clamped at the edges.
            const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, source - 1.0);
            firsts[i] = std::min(static_cast<uint32_t>(centre), source - 1);
            const double fraction = centre - firsts[i];
            weights.push_back(1.0 - fraction);
            if (firsts[i] + 1 < source) {
                weights.push_back(fraction);
            }
        }
        taps = std::max(taps, static_cast<uint32_t>(weights.size()));
    }
    taps = std::min(taps, source);
    Filter out;
    out.taps = taps;
    out.first.resize(target);
    out.weights.assign(size_t{target} * taps, 0);
    for (uint32_t i = 0; i < target; ++i) {
        std::vector<double>& weights = all[i];
        // Near the end the taps start earlier, with zero weights in front.
        uint32_t first = firsts[i];
        if (first + taps > source) {
            const uint32_t shift = first + taps - source;
            first -= shift;
            weights.insert(weights.begin(), shift, 0.0);
        }
        weights.resize(taps, 0.0);
        double total = 0;
        for (double w : weights) {
            total += w;
        }
        out.first[i] = first;
        uint32_t* fixed = &out.weights[size_t{i} * taps];
        uint32_t sum = 0;
        for (uint32_t k = 0; k < taps; ++k) {
            fixed[k] = static_cast<uint32_t>(std::lround(weights[k] / total * (1 << kWeightBits)));
            sum += fixed[k];
        }
        // Rounding leftovers go to the heaviest tap, so that flat colours stay exact.
        *std::max_element(fixed, fixed + taps) += (1u << kWeightBits) - sum;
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
        uint32_t* __restrict sums = sums_.data();
        const size_t count = sums_.size();
        const uint32_t* row_weights = &rows_.weights[size_t{row} * rows_.taps];
        for (uint32_t k = 0; k < rows_.taps; ++k) {
            const uint8_t* __restrict in =
                source + static_cast<ptrdiff_t>(rows_.first[row] + k) * stride;
            const uint32_t w = row_weights[k];
            if (k == 0) {
                for (size_t i = 0; i < count; ++i) {
                    sums[i] = in[i] * w;
                }
            } else {
                for (size_t i = 0; i < count; ++i) {
                    sums[i] += in[i] * w;
                }
            }
        }
        constexpr int shift = 2 * kWeightBits;
        constexpr uint64_t half = uint64_t{1} << (shift - 1);
        const uint32_t taps = columns_.taps;
        const uint32_t* weights = columns_.weights.data();
        for (uint32_t x = 0; x < target_.width; ++x, weights += taps) {
            const uint32_t* column = sums + size_t{columns_.first[x]} * 4;
            uint64_t b = 0, g = 0, r = 0;
            for (uint32_t k = 0; k < taps; ++k, column += 4) {
                b += uint64_t{column[0]} * weights[k];
                g += uint64_t{column[1]} * weights[k];
                r += uint64_t{column[2]} * weights[k];
            }
            out[size_t{x} * 4] = static_cast<uint8_t>((b + half) >> shift);
            out[size_t{x} * 4 + 1] = static_cast<uint8_t>((g + half) >> shift);
            out[size_t{x} * 4 + 2] = static_cast<uint8_t>((r + half) >> shift);
            out[size_t{x} * 4 + 3] = 0xFF;
        }
    }

    PixelSize source_;
    PixelSize target_;
    Filter columns_;
    Filter rows_;
    std::vector<uint32_t> sums_;   // one source row's weighted channels (< 2^22)
    std::vector<uint8_t> scaled_;  // two target rows, BGRX
};

}  // namespace

std::unique_ptr<PictureDrawer> make_portable_drawer(PixelSize source, PixelSize target) {
    return std::make_unique<PortableDrawer>(source, target);
}

}  // namespace lumivane
