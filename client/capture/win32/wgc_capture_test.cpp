// The Windows capture's orchestration, driven through a stand-in of the capture service (Wine has
// no Windows.Graphics.Capture), with real Direct3D textures on the capture's own device: the
// opening order, frames handed on in system memory, the Source closing, failing steps, and the
// frame pool following the Source's size. The real service is checked for what it does where the
// runtime has no capture classes.
#include "client/capture/win32/wgc_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/win32/hresult.h"
#include "client/capture/platform.h"
#include "client/capture/win32/test_support/fake_capture_service.h"

namespace lumivane {
namespace {

using test::FakeCaptureService;
using test::FakeCaptureWorld;
using Strings = std::vector<std::string>;

constexpr SourceId MONITOR{SourceKind::Monitor, 0x10001};
constexpr uint32_t BLUE = 0xFF0000FF;  // B, G, R, X in memory: 0xFF, 0, 0, 0xFF
constexpr uint32_t GREY = 0xFF808080;

// What the capture sent, in order.
struct Received {
    // Room for every message a test gets: a frame dropped in place may make the capture send
    // the next one while the vector holds it.
    Received() { messages.reserve(64); }

    std::mutex mutex;
    std::vector<CaptureMessage> messages;

    CaptureCallback callback() {
        return [this](CaptureMessage message) {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(message));
        };
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    template <class T>
    T* at(size_t i) {
        std::lock_guard lock(mutex);
        return i < messages.size() ? std::get_if<T>(&messages[i]) : nullptr;
    }
};

uint32_t pixel(const CapturedFrame& frame, uint32_t x, uint32_t y) {
    uint32_t value = 0;
    std::memcpy(&value,
                frame.pixels().data + static_cast<ptrdiff_t>(y) * frame.pixels().stride + x * 4, 4);
    return value;
}

class WgcCaptureTest : public ::testing::Test {
  protected:
    Result<OpenedCapture> open(uint32_t frame_rate = 30) {
        WgcScreenCapturer capturer(std::make_unique<FakeCaptureService>(world));
        return capturer.open_capture(MONITOR, frame_rate, 7, received.callback());
    }

    std::shared_ptr<FakeCaptureWorld> world = std::make_shared<FakeCaptureWorld>();
    Received received;
};

TEST_F(WgcCaptureTest, OpensInOrderHandsFramesOnAndClosesSessionBeforePool) {
    auto opened = open(60);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->item_size, (PixelSize{640, 360}));
    EXPECT_EQ(world->calls(), (Strings{"monitor 65537", "size", "access", "pool 4 640x360",
                                       "frame handler", "closed handler", "session", "cursor on",
                                       "border off", "interval 166666", "start"}));

    world->add_frame(640, 360, BLUE, 640, 360, 123456789);
    EXPECT_HRESULT_SUCCEEDED(world->arrive());
    ASSERT_EQ(received.size(), 1u);
    auto* frame = received.at<CaptureFrame>(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->generation, 7u);
    EXPECT_EQ(frame->capture_time, 123456789);
    EXPECT_EQ(frame->content_size, (PixelSize{640, 360}));
    EXPECT_EQ(frame->texture_size, (PixelSize{640, 360}));
    ASSERT_TRUE(frame->frame);
    EXPECT_EQ(frame->frame.size(), (PixelSize{640, 360}));
    EXPECT_GE(frame->frame.pixels().stride, 640 * 4);
    EXPECT_EQ(pixel(frame->frame, 0, 0), BLUE);
    EXPECT_EQ(pixel(frame->frame, 639, 359), BLUE);
    // The pool's frame was closed once copied; nothing else arrived, so nothing is sent.
    EXPECT_EQ(world->calls().back(), "frame.close");
    EXPECT_HRESULT_SUCCEEDED(world->arrive());
    EXPECT_EQ(received.size(), 1u);

    const size_t before_close = world->calls().size();
    opened->capture.reset();
    const Strings calls = world->calls();
    EXPECT_EQ(Strings(calls.begin() + before_close, calls.end()),
              (Strings{"session.close", "pool.close", "session.release", "pool.release",
                       "item.release"}));
    EXPECT_EQ(world->alive(), 0);

