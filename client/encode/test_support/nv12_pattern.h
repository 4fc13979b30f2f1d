// Test pictures for the encoder and the decoder: a moving, screen-like NV12 pattern, noise that
// no bitrate can hold, and the PSNR of a decoded picture against what was drawn.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/capture/nv12_frame.h"
#include "client/watch/h264_decoder.h"

namespace lumivane::test {

// An NV12 picture with tight rows.
class Nv12Image {
  public:
    Nv12Image(uint32_t width, uint32_t height)
        : width_(width), height_(height), y_(width * height), uv_(width * height / 2) {}
    Nv12View view() {
        return {y_.data(),
                static_cast<int>(width_),
                uv_.data(),
                static_cast<int>(width_),
                {width_, height_}};
    }

  private:
    uint32_t width_;
    uint32_t height_;
    std::vector<uint8_t> y_;
    std::vector<uint8_t> uv_;
};

inline uint32_t mix(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

// Picture `index` of a desktop-like scene: a gradient, a checkered window moving diagonally by a
// few pixels per picture, and a block of "text" scrolling up one row per picture.
inline void draw_screen(const Nv12View& v, int index) {
    const uint32_t w = v.size.width, h = v.size.height;
    const uint32_t box_w = w / 4, box_h = h / 4;
    const uint32_t box_x = (index * 6) % (w - box_w), box_y = (index * 3) % (h - box_h);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = v.y + static_cast<std::size_t>(y) * v.y_stride;
        for (uint32_t x = 0; x < w; ++x) {
            int value = 40 + static_cast<int>(x * 120 / w + y * 40 / h);
            if (y > h / 2) {
                // Glyph cells of 6 × 10 pixels with a 2-pixel gap, scrolling up.
                const uint32_t sy = y + index;
                const uint32_t cx = x / 8, cy = sy / 12;
                if (x % 8 < 6 && sy % 12 < 10 && (mix(cx, cy, 7) & 3) != 0 &&
                    (mix(x % 8, sy % 12, cx + cy) & 1) != 0) {
                    value = 30;
                }
            }
            if (x >= box_x && x < box_x + box_w && y >= box_y && y < box_y + box_h) {
                value = (((x - box_x) / 8 + (y - box_y) / 8) & 1) ? 220 : 50;
            }
            row[x] = static_cast<uint8_t>(value);
        }
    }
    for (uint32_t y = 0; y < h / 2; ++y) {
        uint8_t* row = v.uv + static_cast<std::size_t>(y) * v.uv_stride;
        for (uint32_t x = 0; x < w / 2; ++x) {
            const bool in_box =
                2 * x >= box_x && 2 * x < box_x + box_w && 2 * y >= box_y && 2 * y < box_y + box_h;
            row[2 * x] = static_cast<uint8_t>(in_box ? 90 : 108 + x * 40 / (w / 2));
            row[2 * x + 1] = static_cast<uint8_t>(in_box ? 170 : 108 + y * 40 / (h / 2));
        }
    }
}

// Fresh noise in every picture: more than any bitrate holds, so the rate control decides the size.
inline void draw_noise(const Nv12View& v, int index) {
    for (uint32_t y = 0; y < v.size.height; ++y) {
        for (uint32_t x = 0; x < v.size.width; ++x) {
            v.y[static_cast<std::size_t>(y) * v.y_stride + x] =
                static_cast<uint8_t>(16 + mix(x, y, index) % 220);
        }
    }
    for (uint32_t y = 0; y < v.size.height / 2; ++y) {
        for (uint32_t x = 0; x < v.size.width; ++x) {
            v.uv[static_cast<std::size_t>(y) * v.uv_stride + x] =
                static_cast<uint8_t>(16 + mix(x, y, ~index) % 224);
        }
    }
}

inline void copy_picture(const Nv12View& from, const Nv12View& to) {
    for (uint32_t y = 0; y < from.size.height; ++y) {
        std::memcpy(to.y + static_cast<std::size_t>(y) * to.y_stride,
                    from.y + static_cast<std::size_t>(y) * from.y_stride, from.size.width);
    }
    for (uint32_t y = 0; y < from.size.height / 2; ++y) {
        std::memcpy(to.uv + static_cast<std::size_t>(y) * to.uv_stride,
                    from.uv + static_cast<std::size_t>(y) * from.uv_stride, from.size.width);
    }
}

// PSNR in dB over Y, Cb and Cr of the visible part of `picture` against `expected`, which has the
// visible part's size. 99 for identical pictures.
inline double psnr(const Nv12View& expected, const DecodedPicture& picture) {
    const uint32_t w = expected.size.width, h = expected.size.height;
    const CropRect& crop = picture.crop;
    double squares = 0;
    auto add = [&](int a, int b) { squares += static_cast<double>((a - b) * (a - b)); };
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = picture.planes[0].data +
                             static_cast<std::ptrdiff_t>(y + crop.top) * picture.planes[0].stride +
                             crop.left;
        for (uint32_t x = 0; x < w; ++x) {
            add(expected.y[static_cast<std::size_t>(y) * expected.y_stride + x], row[x]);
        }
    }
    for (uint32_t y = 0; y < h / 2; ++y) {
        const std::ptrdiff_t py = y + crop.top / 2;
        for (uint32_t x = 0; x < w / 2; ++x) {
            const uint8_t* want = expected.uv + static_cast<std::size_t>(y) * expected.uv_stride;
            const std::ptrdiff_t px = x + crop.left / 2;
            int cb, cr;
            if (picture.format == PictureFormat::NV12) {
                const uint8_t* row = picture.planes[1].data + py * picture.planes[1].stride;
                cb = row[2 * px];
                cr = row[2 * px + 1];
            } else {
                cb = picture.planes[1].data[py * picture.planes[1].stride + px];
                cr = picture.planes[2].data[py * picture.planes[2].stride + px];
            }
            add(want[2 * x], cb);
            add(want[2 * x + 1], cr);
        }
    }
    const double mse = squares / (w * h * 1.5);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace lumivane::test
