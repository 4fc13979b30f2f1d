/*
 * Tests X11ScreenCapturer against the X11Test fixture, whose desktop() opens, draws, resizes,
 * maps, destroys and covers windows, adds and removes monitors, and moves the pointer. Each test
 * opens a capture with a Receiver, whose callback moves every CaptureMessage into a Channel, and
 * then pulls messages with timeouts. Pixels are checked against TestDesktop::pattern_pixel for a
 * given step number. A CaptureFrame holds one of the capture's buffers while it lives, so tests
 * drop or overwrite frames to let further frames come.
 */
#include "client/capture/linux/x11_capture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "client/capture/geometry.h"
#include "client/capture/linux/test_support/x11_test.h"
#include "client/capture/linux/x11_sources.h"
#include "client/clock/clock.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using X11Capture = test::X11Test;

// Passed to every open_capture here; frames and SourceClosed are checked to carry it back.
constexpr uint64_t kGeneration = 7;

// Only position and size are set; the other fields of the spec keep their defaults.
test::TestWindowSpec at(int16_t x, int16_t y, uint16_t width, uint16_t height) {
    test::TestWindowSpec spec;
    spec.x = x;
    spec.y = y;
    spec.width = width;
    spec.height = height;
    return spec;
}

// Collects what a capture reports, as the Host video thread's channel would.
class Receiver {
  public:
    CaptureCallback callback() {
        // The lambda holds its own sender, not a reference to this Receiver, and moves each
        // message into the channel.
        return [sender = channel_.sender()](CaptureMessage m) { sender.send(std::move(m)); };
    }

    std::optional<CaptureMessage> next(std::chrono::milliseconds timeout) {
        // Gives nullopt when nothing arrives by the deadline; the rate test calls it with 0 ms to
        // take only what is already queued.
        return channel_.receive_until(std::chrono::steady_clock::now() + timeout);
    }

    // The next message, which must be a frame of kGeneration.
    CaptureFrame frame(std::chrono::milliseconds timeout = 5s) {
        std::optional<CaptureMessage> m = next(timeout);
        if (!m) {
            ADD_FAILURE() << "no frame within " << timeout.count() << " ms";
            // An empty frame goes back after the failure is recorded, so the caller's checks on it
            // fail instead of the test stopping here.
            return {};
        }
        auto* frame = std::get_if<CaptureFrame>(&*m);
        if (!frame) {
            ADD_FAILURE() << "got message " << m->index() << " instead of a frame";
            return {};
        }
        EXPECT_EQ(frame->generation, kGeneration);
        // Moving the frame out gives the caller the buffer it holds.
        return std::move(*frame);
    }

    // Frames until none has come for `quiet`; the newest one is kept.
    int drain(std::chrono::milliseconds quiet, CaptureFrame* newest = nullptr) {
        int count = 0;
        while (std::optional<CaptureMessage> m = next(quiet)) {
            auto* frame = std::get_if<CaptureFrame>(&*m);
            EXPECT_TRUE(frame) << "message " << m->index();
            if (frame && newest) {
                *newest = std::move(*frame);
            }
            ++count;
        }
        return count;
    }

  private:
    Channel<CaptureMessage> channel_;
};

// Pixels of `frame` in the rectangle `in_frame` that differ from the pattern of `step`, whose
// origin lies at (origin_x, origin_y) of the frame.
int pattern_mismatches(const CapturedFrame& frame, Rect in_frame, int origin_x, int origin_y,
                       uint32_t step) {
    // Only the first three bytes of each 4-byte BGRA pixel are compared, so alpha never counts;
    // rows are stepped by the view's stride. Right and bottom are exclusive. For example, frame
    // pixel (702, 101) with origin (700, 100) is compared with pattern pixel (2, 1) of `step`.
    const BgraView& v = frame.pixels();
    int wrong = 0;
    for (uint32_t y = in_frame.top; y < in_frame.bottom; ++y) {
        for (uint32_t x = in_frame.left; x < in_frame.right; ++x) {
            uint8_t want[3];
            test::TestDesktop::pattern_pixel(x - origin_x, y - origin_y, step, want);
            const uint8_t* got = v.data + static_cast<size_t>(y) * v.stride + x * 4;
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
                ++wrong;
            }
        }
    }
    return wrong;
}

// The whole frame is compared with the pattern placed at the frame's top left, as a window capture
// shows the window's content from (0, 0).
int window_mismatches(const CaptureFrame& f, uint32_t step) {
    const PixelSize s = f.frame.size();
    return pattern_mismatches(f.frame, {0, 0, s.width, s.height}, 0, 0, step);
}

