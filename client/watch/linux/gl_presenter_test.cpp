#include "client/watch/linux/gl_presenter.h"

#include <gtest/gtest.h>

#include "client/watch/linux/software_presenter.h"

#include <sys/socket.h>
#include <wayland-client.h>
#include <wayland-server.h>

#include <QGuiApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "client/encode/test_support/encoder_harness.h"
#include "client/encode/test_support/nv12_pattern.h"
#include "client/watch/linux/test_support/gui_test.h"
#include "client/watch/linux/wayland_presenter.h"
#include "client/watch/test_support/quadrant_picture.h"
#include "client/watch/video_thread.h"

namespace lumivane {
namespace {

using test::QuadrantPicture;
using test::Rgb;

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

// Both presenters draw the same letterbox, bands and colours: each test runs with each.
class PresenterTest : public test::GuiTest, public testing::WithParamInterface<bool> {
  protected:
    bool software() const { return GetParam(); }

    Result<std::unique_ptr<Presenter>> open_presenter(uint32_t width, uint32_t height) {
        return software() ? open_software_presenter(*surface_, width, height)
                          : open_gl_presenter(*surface_, width, height);
    }

    void SetUp() override {
        test::GuiTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        surface_ = create_video_surface();
        show_surface(*surface_, 200, 200);
        QOpenGLContext probe;
        probe.setFormat(surface_->requestedFormat());
        if (!software() && !probe.create()) {
            GTEST_SKIP() << "OpenGL 3.3 is not available on the test display";
        }
        thread_ = std::make_unique<PresenterThread>();
        auto opened = thread_->run([this] { return open_presenter(200, 200); });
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
        // libyuv's conversion caps Cb's weight in blue at 2.0 (8-bit coefficients) where BT.709
        // has 2.112: saturated blues and greens come out up to 16 levels of blue off.
        const int blue_tolerance = software() ? 18 : 8;
        EXPECT_EQ(test::letterbox_fault(
                      rect, width, height, crop_width,
                      [&](int x, int y) {
                          const QRgb pixel = image.pixel(x, y);
                          return Rgb{qRed(pixel), qGreen(pixel), qBlue(pixel)};
                      },
                      blue_tolerance),
                  "");
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        save_screenshot(image, name);
    }

