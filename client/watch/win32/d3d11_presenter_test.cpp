// The Direct3D 11 presenter in a real window, with what it drew read back from the back buffer.
//
// Wine has no video processor (no ID3D11VideoDevice), so under Wine only the pixel-shader
// conversion runs here and the video-processor cases skip, saying so; that path is checked only
// on a real Windows PC.
#include "client/watch/win32/d3d11_presenter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/watch/overlay_panel_style.h"
#include "client/watch/test_support/quadrant_picture.h"
#include "client/watch/win32/gpu_picture.h"
#include "client/watch/win32/test_support/read_back.h"
#include "client/watch/win32/test_support/test_window.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;
using test::QuadrantPicture;
using test::Rgb;

using test::Shown;

const char* conversion_name(D3d11Conversion conversion) {
    return conversion == D3d11Conversion::Best ? "VideoProcessor" : "PixelShader";
}

// Each case runs with the device's best conversion (the video processor on a PC) and with the
// pixel shader.
class D3d11PresenterTest : public testing::TestWithParam<D3d11Conversion> {
  protected:
    void SetUp() override {
        window_ = test::create_test_window();
        ASSERT_NE(window_, nullptr) << "no window: " << GetLastError();
        auto gpu = create_gpu_device();
        ASSERT_TRUE(gpu) << gpu.error();
        gpu_ = std::move(*gpu);
        D3d11PresenterOptions options;
        options.conversion = GetParam();
        options.before_present = [this](ID3D11Texture2D& back_buffer) { read_back(back_buffer); };
        auto opened = open_d3d11_presenter(gpu_, window_, 1000, 1000, std::move(options));
        ASSERT_TRUE(opened) << opened.error();
        presenter_ = std::move(*opened);
        if (GetParam() == D3d11Conversion::Best && presenter_->way() != "the video processor") {
            GTEST_SKIP() << "this device has no video processor (Wine has none): it draws with "
                         << presenter_->way() << ", which the PixelShader cases check";
        }
    }

    void TearDown() override {
        presenter_.reset();
        if (window_) {
            DestroyWindow(window_);
        }
    }

    void read_back(ID3D11Texture2D& back_buffer) {
        shown_ = test::read_back(*gpu_.device.Get(), *gpu_.context.Get(), back_buffer);
        ASSERT_FALSE(shown_.bgra.empty()) << "the back buffer could not be read";
    }

    // Black outside `rect`, the four quadrant colours inside it, away from the midlines where
    // filtering blends them over two chroma samples. The first failing pixel is reported.
    void expect_letterboxed(const PictureRect& rect, uint32_t width, uint32_t height,
                            int crop_width) {
        ASSERT_EQ(shown_.width, width);
        ASSERT_EQ(shown_.height, height);
        EXPECT_EQ(test::letterbox_fault(rect, int(width), int(height), crop_width,
                                        [&](int x, int y) { return shown_.at(x, y); }),
                  "");
    }

    HWND window_ = nullptr;
    GpuDevice gpu_;
    std::unique_ptr<Presenter> presenter_;
    Shown shown_;
};

// A 1080-line stream as decoded (1088 coded lines) in a square window: bands above and below,
// only the visible lines shown. Planar chroma first, then NV12, as when a decoder moves to
// interleaved chroma mid-stream.
TEST_P(D3d11PresenterTest, ShowsTheCropLetterboxedWithBlackBandsInBothPlaneLayouts) {
    for (const PictureFormat format : {PictureFormat::YUV420P, PictureFormat::NV12}) {
        SCOPED_TRACE(format == PictureFormat::NV12 ? "NV12" : "YUV420P");
        QuadrantPicture quadrants(format, 1920, 1088, {0, 0, 1920, 1080});
        ASSERT_TRUE(presenter_->present(quadrants.picture));
        expect_letterboxed({0, 219, 1000, 781}, 1000, 1000, 1920);
    }
}

TEST_P(D3d11PresenterTest, ResizePresentsAtTheNewSizeAndZeroKeepsTheOldOne) {
    QuadrantPicture quadrants(PictureFormat::NV12, 1280, 720, {0, 0, 1280, 720});
    ASSERT_TRUE(presenter_->present(quadrants.picture));

    // A wide window: bands left and right.
    ASSERT_TRUE(presenter_->resize(2000, 900));
    ASSERT_TRUE(presenter_->present(quadrants.picture));
    expect_letterboxed({200, 0, 1800, 900}, 2000, 900, 1280);

    // A minimised window reports zeros; the picture keeps the old geometry.
    ASSERT_TRUE(presenter_->resize(0, 0));
    ASSERT_TRUE(presenter_->resize(0, 50));
    ASSERT_TRUE(presenter_->present(quadrants.picture));
    expect_letterboxed({200, 0, 1800, 900}, 2000, 900, 1280);
}

// A crop that starts inside the coded picture on both axes, and an odd-sized picture.
TEST_P(D3d11PresenterTest, HonoursACropOffsetFromTheOriginAndOddSizes) {
    ASSERT_TRUE(presenter_->resize(200, 200));
    QuadrantPicture offset(PictureFormat::NV12, 128, 128, {16, 32, 112, 96});  // 96 × 64
    ASSERT_TRUE(presenter_->present(offset.picture));
    expect_letterboxed({0, 33, 200, 166}, 200, 200, 96);

    QuadrantPicture odd(PictureFormat::YUV420P, 161, 91, {0, 0, 161, 91});
    ASSERT_TRUE(presenter_->present(odd.picture));
    expect_letterboxed({0, 43, 200, 156}, 200, 200, 161);
}