    // The frame handed out stays readable after its capture closed; late events send nothing.
    EXPECT_EQ(pixel(frame->frame, 320, 180), BLUE);
    world->add_frame(640, 360, GREY, 640, 360, 1);
    EXPECT_HRESULT_SUCCEEDED(world->arrive());
    world->close_source();
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(WgcCaptureTest, TheSourceClosingIsReported) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    world->close_source();
    ASSERT_EQ(received.size(), 1u);
    auto* closed = received.at<SourceClosed>(0);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->generation, 7u);
}

// A failing step fails the opening with the system's message and releases what was made.
TEST_F(WgcCaptureTest, AFailingStepReleasesWhatWasMade) {
    const Strings steps = {"monitor 65537", "size",           "access",  "pool 4 640x360",
                           "frame handler", "closed handler", "session", "cursor on",
                           "border off",    "start"};
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        world = std::make_shared<FakeCaptureWorld>();
        world->fail_at = step;
        auto opened = open();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "Windows cannot capture this Source: " + hresult_text(E_FAIL));
        EXPECT_EQ(world->alive(), 0);
        const Strings calls = world->calls();
        const bool pool_made = step != "monitor 65537" && step != "size" && step != "access" &&
                               step != "pool 4 640x360";
        const bool session_made = step == "cursor on" || step == "border off" || step == "start";
        auto count = [&](const char* call) { return std::count(calls.begin(), calls.end(), call); };
        EXPECT_EQ(count("pool.close"), pool_made ? 1 : 0);
        EXPECT_EQ(count("session.close"), session_made ? 1 : 0);
        if (session_made) {
            EXPECT_LT(std::find(calls.begin(), calls.end(), "session.close"),
                      std::find(calls.begin(), calls.end(), "pool.close"));
        }
    }
}

// Neither a refused borderless request nor a system without MinUpdateInterval stops the capture.
TEST_F(WgcCaptureTest, StillCapturesWithTheBorderOrAtTheServiceRate) {
    struct Case {
        const char* what;
        int32_t access_status;
        bool has_interval;
    };
    for (const Case& c :
         {Case{"borderless access denied", 2, true}, Case{"no MinUpdateInterval", 1, false}}) {
        SCOPED_TRACE(c.what);
        world = std::make_shared<FakeCaptureWorld>();
        world->access_status = c.access_status;
        world->has_min_update_interval = c.has_interval;
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(world->calls().back(), "start");
        world->add_frame(640, 360, GREY, 640, 360, 5);
        EXPECT_HRESULT_SUCCEEDED(world->arrive());
        EXPECT_NE(received.at<CaptureFrame>(received.size() - 1), nullptr);
    }
}

// Until the pool has buffers of the Source's new size, frames come in the old size: the frame
// says both, and the pool is recreated once for the new size.
TEST_F(WgcCaptureTest, APictureSmallerThanItsSourceResizesThePoolOnce) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    world->add_frame(640, 360, BLUE, 800, 450, 1);
    world->add_frame(800, 450, GREY, 800, 450, 2);
    world->add_frame(800, 450, GREY, 800, 450, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_HRESULT_SUCCEEDED(world->arrive());
    }
    ASSERT_EQ(received.size(), 3u);
    auto* first = received.at<CaptureFrame>(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->content_size, (PixelSize{800, 450}));
    EXPECT_EQ(first->texture_size, (PixelSize{640, 360}));
    EXPECT_EQ(first->frame.size(), (PixelSize{640, 360}));
    auto* second = received.at<CaptureFrame>(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->texture_size, (PixelSize{800, 450}));
    EXPECT_EQ(pixel(second->frame, 799, 449), GREY);
    const Strings calls = world->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recreate 800x450"), 1);
}

