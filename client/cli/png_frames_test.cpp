#include "client/cli/png_frames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "client/encode/linux/ffmpeg.h"

namespace lumivane {
namespace {

struct Rgb {
    int r, g, b;
};

// Reads a PNG back through FFmpeg's decoder as RGB24 rows.
struct DecodedPng {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

DecodedPng read_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ffmpeg::FramePtr frame(av_frame_alloc());
    EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size());
    DecodedPng png;
    if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
        avcodec_receive_frame(context.get(), frame.get()) < 0) {
        ADD_FAILURE() << "not a PNG: " << path;
        return png;
    }
    EXPECT_EQ(frame->format, AV_PIX_FMT_RGB24);
    png.width = frame->width;
    png.height = frame->height;
    for (int y = 0; y < png.height; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        png.rgb.insert(png.rgb.end(), row, row + png.width * 3);
    }
    packet->data = nullptr;  // the bytes belong to the vector
    packet->size = 0;
    return png;
}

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