    std::unique_ptr<QWindow> surface_;
    std::unique_ptr<PresenterThread> thread_;
};

// 160 × 90 visible out of 160 × 96 coded, in a square window: bands above and below. Planar
// chroma first, then NV12, as when a decoder moves to interleaved chroma mid-stream.
TEST_P(PresenterTest, ShowsTheCropLetterboxedWithBlackBandsInBothPlaneLayouts) {
    for (const PictureFormat format : {PictureFormat::YUV420P, PictureFormat::NV12}) {
        SCOPED_TRACE(format == PictureFormat::NV12 ? "NV12" : "YUV420P");
        QuadrantPicture quadrants(format, 160, 96, {0, 0, 160, 90});
        ASSERT_TRUE(present(quadrants.picture));
        expect_letterboxed({0, 44, 200, 156}, 200, 200, 160);
    }
}

TEST_P(PresenterTest, ResizePresentsAtTheNewSizeAndZeroKeepsTheOldOne) {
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
TEST_P(PresenterTest, HonoursACropOffsetFromTheOrigin) {
    QuadrantPicture quadrants(PictureFormat::NV12, 128, 128, {16, 32, 112, 96});  // 96 × 64
    ASSERT_TRUE(present(quadrants.picture));
    expect_letterboxed({0, 33, 200, 166}, 200, 200, 96);
}

// Qt drops a Wayland window's surface while the window is hidden and makes a new one when it
// shows again: the presenter leaves pictures out meanwhile, draws into the new surface after, and
// says so plainly once the window itself is gone.
TEST_P(PresenterTest, OnWaylandFollowsTheWindowsNewSurfaceAndFailsPlainlyOnceItIsGone) {
    if (!software() || !test::qt_on_wayland()) {
        GTEST_SKIP() << "the Wayland software presenter's own case";
    }
    EXPECT_EQ(thread_->run([&] { return thread_->presenter()->way(); }),
              "the CPU (Wayland shared memory)");
    QuadrantPicture quadrants(PictureFormat::YUV420P, 160, 96, {0, 0, 160, 90});
    ASSERT_TRUE(present(quadrants.picture));

    surface_->hide();
    QCoreApplication::processEvents();
    EXPECT_TRUE(present(quadrants.picture));
    surface_->show();
    ASSERT_TRUE(process_events_until([&] { return surface_->isExposed(); }));
    ASSERT_TRUE(resize(200, 200));
    ASSERT_TRUE(present(quadrants.picture));
    expect_letterboxed({0, 44, 200, 156}, 200, 200, 160);

    surface_->destroy();
    const Status presented = present(quadrants.picture);
    ASSERT_FALSE(presented);
    EXPECT_EQ(presented.error(), "the video window's Wayland surface is gone");
}

// The Viewer's choice: the software presenter where OpenGL renders on the CPU, on X11 and
// Wayland alike, unless LUMIVANE_PRESENTER forces one.
TEST_P(PresenterTest, TheViewerDrawsInSoftwareWhereOpenGLRendersOnTheCpu) {
    if (software()) {
        GTEST_SKIP() << "one choice for both cases";
    }
    auto on_cpu = thread_->run([&] { return opengl_renders_on_cpu(*surface_); });
    ASSERT_TRUE(on_cpu) << on_cpu.error();
    const std::string software_way =
        test::qt_on_wayland() ? "the CPU (Wayland shared memory)" : "the CPU (shared memory)";
    auto way_chosen = [&](const char* forced) {
        if (forced) {
            setenv("LUMIVANE_PRESENTER", forced, 1);
        } else {
            unsetenv("LUMIVANE_PRESENTER");
        }
        auto opened = thread_->run([&] { return open_video_presenter(*surface_, 200, 200); });
        unsetenv("LUMIVANE_PRESENTER");
        if (!opened) {
            return "fails: " + opened.error();
        }
        return thread_->run([&] {
            const std::string way = (*opened)->way();
            opened->reset();
            return way;
        });
    };
    EXPECT_EQ(way_chosen(nullptr), *on_cpu ? software_way : "OpenGL");
    EXPECT_EQ(way_chosen("software"), software_way);
    EXPECT_EQ(way_chosen("opengl"), "OpenGL");
}

// Counts what the video thread presented, so that the test knows when to look.
class CountingPresenter final : public ForwardingPresenter {
  public:
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        int presents = 0;
    };
    CountingPresenter(std::unique_ptr<Presenter> inner, std::shared_ptr<Count> count)
        : ForwardingPresenter(std::move(inner)), count_(std::move(count)) {}
    Status present(const DecodedPicture& picture) override {
        Status presented = ForwardingPresenter::present(picture);
        std::lock_guard lock(count_->mutex);
        count_->presents += presented ? 1 : 0;
        count_->changed.notify_all();
        return presented;
    }

  private:
    std::shared_ptr<Count> count_;
};

// The whole Viewer picture path: x264's stream, decoded and presented by the video thread from its
// own OpenGL context, at 1:1 between black bands in a window wider than the picture.
TEST_P(PresenterTest, VideoThreadShowsTheLastPictureOfARealStream) {
    constexpr int FRAMES = 3;
    resize_surface(*surface_, 400, 240);
    thread_.reset();  // the video thread brings its own presenter

    test::EncoderHarness harness(encoder_config(320, 240, 30, 4'000'000));
    Channel<VideoMessage> channel;
    Sender<VideoMessage> sender = channel.sender();
    for (int i = 0; i < FRAMES; ++i) {
        for (auto& unit : harness.encode([&](const Nv12View& v) { test::draw_screen(v, i); },
                                         i * test::frame_ticks(30))) {
            sender.send({VideoMessage::Frame{std::move(unit.data),
                                             std::chrono::nanoseconds(unit.sample_time * 100),
                                             unit.keyframe, std::chrono::steady_clock::now()}});
        }
    }

    auto count = std::make_shared<CountingPresenter::Count>();
    std::vector<std::string> failures;
    VideoThreadArguments arguments;
    arguments.receiver = std::move(channel);
    arguments.report_failure = [&](std::string text) { failures.push_back(std::move(text)); };
    arguments.open_presenter = [&](uint32_t width,
                                   uint32_t height) -> Result<std::unique_ptr<Presenter>> {
        auto opened = open_presenter(width, height);
        if (!opened) {
            return opened;
        }
        return std::unique_ptr<Presenter>(
            std::make_unique<CountingPresenter>(std::move(*opened), count));
    };
    arguments.client_width = 400;
    arguments.client_height = 240;
    arguments.video_width = 320;
    arguments.video_height = 240;
    arguments.frame_rate = 30;
    arguments.statistics_folder = std::nullopt;
    std::jthread video_thread = start_video_thread(std::move(arguments));
    {
        std::unique_lock lock(count->mutex);
        // The first picture at once, then the newest of the rest.
        ASSERT_TRUE(count->changed.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return count->presents == 2; }));
    }
    const QImage image = grab_surface(*surface_);
    sender.send({VideoMessage::Stop{}});
    video_thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    save_screenshot(image, software() ? "VideoThreadShowsTheLastPictureOfARealStream_software"
                                      : "VideoThreadShowsTheLastPictureOfARealStream");