// The panel darkens the picture's top-left corner and carries light text; no lines hide it.
TEST_P(D3d11PresenterTest, OverlayShowsATranslucentPanelUntilItHasNoLines) {
    QuadrantPicture quadrants(PictureFormat::NV12, 1920, 1088, {0, 0, 1920, 1080});
    ASSERT_TRUE(presenter_->set_overlay({"decoded in system memory", "drawn with a shader"}));
    ASSERT_TRUE(presenter_->present(quadrants.picture));
    const int left = PANEL_MARGIN, top = 219 + PANEL_MARGIN;
    const Rgb corner = shown_.at(left + 1, top + 1);
    EXPECT_NEAR(corner.r, 255 - PANEL_ALPHA, 8) << "the panel's background over red";
    EXPECT_EQ(shown_.at(left - 1, top - 1).r, 255) << "the picture beside the panel";
    int text_pixels = 0;
    for (int y = top; y < top + 40; ++y) {
        for (int x = left; x < left + 200; ++x) {
            const Rgb p = shown_.at(x, y);
            text_pixels += p.g > 128 && p.b > 128 ? 1 : 0;
        }
    }
    EXPECT_GT(text_pixels, 50) << "no light text in the panel";

    ASSERT_TRUE(presenter_->set_overlay({}));
    ASSERT_TRUE(presenter_->present(quadrants.picture));
    expect_letterboxed({0, 219, 1000, 781}, 1000, 1000, 1920);
}

// Pictures that cannot be drawn give an error, never a crash; a crop reaching past the picture
// is clamped into it.
TEST_P(D3d11PresenterTest, RefusesPicturesThatCannotBeDrawnAndClampsTheCrop) {
    QuadrantPicture clamped(PictureFormat::NV12, 160, 90, {0, 0, 160, 90});
    clamped.picture.crop = {-8, -8, 400, 90};
    ASSERT_TRUE(presenter_->present(clamped.picture));
    expect_letterboxed({0, 219, 1000, 781}, 1000, 1000, 160);

    struct Case {
        const char* what;
        void (*spoil)(DecodedPicture&);
    };
    const Case cases[] = {
        {"no size", [](DecodedPicture& p) { p.width = 0; }},
        {"crop outside",
         [](DecodedPicture& p) {
             p.crop = {200, 0, 300, 90};
         }},
        {"empty crop",
         [](DecodedPicture& p) {
             p.crop = {10, 10, 10, 20};
         }},
        {"no chroma", [](DecodedPicture& p) { p.planes[1].data = nullptr; }},
        {"short rows", [](DecodedPicture& p) { p.planes[0].stride = 100; }},
        {"too large", [](DecodedPicture& p) { p.width = 20000; }},
    };
    for (const Case& c : cases) {
        QuadrantPicture bad(PictureFormat::NV12, 160, 90, {0, 0, 160, 90});
        c.spoil(bad.picture);
        auto presented = presenter_->present(bad.picture);
        ASSERT_FALSE(presented) << c.what;
        EXPECT_FALSE(presented.error().empty()) << c.what;
    }
}

// A picture decoded on the GPU: drawn where the device can read NV12 textures (a video processor,
// or NV12 shader views), a clear error where it cannot (Wine).
TEST_P(D3d11PresenterTest, DrawsAPictureDecodedOnTheGpuOrSaysWhyNot) {
    constexpr int W = 320, H = 192;
    QuadrantPicture quadrants(PictureFormat::NV12, W, H, {0, 0, W, 180});
    std::vector<uint8_t> nv12(static_cast<size_t>(W) * H * 3 / 2);
    for (int y = 0; y < H; ++y) {
        std::memcpy(&nv12[static_cast<size_t>(y) * W], quadrants.planes[0].data() + y * (W + 32),
                    W);
    }
    for (int y = 0; y < H / 2; ++y) {
        std::memcpy(&nv12[static_cast<size_t>(W) * H + static_cast<size_t>(y) * W],
                    quadrants.planes[1].data() + y * (W + 32), W);
    }
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = W;
    desc.Height = H;
    desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    const D3D11_SUBRESOURCE_DATA data{nv12.data(), W, 0};
    auto gpu_picture = std::make_shared<GpuPicture>();
    if (FAILED(gpu_.device->CreateTexture2D(&desc, &data, &gpu_picture->texture))) {
        GTEST_SKIP() << "this device makes no NV12 textures";
    }
    DecodedPicture picture = quadrants.picture;
    picture.planes = {};
    picture.gpu = gpu_picture;

    auto presented = presenter_->present(picture);
    if (presented) {
        expect_letterboxed({0, 219, 1000, 781}, 1000, 1000, W);
    } else {
        EXPECT_EQ(presenter_->way(), "a pixel shader");
        EXPECT_NE(presented.error().find("no video processor"), std::string::npos)
            << presented.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Conversions, D3d11PresenterTest,
                         testing::Values(D3d11Conversion::Best, D3d11Conversion::PixelShader),
                         [](const auto& info) { return conversion_name(info.param); });

}  // namespace
}  // namespace lumivane
