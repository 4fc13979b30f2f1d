// Test fixtures for X11 code: a private Xvfb server, and a small X client that plays application
// and window manager at once (it opens windows of known size and title, draws a known pattern
// into them, and keeps the EWMH client list that a window manager would keep).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/pacing/pacer.h"  // PixelSize

namespace lumivane::test {

class Xvfb {
  public:
    // Starts Xvfb on a display number it picks itself, with the extensions capture needs, and
    // waits until it accepts connections. The error says why it could not (tests then skip).
    static Result<std::unique_ptr<Xvfb>> start(PixelSize screen = {1280, 720});
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();  // terminates and reaps the server

    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return pid_; }  // for a benchmark's count of the server's CPU time

  private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

// One server for the whole test program, started on first use and stopped at exit. Null, with
// the reason in `why_not`, when it cannot start.
Xvfb* shared_xvfb(std::string* why_not);

enum class TestWindowType { Normal, Utility, Dock, Desktop, Tooltip };

struct TestWindowSpec {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 320;
    uint16_t height = 200;
    std::string net_wm_name;  // _NET_WM_NAME as raw bytes; not set when empty
    std::string wm_name;      // WM_NAME (Latin-1); not set when empty
    uint32_t pid = 1;         // _NET_WM_PID; 0 leaves it unset
    TestWindowType type = TestWindowType::Normal;
    bool hidden = false;  // _NET_WM_STATE_HIDDEN
    bool mapped = true;
};

// A titled window of the given geometry, as the tests that share one draw their pattern in.
inline TestWindowSpec window_at(int16_t x, int16_t y, uint16_t width, uint16_t height) {
    TestWindowSpec spec;
    spec.x = x;
    spec.y = y;
    spec.width = width;
    spec.height = height;
    spec.net_wm_name = "Pattern";
    return spec;
}

// Not thread-safe; one per test. Its windows vanish when it is destroyed.
class TestDesktop {
  public:
    static Result<std::unique_ptr<TestDesktop>> connect(const std::string& display);
    ~TestDesktop();

    // Opens a window on top of the stack (and of the client list) and draws pattern step 0.
    uint32_t open_window(const TestWindowSpec& spec);
    void draw_pattern(uint32_t window, uint32_t step);
    // Draws steps 0 to count - 1 once into pixmaps of the server, so that drawing one of them
    // afterwards is a copy inside the server (for animations at a full frame rate). Until the
    // window is resized.
    void cache_pattern_steps(uint32_t window, uint32_t count);
    void fill(uint32_t window, uint8_t r, uint8_t g, uint8_t b);
    void resize(uint32_t window, uint16_t width, uint16_t height);
    // Unmapping is what minimising does to a window.
    void set_mapped(uint32_t window, bool mapped);
    // `keep_listed` leaves the dead window in the client list, as a window manager that has not
    // caught up yet would.
    void destroy(uint32_t window, bool keep_listed = false);
    void warp_pointer(int16_t x, int16_t y);  // in root coordinates
    // A virtual RandR monitor (no output) named `name`; returns its name atom.
    uint32_t add_monitor(const std::string& name, int16_t x, int16_t y, uint16_t width,
                         uint16_t height);
    void remove_monitor(uint32_t name_atom);
    // Waits until the server has handled every request so far.
    void sync();

    // The pattern's pixel as B, G, R bytes; it changes everywhere from one step to the next.
    static void pattern_pixel(uint32_t x, uint32_t y, uint32_t step, uint8_t bgr[3]);

  private:
    struct State;
    explicit TestDesktop(std::unique_ptr<State> state);
    void publish_client_list();
    std::unique_ptr<State> state_;
};

}  // namespace lumivane::test
