// The presenters' test picture: four solid quadrants whose shown colours say whether conversion,
// letterbox and crop are right, on any platform.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/watch/h264_decoder.h"
#include "client/watch/presenter.h"

namespace lumivane::test {

struct Rgb {
    int r, g, b;
};

// A picture of four solid quadrants (red, green / blue, white) inside its crop, with magenta
// outside it, so that a crop that is not honoured shows. Rows are padded beyond the width.
struct QuadrantPicture {
    static constexpr uint8_t YCC[4][3] = {
        {63, 102, 240},   // red in BT.709 limited range
        {173, 42, 26},    // green
        {32, 240, 118},   // blue
        {235, 128, 128},  // white
    };
    static constexpr Rgb RGB[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

    QuadrantPicture(PictureFormat format, int width, int height, CropRect crop) {
        const int stride = width + 32, chroma_stride = stride;
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        planes[0].assign(static_cast<size_t>(stride) * height, 0);
        planes[1].assign(static_cast<size_t>(chroma_stride) * ch, 0);
        planes[2].assign(static_cast<size_t>(chroma_stride) * ch, 0);
        auto sample = [&](int x, int y, int component) -> uint8_t {
            if (x < crop.left || x >= crop.right || y < crop.top || y >= crop.bottom) {
                return component == 0 ? 150 : 230;  // magenta
            }
            const int q = (x >= crop.left + crop.width() / 2 ? 1 : 0) +
                          (y >= crop.top + crop.height() / 2 ? 2 : 0);
            return YCC[q][component];
        };
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                planes[0][static_cast<size_t>(y) * stride + x] = sample(x, y, 0);
            }
        }
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                const size_t at = static_cast<size_t>(y) * chroma_stride;
                if (format == PictureFormat::NV12) {
                    planes[1][at + 2 * x] = sample(2 * x, 2 * y, 1);
                    planes[1][at + 2 * x + 1] = sample(2 * x, 2 * y, 2);
                } else {
                    planes[1][at + x] = sample(2 * x, 2 * y, 1);
                    planes[2][at + x] = sample(2 * x, 2 * y, 2);
                }
            }
        }
        picture.format = format;
        picture.width = static_cast<uint32_t>(width);
        picture.height = static_cast<uint32_t>(height);
        picture.crop = crop;
        picture.planes = {PicturePlane{planes[0].data(), stride},
                          PicturePlane{planes[1].data(), chroma_stride},
                          PicturePlane{planes[2].data(), chroma_stride}};
    }

    std::vector<uint8_t> planes[3];
    DecodedPicture picture;
};

// What is wrong with a shown surface that should hold the quadrant picture letterboxed at `rect`:
// black outside it, the four colours inside it away from the midlines where filtering blends them
// over two chroma samples. Names the first wrong pixel; empty when all are right. `pixel(x, y)`
// reads the surface as Rgb.
template <class Pixel>
std::string letterbox_fault(const PictureRect& rect, int width, int height, int crop_width,
                            Pixel pixel, int blue_tolerance = 8) {
    const int mid_x = (rect.left + rect.right) / 2, mid_y = (rect.top + rect.bottom) / 2;
    const int blend = 4 * (rect.right - rect.left) / crop_width + 2;
    const auto text = [](const char* what, int x, int y, Rgb got) {
        return std::string(what) + " pixel (" + std::to_string(x) + ", " + std::to_string(y) +
               ") is " + std::to_string(got.r) + "," + std::to_string(got.g) + "," +
               std::to_string(got.b);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb got = pixel(x, y);
            if (x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom) {
                if (got.r != 0 || got.g != 0 || got.b != 0) {
                    return text("band", x, y, got);
                }
                continue;
            }
            if (std::abs(x - mid_x) <= blend || std::abs(y - mid_y) <= blend) {
                continue;
            }
            const Rgb want = QuadrantPicture::RGB[(x >= mid_x ? 1 : 0) + (y >= mid_y ? 2 : 0)];
            if (std::abs(got.r - want.r) > 8 || std::abs(got.g - want.g) > 8 ||
                std::abs(got.b - want.b) > blue_tolerance) {
                return text("picture", x, y, got) + ", expected " + std::to_string(want.r) + "," +
                       std::to_string(want.g) + "," + std::to_string(want.b);
            }
        }
    }
    return {};
}

}  // namespace lumivane::test
