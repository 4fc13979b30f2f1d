#include "client/cli/png_frames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "client/cli/test_support/read_png.h"

namespace lumivane {
namespace {

using test::DecodedPng;
using test::read_png;
using test::Rgb;

// A 64 × 48 coded picture showing 64 × 40: red left, blue right, magenta below the crop.
struct TestPicture {
    explicit TestPicture(PictureFormat format) {
        constexpr int W = 64, H = 48, STRIDE = 96;
        y.assign(STRIDE * H, 0);
        u.assign(STRIDE * H / 2, 0);
        v.assign(STRIDE * H / 2, 0);
        for (int row = 0; row < H; ++row) {
            for (int x = 0; x < W; ++x) {
                y[row * STRIDE + x] = row >= 40 ? 150 : x < 32 ? 63 : 32;
            }
        }
        for (int row = 0; row < H / 2; ++row) {
            for (int x = 0; x < W / 2; ++x) {
                const uint8_t cb = row >= 20 ? 230 : x < 16 ? 102 : 240;
                const uint8_t cr = row >= 20 ? 230 : x < 16 ? 240 : 118;
                if (format == PictureFormat::NV12) {
                    u[row * STRIDE + 2 * x] = cb;
                    u[row * STRIDE + 2 * x + 1] = cr;
                } else {
                    u[row * STRIDE + x] = cb;
                    v[row * STRIDE + x] = cr;
                }
            }
        }
        picture.format = format;
        picture.width = W;
        picture.height = H;
        picture.crop = {0, 0, 64, 40};
        picture.planes = {PicturePlane{y.data(), STRIDE}, PicturePlane{u.data(), STRIDE},
                          PicturePlane{v.data(), STRIDE}};
    }
    std::vector<uint8_t> y, u, v;
    DecodedPicture picture;
};

TEST(WritePng, WritesTheCropInBt709Colours) {
    const std::string path = "/tmp/png_frames_test_" + std::to_string(getpid()) + ".png";
    for (const PictureFormat format : {PictureFormat::YUV420P, PictureFormat::NV12}) {
        SCOPED_TRACE(format == PictureFormat::NV12 ? "NV12" : "YUV420P");
        TestPicture test(format);
        ASSERT_TRUE(write_png(test.picture, path));
        const DecodedPng png = read_png(path);
        ASSERT_EQ(png.width, 64);
        ASSERT_EQ(png.height, 40);
        for (const auto& [x, y, want] :
             {std::tuple{4, 4, Rgb{255, 0, 0}}, std::tuple{60, 36, Rgb{0, 0, 255}},
              std::tuple{20, 39, Rgb{255, 0, 0}}}) {
            const Rgb got = png.at(x, y);
            EXPECT_NEAR(got.r, want.r, 8) << x << "," << y;
            EXPECT_NEAR(got.g, want.g, 8) << x << "," << y;
            EXPECT_NEAR(got.b, want.b, 8) << x << "," << y;
        }
    }
    std::remove(path.c_str());
}

TEST(WritePng, SaysWhyTheFileCannotBeWritten) {
    TestPicture test(PictureFormat::NV12);
    auto written = write_png(test.picture, "/nonexistent-folder/frame.png");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              "/nonexistent-folder/frame.png: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumivane
