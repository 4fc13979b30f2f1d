// Our own BGRX → NV12 colour conversion (BT.709, limited range), with SSE2 where the compiler has
// it: shared by every platform's converter.
#include <cstddef>

#include "client/capture/picture_drawer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumivane {
namespace {

// Fixed-point BT.709 limited-range coefficients, scaled by 2^15 for one pixel. Chroma is taken
// from the sum of four pixels, so its coefficients carry 2^13: the same 2^15 scale for their mean.
// Each row of chroma coefficients sums to zero, so greys stay exactly neutral.
constexpr int kShift = 15;
constexpr int kYr = 5983, kYg = 20127, kYb = 2032;  // 219/255 × (0.2126, 0.7152, 0.0722)
constexpr int kUr = -824, kUg = -2774, kUb = 3598;  // 224/255 × (-Kr, -Kg, 1-Kb) / 1.8556 / 4
constexpr int kVr = 3598, kVg = -3268, kVb = -330;  // 224/255 × (1-Kr, -Kg, -Kb) / 1.5748 / 4
constexpr int kLumaBias = (16 << kShift) + (1 << (kShift - 1));
constexpr int kChromaBias = (128 << kShift) + (1 << (kShift - 1));

uint8_t luma(const uint8_t* p) {
    return static_cast<uint8_t>((kYb * p[0] + kYg * p[1] + kYr * p[2] + kLumaBias) >> kShift);
}

// The chroma pair of the 2 × 2 block whose top-left pixel is at `top` (`bottom` below it).
void chroma(const uint8_t* top, const uint8_t* bottom, uint8_t* uv) {
    const int b = top[0] + top[4] + bottom[0] + bottom[4];
    const int g = top[1] + top[5] + bottom[1] + bottom[5];
    const int r = top[2] + top[6] + bottom[2] + bottom[6];
    uv[0] = static_cast<uint8_t>((kUb * b + kUg * g + kUr * r + kChromaBias) >> kShift);
    uv[1] = static_cast<uint8_t>((kVb * b + kVg * g + kVr * r + kChromaBias) >> kShift);
}

#if defined(__SSE2__)
constexpr int kBlock = 16;  // pixels per step

// Lanes 0 and 2 of `a`, then lanes 0 and 2 of `b`.
__m128i even_lanes(__m128i a, __m128i b) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

// Adds each 32-bit lane to its neighbour: lanes 0 and 2 hold the sums of the pairs.
__m128i pair_sums(__m128i v) {
    return _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

// Luma of four BGRX pixels as 32-bit lanes.
__m128i luma4(__m128i pixels, __m128i coefficients, __m128i bias) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = pair_sums(_mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), coefficients));
    const __m128i hi = pair_sums(_mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), coefficients));
    return _mm_srai_epi32(_mm_add_epi32(even_lanes(lo, hi), bias), kShift);
}

// Cb, Cr, Cb, Cr of the two 2 × 2 blocks in four pixels of two rows, as 32-bit lanes.
__m128i chroma4(__m128i top, __m128i bottom, __m128i u_coefficients, __m128i v_coefficients,
                __m128i bias) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    // Each block's four pixels summed: B, G, R, X of the left block, then of the right one.
    const __m128i blocks = _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)),
                                              _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
    const __m128i u = pair_sums(_mm_madd_epi16(blocks, u_coefficients));
    const __m128i v = pair_sums(_mm_madd_epi16(blocks, v_coefficients));
    // Cb left, Cb right, Cr left, Cr right → interleaved.
    const __m128i uv = _mm_shuffle_epi32(even_lanes(u, v), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_srai_epi32(_mm_add_epi32(uv, bias), kShift);
}

// Converts the first `width - width % kBlock` pixels of two rows.
void convert_rows(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
                  uint8_t* uv, uint32_t width) {
    const __m128i y_coefficients = _mm_setr_epi16(kYb, kYg, kYr, 0, kYb, kYg, kYr, 0);
    const __m128i u_coefficients = _mm_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
    const __m128i v_coefficients = _mm_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
    const __m128i luma_bias = _mm_set1_epi32(kLumaBias);
    const __m128i chroma_bias = _mm_set1_epi32(kChromaBias);
    auto load = [](const uint8_t* p, int i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
    };
    for (uint32_t x = 0; x + kBlock <= width; x += kBlock) {
        const uint8_t* t = top + static_cast<size_t>(x) * 4;
        const uint8_t* b = bottom + static_cast<size_t>(x) * 4;
        const __m128i t0 = load(t, 0), t1 = load(t, 1), t2 = load(t, 2), t3 = load(t, 3);
        const __m128i b0 = load(b, 0), b1 = load(b, 1), b2 = load(b, 2), b3 = load(b, 3);
        auto luma16 = [&](__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
            const __m128i first = _mm_packs_epi32(luma4(p0, y_coefficients, luma_bias),
                                                  luma4(p1, y_coefficients, luma_bias));
            const __m128i second = _mm_packs_epi32(luma4(p2, y_coefficients, luma_bias),
                                                   luma4(p3, y_coefficients, luma_bias));
            return _mm_packus_epi16(first, second);
        };
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), luma16(t0, t1, t2, t3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), luma16(b0, b1, b2, b3));
        auto chroma = [&](__m128i top4, __m128i bottom4) {
            return chroma4(top4, bottom4, u_coefficients, v_coefficients, chroma_bias);
        };
        const __m128i first = _mm_packs_epi32(chroma(t0, b0), chroma(t1, b1));
        const __m128i second = _mm_packs_epi32(chroma(t2, b2), chroma(t3, b3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(first, second));
    }
}
#else
constexpr int kBlock = 1;
void convert_rows(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint32_t) {}
#endif

}  // namespace

void bgrx_to_nv12(const uint8_t* source, int stride, const Nv12View& target) {
    const uint32_t width = target.size.width;
    const uint32_t simd_width = width - width % kBlock;
    for (uint32_t row = 0; row < target.size.height; row += 2) {
        const uint8_t* top = source + static_cast<ptrdiff_t>(row) * stride;
        const uint8_t* bottom = top + stride;
        uint8_t* y_top = target.y + static_cast<ptrdiff_t>(row) * target.y_stride;
        uint8_t* y_bottom = y_top + target.y_stride;
        uint8_t* uv = target.uv + static_cast<ptrdiff_t>(row / 2) * target.uv_stride;
        convert_rows(top, bottom, y_top, y_bottom, uv, simd_width);
        for (uint32_t x = simd_width; x < width; x += 2) {
            const uint8_t* t = top + static_cast<size_t>(x) * 4;
            const uint8_t* b = bottom + static_cast<size_t>(x) * 4;
            y_top[x] = luma(t);
            y_top[x + 1] = luma(t + 4);
            y_bottom[x] = luma(b);
            y_bottom[x + 1] = luma(b + 4);
            chroma(t, b, uv + x);
        }
    }
}

}  // namespace lumivane
