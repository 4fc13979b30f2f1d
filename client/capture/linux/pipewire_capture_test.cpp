// The PipeWire stream path against a real compositor: mutter (headless) casts its virtual monitor
// through its own screen cast service, a full-screen Wayland window shows a known pattern, and the
// capture must deliver that pattern, follow its changes at the asked frame rate, and report the
// cast's end as the Source closing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/capture/linux/pipewire_capture.h"
#include "client/capture/linux/test_support/wayland_test.h"
#include "client/clock/clock.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::CursorMode;
using test::Inbox;
using test::pattern_match;
using test::PatternWindow;
using test::WaylandSession;

// Every test uses the one shared headless mutter session and is skipped, with the reason, when
// that desktop cannot start.
class PipeWireCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        session_ = test::shared_wayland_session(test::Compositor::Mutter, &why_not);
        if (!session_) {
            GTEST_SKIP() << "the headless Wayland desktop cannot start: " << why_not;
        }
    }

    WaylandSession* session_ = nullptr;
};

TEST_F(PipeWireCaptureTest, DeliversTheMonitorsPictureAndFollowsItsChangesAtTheFrameRate) {
    PatternWindow window(*session_, 3);
    ASSERT_TRUE(window);
    auto cast = session_->cast_monitor(CursorMode::Embedded);
    ASSERT_TRUE(cast) << cast.error();
    auto node = (*cast)->node();
    ASSERT_TRUE(node) << node.error();

    Inbox inbox;
    constexpr uint32_t kFrameRate = 10;
    // Generation 7 is picked so that each frame can be checked for carrying it. The reported size
    // must match mutter's 1280x720 virtual monitor.
    auto opened = open_pipewire_capture(*node, kFrameRate, 7, inbox.callback());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->item_size, (PixelSize{1280, 720}));

    // The lambda lets the helper draw step 3 again while no matching picture has arrived.
    std::optional<CaptureFrame> first = test::frame_showing(inbox, 3, [&] { window.show(3); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 7u);
    EXPECT_EQ(first->frame.size(), (PixelSize{1280, 720}));
    EXPECT_EQ(first->content_size, (PixelSize{1280, 720}));
    EXPECT_EQ(first->texture_size, (PixelSize{1280, 720}));

    // A quick run of changes: the newest is delivered, and never faster than the frame rate.
    int64_t previous = first->capture_time;
    first.reset();
    // Six changes, 20 ms apart, take about 120 ms. That is roughly 50 changes a second, five times
    // faster than the asked 10 frames a second.
    for (uint32_t step = 4; step <= 9; ++step) {
        window.show(step);
        std::this_thread::sleep_for(20ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int frames = 0;
    bool newest_seen = false;
    while (!newest_seen && std::chrono::steady_clock::now() < deadline) {
        std::optional<CaptureMessage> m = inbox.next(1s);
        if (!m) {
            continue;
        }
        auto* frame = std::get_if<CaptureFrame>(&*m);
        ASSERT_TRUE(frame) << "the capture ended";
        // The gap between deliveries must be at least nine tenths of one frame interval. At 10
        // frames a second that is 0.09 s of the 0.1 s, leaving slack for timer jitter.
        EXPECT_GE(frame->capture_time - previous, TICKS_PER_SECOND / kFrameRate * 9 / 10);
        previous = frame->capture_time;
        // The loop ends at the first frame that shows step 9, which is the newest change. Earlier
        // steps may be skipped.
        newest_seen = pattern_match(frame->frame, 9) > 0.99;
        ++frames;
    }
    EXPECT_TRUE(newest_seen);
    // frames counts every delivery up to and including the one showing step 9.
    EXPECT_LE(frames, 6) << "every change was delivered, though they came faster than 10 a second";
}

TEST_F(PipeWireCaptureTest, StoppingTheCastClosesTheSource) {
    PatternWindow window(*session_, 1);
    // Metadata cursor mode is used here, unlike the first test's embedded cursor.
    auto cast = session_->cast_monitor(CursorMode::Metadata);
    ASSERT_TRUE(cast) << cast.error();
    auto node = (*cast)->node();
    ASSERT_TRUE(node) << node.error();
    Inbox inbox;
    auto opened = open_pipewire_capture(*node, 30, 2, inbox.callback());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(test::frame_showing(inbox, 1, [&] { window.show(1); }));

    // Frames already queued before the stop may still arrive, so the loop skips them until
    // something else comes or 10 s pass in silence.
    ASSERT_TRUE((*cast)->stop());
    std::optional<CaptureMessage> m;
    do {
        m = inbox.next(10s);
    } while (m && std::holds_alternative<CaptureFrame>(*m));
    ASSERT_TRUE(m) << "no word of the cast's end";
    ASSERT_TRUE(std::holds_alternative<SourceClosed>(*m));
    EXPECT_EQ(std::get<SourceClosed>(*m).generation, 2u);
    // After SourceClosed the callback must stay silent.
    EXPECT_FALSE(inbox.next(500ms)) << "nothing follows the end";
}

TEST_F(PipeWireCaptureTest, ANodeThatIsNotThereIsRefusedWithAReason) {
    auto cast = session_->cast_monitor();
    ASSERT_TRUE(cast) << cast.error();
    auto node = (*cast)->node();
    ASSERT_TRUE(node) << node.error();
    // A node id that is assumed not to exist on the daemon. Opening must fail with a reason that
    // mentions the screen cast, and the callback must never be called.
    node->node_id = 1'000'000;
    Inbox inbox;
    auto opened = open_pipewire_capture(*node, 30, 1, inbox.callback());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("screen cast"), std::string::npos) << opened.error();
    EXPECT_FALSE(inbox.next(100ms));
}

}  // namespace
}  // namespace lumivane