// The capturer is a local that ends at return while the returned capture keeps running. On failure
// an empty OpenedCapture is returned, so ASSERT_TRUE(capture.capture) stops the test.
OpenedCapture open(const std::string& display, SourceId source, uint32_t frame_rate,
                   Receiver& receiver) {
    X11ScreenCapturer capturer(display);
    Result<OpenedCapture> opened =
        capturer.open_capture(source, frame_rate, kGeneration, receiver.callback());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : OpenedCapture{};
}

TEST_F(X11Capture, ReadsAWindowsOwnPixelsEvenUnderAnotherWindow) {
    const uint32_t window = desktop().open_window(at(40, 40, 321, 203));
    // The cover spans (100, 100) to (400, 400) and so hides the window's part from (100, 100) to
    // (361, 243).
    const uint32_t cover = desktop().open_window(at(100, 100, 300, 300));
    desktop().fill(cover, 255, 0, 0);

    Receiver receiver;
    OpenedCapture capture = open(display(), {SourceKind::Window, window}, 30, receiver);
    ASSERT_TRUE(capture.capture);
    EXPECT_EQ(capture.item_size, (PixelSize{321, 203}));
    EXPECT_TRUE(receiver.frame().frame);  // the first picture comes at once

    // What the window draws now lands in its own picture, also where it is covered.
    const int64_t before = now_100ns();
    // `before` is read before drawing, so the frame showing the drawing must have a capture_time
    // between it and the time read after.
    desktop().draw_pattern(window, 3);
    // A slow machine may catch the drawing halfway; the finished one follows in a later frame.
    CaptureFrame f = receiver.frame();
    for (int i = 0; i < 10 && f.frame && window_mismatches(f, 3) != 0; ++i) {
        f = {};  // hands the capture its buffer back
        f = receiver.frame();
    }
    ASSERT_TRUE(f.frame);
    EXPECT_EQ(f.content_size, (PixelSize{321, 203}));
    EXPECT_EQ(f.texture_size, (PixelSize{321, 203}));
    EXPECT_EQ(f.frame.size(), (PixelSize{321, 203}));
    EXPECT_GE(f.capture_time, before);
    EXPECT_LE(f.capture_time, now_100ns());
    EXPECT_EQ(window_mismatches(f, 3), 0);
}