    // The shown luma against each drawn picture: the last one matches within the coding loss.
    std::vector<double> mean_error;
    for (int i = 0; i < FRAMES; ++i) {
        test::Nv12Image drawn(320, 240);
        test::draw_screen(drawn.view(), i);
        double total = 0;
        for (int y = 0; y < 240; ++y) {
            for (int x = 0; x < 320; ++x) {
                const QRgb p = image.pixel(x + 40, y);
                const double luma =
                    16 + 219 * (0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p)) / 255;
                total += std::abs(luma - drawn.view().y[y * 320 + x]);
            }
        }
        mean_error.push_back(total / (320 * 240));
    }
    EXPECT_LT(mean_error[FRAMES - 1], 4.0);
    EXPECT_GT(mean_error[FRAMES - 2], 2 * mean_error[FRAMES - 1])
        << mean_error[FRAMES - 2] << " against " << mean_error[FRAMES - 1];

    for (int x : {0, 39, 360, 399}) {
        EXPECT_EQ(image.pixel(x, 120) & 0xFFFFFF, 0u) << "band column " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Presenters, PresenterTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Software" : "OpenGL"; });

// A compositor of the test's own (libwayland's server side, no globals but its display) on one
// end of a socket pair: the presenter refuses it, saying what is missing.
TEST(ShmPresenterTest, ACompositorWithoutSharedMemoryBuffersIsRefusedPlainly) {
    wl_display* server = wl_display_create();
    ASSERT_NE(server, nullptr);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_NE(wl_client_create(server, ends[0]), nullptr);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            wl_event_loop_dispatch(wl_display_get_event_loop(server), 10);
            wl_display_flush_clients(server);
        }
    });
    wl_display* client = wl_display_connect_to_fd(ends[1]);
    ASSERT_NE(client, nullptr);

    auto opened = open_shm_presenter(
        client, []() -> Result<wl_surface*> { return static_cast<wl_surface*>(nullptr); }, 64, 64);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "the Wayland compositor offers no shared-memory buffers (wl_shm)");

    wl_display_disconnect(client);
    stop = true;
    loop.join();
    wl_display_destroy(server);
}

}  // namespace
}  // namespace lumivane
