// Helpers of the Wayland tests: a capture's messages collected for the test thread, the
// full-screen pattern window (the target defines LUMIVANE_PATTERN_WINDOW_PATH), how much of a
// picture shows a given pattern step, and the fixture of tests on sway with its portal (the target
// defines LUMIVANE_PORTAL_SHIM_PATH too).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/capture/capture.h"
#include "client/capture/linux/test_support/wayland_session.h"
#include "client/capture/linux/test_support/xvfb.h"

namespace lumivane::test {

using namespace std::chrono_literals;

// Every message of one capture, in arrival order. Frames are kept only as long as the test asks.
class Inbox {
  public:
    CaptureCallback callback() {
        return [this](CaptureMessage m) {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(m));
            changed_.notify_all();
        };
    }

    // Waits for the next message; none when `limit` passes first.
    std::optional<CaptureMessage> next(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !messages_.empty(); })) {
            return std::nullopt;
        }
        CaptureMessage m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<CaptureMessage> messages_;
};

// The share of pixels that show pattern step `step` (within a little rounding).
inline double pattern_match(const CapturedFrame& frame, uint32_t step) {
    const BgraView& v = frame.pixels();
    size_t matching = 0;
    for (uint32_t y = 0; y < v.size.height; ++y) {
        const uint8_t* row = v.data + ptrdiff_t{v.stride} * y;
        for (uint32_t x = 0; x < v.size.width; ++x) {
            uint8_t bgr[3];
            test::TestDesktop::pattern_pixel(x, y, step, bgr);
            const uint8_t* p = row + size_t{x} * 4;
            matching += std::abs(p[0] - bgr[0]) <= 2 && std::abs(p[1] - bgr[1]) <= 2 &&
                        std::abs(p[2] - bgr[2]) <= 2;
        }
    }
    return double(matching) / (double(v.size.width) * v.size.height);
}

// The pattern window, fed its steps through a pipe.
class PatternWindow {
  public:
    PatternWindow(const WaylandSession& session, uint32_t step) {
        // Under ThreadSanitizer the helper's own Qt and GLib threads are not what is tested.
        std::string command = "exec env TSAN_OPTIONS=report_bugs=0";
        for (const std::string& e : session.environment()) {
            command += " '" + e + "'";
        }
        command += std::string(" ") + LUMIVANE_PATTERN_WINDOW_PATH + " " + std::to_string(step);
        if (session.compositor() == Compositor::SwayWithPortal) {
            command += " tiled";
        }
        pipe_ = popen(command.c_str(), "w");
    }
    ~PatternWindow() {
        if (pipe_) {
            pclose(pipe_);  // the end of input closes the window
        }
    }
    void show(uint32_t step) {
        std::fprintf(pipe_, "step %u\n", step);
        std::fflush(pipe_);
    }
    // Steps 0 to 7 in turn, `frame_rate` times a second.
    void animate(uint32_t frame_rate) {
        std::fprintf(pipe_, "animate %u\n", frame_rate);
        std::fflush(pipe_);
    }
    explicit operator bool() const { return pipe_ != nullptr; }

  private:
    FILE* pipe_ = nullptr;
};

// Writes the picture as a PPM file into $LUMIVANE_TEST_SCREENSHOTS, when that is set.
inline void save_for_a_look(const CapturedFrame& frame, const std::string& name) {
    const char* folder = std::getenv("LUMIVANE_TEST_SCREENSHOTS");
    if (!folder) {
        return;
    }
    const BgraView& v = frame.pixels();
    if (FILE* out = std::fopen((std::string(folder) + "/" + name + ".ppm").c_str(), "wb")) {
        std::fprintf(out, "P6\n%u %u\n255\n", v.size.width, v.size.height);
        for (uint32_t y = 0; y < v.size.height; ++y) {
            for (uint32_t x = 0; x < v.size.width; ++x) {
                const uint8_t* p = v.data + ptrdiff_t{v.stride} * y + size_t{x} * 4;
                const uint8_t rgb[3] = {p[2], p[1], p[0]};
                std::fwrite(rgb, 1, 3, out);
            }
        }
        std::fclose(out);
    }
}

// Waits for a frame showing `step` and returns it; fails the test when the capture ends first or
// no such frame comes. `nudge`, when given, runs after each second without a frame: a producer
// that sends changes only may have started its stream just after the last change. The limit is
// generous: a compositor rendering in software on a busy machine under a sanitizer can take many
// seconds for a full-screen change.
inline std::optional<CaptureFrame> frame_showing(Inbox& inbox, uint32_t step,
                                                 const std::function<void()>& nudge = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int frames = 0;
    double best = 0;
    std::optional<CaptureFrame> last;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<CaptureMessage> m = inbox.next(1s);
        if (!m) {
            if (nudge) {
                nudge();
            }
            continue;
        }
        auto* frame = std::get_if<CaptureFrame>(&*m);
        if (!frame) {
            ADD_FAILURE() << "the capture ended while waiting for step " << step;
            return std::nullopt;
        }
        ++frames;
        const double match = pattern_match(frame->frame, step);
        if (match > 0.99) {
            return std::move(*frame);
        }
        best = std::max(best, match);
        last = std::move(*frame);
    }
    if (last) {
        save_for_a_look(last->frame, "unexpected-frame");
    }
    ADD_FAILURE() << "no frame showed step " << step << ": " << frames << " frames, the best "
                  << best * 100 << " % alike";
    return std::nullopt;
}

#ifdef LUMIVANE_PORTAL_SHIM_PATH
// The shared headless sway with xdg-desktop-portal; tests skip when it cannot start.
class PortalDesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        session_ =
            shared_wayland_session(Compositor::SwayWithPortal, &why_not, LUMIVANE_PORTAL_SHIM_PATH);
        if (!session_) {
            GTEST_SKIP() << "the headless sway desktop with its portal cannot start: " << why_not;
        }
    }

    WaylandSession& session() { return *session_; }
    // What puts a program on this desktop, as a Wayland session's login would.
    std::vector<std::string> desktop_environment() const {
        std::vector<std::string> environment = session_->environment();
        environment.push_back("XDG_SESSION_TYPE=wayland");
        return environment;
    }

  private:
    WaylandSession* session_ = nullptr;
};
#endif

}  // namespace lumivane::test