TEST_F(WgcCaptureTest, FailuresAfterTheFrameWasTakenEndTheCapture) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();

    // The pool itself failing goes back to the system; nothing is sent.
    world->next_frame_result = E_ACCESSDENIED;
    EXPECT_EQ(world->arrive(), E_ACCESSDENIED);
    EXPECT_EQ(received.size(), 0u);

    // A frame whose surface cannot be read is closed and reported.
    world->next_frame_result = S_OK;
    world->add_unreadable_frame();
    EXPECT_HRESULT_SUCCEEDED(world->arrive());
    EXPECT_EQ(world->calls().back(), "frame.close");
    ASSERT_EQ(received.size(), 1u);
    auto* failed = received.at<CaptureFailed>(0);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->generation, 7u);
    EXPECT_EQ(failed->error, "Windows cannot capture this Source: " + hresult_text(E_FAIL));

    // So is a pool that cannot follow the Source's new size.
    world->fail_at = "recreate 1024x768";
    world->add_frame(640, 360, GREY, 1024, 768, 1);
    EXPECT_HRESULT_SUCCEEDED(world->arrive());
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NE(received.at<CaptureFrame>(1), nullptr);
    EXPECT_NE(received.at<CaptureFailed>(2), nullptr);
}

// A receiver holding every frame makes new ones wait in the pool, not pile up: the next one is
// taken as soon as a frame is dropped.
TEST_F(WgcCaptureTest, FramesWaitInThePoolWhileTheReceiverHoldsEveryCopy) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    for (int i = 0; i < 5; ++i) {
        world->add_frame(640, 360, GREY, 640, 360, i);
        EXPECT_HRESULT_SUCCEEDED(world->arrive());
    }
    ASSERT_EQ(received.size(), 4u);
    {
        std::lock_guard lock(world->mutex);
        EXPECT_EQ(world->frames.size(), 1u);
    }
    received.at<CaptureFrame>(0)->frame = CapturedFrame();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received.at<CaptureFrame>(4)->capture_time, 4);
}

// The system's threads may deliver frames while the capture closes: none is sent once it closed.
// The receiver here drops each frame at once, which gives its copy back inside the handler.
TEST_F(WgcCaptureTest, ClosingWhileFramesArriveOnAnotherThreadSendsNothingAfterwards) {
    std::atomic<int> sent{0};
    WgcScreenCapturer capturer(std::make_unique<FakeCaptureService>(world));
    auto opened = capturer.open_capture(MONITOR, 30, 7, [&](CaptureMessage) { ++sent; });
    ASSERT_TRUE(opened) << opened.error();
    for (int i = 0; i < 200; ++i) {
        world->add_frame(64, 36, GREY, 64, 36, i);
    }
    std::atomic<bool> closed{false};
    std::atomic<int> after_close{0};
    std::atomic<bool> done{false};
    std::thread system([&] {
        for (int i = 0; i < 200; ++i) {
            const bool was_closed = closed;
            const int before = sent;
            EXPECT_HRESULT_SUCCEEDED(world->arrive());
            if (was_closed && sent != before) {
                ++after_close;
            }
        }
        done = true;
    });
    while (sent < 20 && !done) {
        std::this_thread::yield();
    }
    opened->capture.reset();
    closed = true;
    system.join();
    EXPECT_GE(sent, 20);
    EXPECT_EQ(after_close, 0);
    EXPECT_EQ(world->alive(), 0);
}

// Wine has no Windows.Graphics.Capture: the real capturer fails with the system's message.
TEST(WgcServiceTest, WithoutTheCaptureServiceOpeningFailsWithTheSystemsMessage) {
    auto capturer = make_screen_capturer();
    const HMONITOR monitor = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    bool called = false;
    auto opened =
        capturer->open_capture({SourceKind::Monitor, reinterpret_cast<uintptr_t>(monitor)}, 30, 1,
                               [&](CaptureMessage) { called = true; });
    if (opened) {
        GTEST_SKIP() << "this system has the capture service";
    }
    const std::string prefix = "Windows cannot capture this Source: ";
    ASSERT_EQ(opened.error().rfind(prefix, 0), 0u) << opened.error();
    EXPECT_GT(opened.error().size(), prefix.size());
    EXPECT_FALSE(called);
    std::printf("Opening a capture here fails with: %s\n", opened.error().c_str());
}

}  // namespace
}  // namespace lumivane