// Checks that an unchanged window sends nothing, that frames come no closer than the frame period,
// and that the final drawing still arrives.
TEST_F(X11Capture, DeliversChangesOnlyAndAtMostAtTheFrameRate) {
    const uint32_t window = desktop().open_window(at(10, 10, 200, 120));
    Receiver receiver;
    constexpr uint32_t kFrameRate = 20;  // 50 ms apart at least
    OpenedCapture capture = open(display(), {SourceKind::Window, window}, kFrameRate, receiver);
    ASSERT_TRUE(capture.capture);
    EXPECT_EQ(window_mismatches(receiver.frame(), 0), 0);

    // A still picture sends nothing.
    EXPECT_FALSE(receiver.next(400ms));

    desktop().draw_pattern(window, 1);
    EXPECT_EQ(window_mismatches(receiver.frame(), 1), 0);

    // Drawing at about 200 Hz for a second: frames come at no more than the frame rate, and the
    // last drawing is not lost. Frames are dropped at once, as the capture has only two.
    std::vector<int64_t> times;
    CaptureFrame last;
    auto take = [&](std::chrono::milliseconds timeout) {
        std::optional<CaptureMessage> m = receiver.next(timeout);
        if (m) {
            // Storing into `last` drops the previous frame and so returns its buffer; std::get
            // throws if a message other than a frame comes.
            last = std::get<CaptureFrame>(std::move(*m));
            times.push_back(last.capture_time);
        }
        return m.has_value();
    };
    const auto start = std::chrono::steady_clock::now();
    uint32_t step = 1;
    // Draws a new step roughly every 5 ms and takes whatever frames are queued without waiting.
    while (std::chrono::steady_clock::now() - start < 1s) {
        desktop().draw_pattern(window, ++step);
        std::this_thread::sleep_for(5ms);
        while (take(0ms)) {
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // After the burst, frames are taken until 500 ms pass with none, which picks up the change
    // left pending by the rate limit.
    while (take(500ms)) {
    }
    ASSERT_GE(times.size(), 10u);
    EXPECT_EQ(window_mismatches(last, step), 0) << "the last drawing was lost";
    // The burst's frames plus at most the one taken after it ended.
    EXPECT_LE(times.size(), static_cast<size_t>(elapsed / 50ms + 2));
    for (size_t i = 1; i < times.size(); ++i) {
        // capture_time counts 100 ns units, so 50 ms is 500,000 of them.
        EXPECT_GE(times[i] - times[i - 1], 50 * 10'000) << "frames " << i - 1 << ", " << i;
    }
}

TEST_F(X11Capture, FollowsResizesAndReportsTheWindowsEnd) {
    const uint32_t window = desktop().open_window(at(0, 300, 300, 200));
    Receiver receiver;
    OpenedCapture capture = open(display(), {SourceKind::Window, window}, 60, receiver);
    ASSERT_TRUE(capture.capture);
    EXPECT_EQ(receiver.frame().content_size, (PixelSize{300, 200}));

    desktop().resize(window, 401, 233);
    desktop().draw_pattern(window, 5);
    CaptureFrame resized;
    // Several frames may come during the resize and drawing; only the newest is checked.
    receiver.drain(300ms, &resized);
    ASSERT_TRUE(resized.frame);
    EXPECT_EQ(resized.content_size, (PixelSize{401, 233}));
    EXPECT_EQ(resized.frame.size(), (PixelSize{401, 233}));
    EXPECT_EQ(window_mismatches(resized, 5), 0);
    // Releases the held frame before the next resize.
    resized = {};  // with two frames held the capture would wait

    desktop().resize(window, 64, 48);
    desktop().draw_pattern(window, 6);
    CaptureFrame shrunk;
    receiver.drain(300ms, &shrunk);
    ASSERT_TRUE(shrunk.frame);
    EXPECT_EQ(shrunk.content_size, (PixelSize{64, 48}));
    EXPECT_EQ(window_mismatches(shrunk, 6), 0);

    desktop().destroy(window);
    std::optional<CaptureMessage> closed = receiver.next(5s);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(std::holds_alternative<SourceClosed>(*closed)) << closed->index();
    EXPECT_EQ(std::get<SourceClosed>(*closed).generation, kGeneration);
    // After SourceClosed, nothing more may arrive.
    EXPECT_FALSE(receiver.next(300ms));
}

TEST_F(X11Capture, PausesWhileAWindowIsUnmapped) {
    const uint32_t window = desktop().open_window(at(20, 20, 120, 80));
    Receiver receiver;
    OpenedCapture capture = open(display(), {SourceKind::Window, window}, 60, receiver);
    ASSERT_TRUE(capture.capture);
    EXPECT_TRUE(receiver.frame().frame);

    // While unmapped, the capture must report neither frames nor SourceClosed.
    desktop().set_mapped(window, false);
    desktop().draw_pattern(window, 1);  // drawing into an unmapped window shows nowhere
    EXPECT_FALSE(receiver.next(300ms)) << "no frame and no failure while unmapped";

    desktop().set_mapped(window, true);
    desktop().draw_pattern(window, 2);
    CaptureFrame back;
    receiver.drain(300ms, &back);
    ASSERT_TRUE(back.frame);
    EXPECT_EQ(window_mismatches(back, 2), 0);
}

TEST_F(X11Capture, RefusesSourcesThatAreGone) {
    const uint32_t window = desktop().open_window(at(0, 0, 100, 100));
    desktop().destroy(window);
    X11ScreenCapturer capturer(display());
    struct Case {
        SourceId source;
        std::string error;
    };
    // Covers a destroyed window, window id 0, an id that does not fit in 32 bits, and an unknown
    // monitor id; each must fail with its exact message.
    for (const Case& c :
         {Case{{SourceKind::Window, window}, "The window is no longer available"},
          Case{{SourceKind::Window, 0}, "The window is no longer available"},
          Case{{SourceKind::Window, 1ull << 40}, "The window is no longer available"},
          Case{{SourceKind::Monitor, 123456}, "The monitor is no longer available"}}) {
        Result<OpenedCapture> opened =
            capturer.open_capture(c.source, 30, 1, [](CaptureMessage) {});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }
    // No server is expected on display ":9999"; rfind(..., 0) == 0 checks only that the error
    // starts with the quoted text.
    X11ScreenCapturer nowhere(":9999");
    Result<OpenedCapture> opened =
        nowhere.open_capture({SourceKind::Monitor, 1}, 30, 1, [](CaptureMessage) {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().rfind("Cannot connect to the X display \":9999\"", 0), 0u)
        << opened.error();
}

// The test display has one 1280x720 monitor. The window at (700, 100) with size 200x150 covers
// frame rectangle {700, 100, 900, 250}, and the pattern's origin is at the window's corner.
TEST_F(X11Capture, CapturesMonitorsAndSeesOneGo) {
    const uint32_t window = desktop().open_window(at(700, 100, 200, 150));
    desktop().draw_pattern(window, 9);
    X11SourceEnumerator enumerator(display(), 0);
    const std::vector<Source> monitors = enumerator.list_monitors();
    ASSERT_EQ(monitors.size(), 1u);

    Receiver whole;
    OpenedCapture screen = open(display(), monitors[0].id(), 30, whole);
    ASSERT_TRUE(screen.capture);
    EXPECT_EQ(screen.item_size, (PixelSize{1280, 720}));
    const CaptureFrame f = whole.frame();
    EXPECT_EQ(f.content_size, (PixelSize{1280, 720}));
    EXPECT_EQ(pattern_mismatches(f.frame, {700, 100, 900, 250}, 700, 100, 9), 0);

    // A second monitor over the right half; the window sits at (60, 100) in it.
    const uint32_t second = desktop().add_monitor("LUMIVANE-RIGHT", 640, 0, 640, 360);
    Receiver right;
    // The id returned by add_monitor is used directly as the monitor's SourceId; 700 - 640 = 60
    // puts the window at x 60 in this monitor.
    OpenedCapture half = open(display(), {SourceKind::Monitor, second}, 30, right);
    ASSERT_TRUE(half.capture);
    const CaptureFrame g = right.frame();
    EXPECT_EQ(g.content_size, (PixelSize{640, 360}));
    EXPECT_EQ(pattern_mismatches(g.frame, {60, 100, 260, 250}, 60, 100, 9), 0);

    desktop().draw_pattern(window, 10);
    EXPECT_EQ(pattern_mismatches(right.frame().frame, {60, 100, 260, 250}, 60, 100, 10), 0);

    // Frames may still come after the removal; they are skipped until another message, which must
    // be SourceClosed.
    desktop().remove_monitor(second);
    std::optional<CaptureMessage> m;
    do {
        m = right.next(5s);
    } while (m && std::holds_alternative<CaptureFrame>(*m));
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<SourceClosed>(*m)) << m->index();
}

// The window at (500, 300) is 200x200, so a pointer at screen (600, 400) lies at (100, 100) in the
// window's frame.
TEST_F(X11Capture, DrawsThePointerAndFollowsItOnAStillScreen) {
    const uint32_t window = desktop().open_window(at(500, 300, 200, 200));
    desktop().draw_pattern(window, 4);
    Receiver receiver;
    OpenedCapture capture = open(display(), {SourceKind::Window, window}, 60, receiver);
    ASSERT_TRUE(capture.capture);
    EXPECT_EQ(window_mismatches(receiver.frame(), 4), 0);  // the pointer is elsewhere

    // The pointer changes pixels near it and nowhere else.
    auto check_pointer_at = [&](const CaptureFrame& f, uint32_t x, uint32_t y) {
        // A box 40 pixels around the pointer, clipped to the 200x200 window. Example: (30, 30)
        // gives {0, 0, 70, 70}. More than 10 pixels in it must differ, and every differing pixel
        // of the frame must lie inside it.
        const Rect near{x >= 40 ? x - 40 : 0, y >= 40 ? y - 40 : 0, std::min(x + 40, 200u),
                        std::min(y + 40, 200u)};
        EXPECT_GT(pattern_mismatches(f.frame, near, 0, 0, 4), 10);
        EXPECT_EQ(window_mismatches(f, 4), pattern_mismatches(f.frame, near, 0, 0, 4));
    };
    desktop().warp_pointer(600, 400);
    check_pointer_at(receiver.frame(), 100, 100);
    desktop().warp_pointer(530, 330);
    check_pointer_at(receiver.frame(), 30, 30);
    // Leaving the window: one more picture without it, then nothing while it moves elsewhere.
    desktop().warp_pointer(100, 100);
    EXPECT_EQ(window_mismatches(receiver.frame(), 4), 0);
    desktop().warp_pointer(120, 120);
    EXPECT_FALSE(receiver.next(300ms));
}

// Needs the capture to have two buffers: with both held, the change of step 2 waits until one is
// released.
TEST_F(X11Capture, WaitsForFramesToComeBackAndKeepsThemValidAfterClosing) {
    const uint32_t window = desktop().open_window(at(0, 0, 160, 90));
    Receiver receiver;
    OpenedCapture capture = open(display(), {SourceKind::Window, window}, 60, receiver);
    ASSERT_TRUE(capture.capture);
    // Holding two frames takes every buffer of the capture.
    std::vector<CaptureFrame> held;
    held.push_back(receiver.frame());
    desktop().draw_pattern(window, 1);
    held.push_back(receiver.frame());
    desktop().draw_pattern(window, 2);
    EXPECT_FALSE(receiver.next(300ms)) << "a third frame while two are held";

    // Dropping one lets the pending change through.
    held.erase(held.begin());
    const CaptureFrame third = receiver.frame();
    EXPECT_EQ(window_mismatches(third, 2), 0);

    // Destroying the capture must leave the frames still held readable with their pixels.
    capture.capture.reset();
    for (uint32_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(window_mismatches(held[i], i + 1), 0);
    }
}

}  // namespace
}  // namespace lumivane
