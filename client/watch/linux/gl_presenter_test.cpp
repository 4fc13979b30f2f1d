#include "client/watch/linux/gl_presenter.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QWindow>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "client/watch/linux/test_support/gui_test.h"

namespace lumivane {
namespace {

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

// The thread that owns the presenter, as the video thread does: OpenGL calls happen only here.
class PresenterThread {
  public:
    PresenterThread() : thread_([this] { loop(); }) {}
    template <class F>
    auto run(F&& job) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(job));
        auto done = task.get_future();
        jobs_sender_.send([&task] { task(); });
        return done.get();
    }

    ~PresenterThread() {
        run([this] { presenter_.reset(); });
        jobs_sender_ = {};
        thread_.join();
    }

    std::unique_ptr<Presenter>& presenter() { return presenter_; }

  private:
    void loop() {
        while (auto job = jobs_.receive()) {
            (*job)();
        }
    }

    Channel<std::function<void()>> jobs_;
    Sender<std::function<void()>> jobs_sender_ = jobs_.sender();
    std::unique_ptr<Presenter> presenter_;
    std::thread thread_;
};

class GlPresenterTest : public test::GuiTest {
  protected:
    void SetUp() override {
        test::GuiTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        surface_ = create_video_surface();
        show_surface(*surface_, 200, 200);
        QOpenGLContext probe;
        probe.setFormat(surface_->requestedFormat());
        if (!probe.create()) {
            GTEST_SKIP() << "OpenGL 3.3 is not available on the test display";
        }
        thread_ = std::make_unique<PresenterThread>();
        auto opened = thread_->run([this] { return open_gl_presenter(*surface_, 200, 200); });
        ASSERT_TRUE(opened) << opened.error();
        thread_->presenter() = std::move(*opened);
    }

    void TearDown() override {
        thread_.reset();
        surface_.reset();
    }

    Status present(const DecodedPicture& picture) {
        return thread_->run([&] { return thread_->presenter()->present(picture); });
    }
    Status resize(uint32_t width, uint32_t height) {
        return thread_->run([&] { return thread_->presenter()->resize(width, height); });
    }

    // Black outside `rect`, the four quadrant colours inside it, away from the midlines where
    // filtering blends them over two chroma samples. The first failing pixel is reported.
    void expect_letterboxed(const PictureRect& rect, int width, int height, int crop_width) {
        QImage image = grab_surface(*surface_);
        ASSERT_EQ(image.width(), width);
        ASSERT_EQ(image.height(), height);
        const int mid_x = (rect.left + rect.right) / 2, mid_y = (rect.top + rect.bottom) / 2;
        const int blend = 4 * (rect.right - rect.left) / crop_width + 2;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const QRgb pixel = image.pixel(x, y);
                const Rgb got{qRed(pixel), qGreen(pixel), qBlue(pixel)};
                const bool inside =
                    x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
                if (!inside) {
                    ASSERT_TRUE(got.r == 0 && got.g == 0 && got.b == 0)
                        << "band pixel (" << x << ", " << y << ") is " << got.r << "," << got.g
                        << "," << got.b;
                    continue;
                }
                if (std::abs(x - mid_x) <= blend || std::abs(y - mid_y) <= blend) {
                    continue;
                }
                const Rgb want = QuadrantPicture::RGB[(x >= mid_x ? 1 : 0) + (y >= mid_y ? 2 : 0)];
                ASSERT_TRUE(std::abs(got.r - want.r) <= 8 && std::abs(got.g - want.g) <= 8 &&
                            std::abs(got.b - want.b) <= 8)
                    << "picture pixel (" << x << ", " << y << ") is " << got.r << "," << got.g
                    << "," << got.b << ", expected " << want.r << "," << want.g << "," << want.b;
            }
        }
        save_screenshot(image, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    std::unique_ptr<QWindow> surface_;
    std::unique_ptr<PresenterThread> thread_;
};

// 160 × 90 visible out of 160 × 96 coded, in a square window: bands above and below.
TEST_F(GlPresenterTest, ShowsTheCropLetterboxedWithBlackBandsInBothPlaneLayouts) {
    for (const PictureFormat format : {PictureFormat::NV12, PictureFormat::YUV420P}) {
        SCOPED_TRACE(format == PictureFormat::NV12 ? "NV12" : "YUV420P");
        QuadrantPicture quadrants(format, 160, 96, {0, 0, 160, 90});
        ASSERT_TRUE(present(quadrants.picture));
        expect_letterboxed({0, 44, 200, 156}, 200, 200, 160);
    }
}

TEST_F(GlPresenterTest, ResizePresentsAtTheNewSizeAndZeroKeepsTheOldOne) {
    QuadrantPicture quadrants(PictureFormat::YUV420P, 160, 96, {0, 0, 160, 90});
    ASSERT_TRUE(present(quadrants.picture));

    // A wide window: bands left and right.
    resize_surface(*surface_, 300, 100);
    ASSERT_TRUE(resize(300, 100));
    ASSERT_TRUE(present(quadrants.picture));
    expect_letterboxed({61, 0, 238, 100}, 300, 100, 160);

    // A minimised window reports zeros; the picture keeps the old geometry.
    ASSERT_TRUE(resize(0, 0));
    ASSERT_TRUE(resize(0, 50));
    ASSERT_TRUE(present(quadrants.picture));
    expect_letterboxed({61, 0, 238, 100}, 300, 100, 160);
}

// A crop that starts inside the coded picture on both axes.
TEST_F(GlPresenterTest, HonoursACropOffsetFromTheOrigin) {
    QuadrantPicture quadrants(PictureFormat::NV12, 128, 128, {16, 32, 112, 96});  // 96 × 64
    ASSERT_TRUE(present(quadrants.picture));
    expect_letterboxed({0, 33, 200, 166}, 200, 200, 96);
}

}  // namespace
}  // namespace lumivane
