// The clock the latency benchmarks read: a window that shows a counter as black and white blocks,
// changed every 2 ms, and the reading of that counter from a picture at the far end. Every
// process of one machine shares the steady clock, so a counter's paint time in one process and
// its arrival in another are comparable.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/watch/h264_decoder.h"

namespace lumivane::bench {

using namespace std::chrono_literals;

// The counter: 16 blocks of 32 pixels, its bits in one row and inverted in the row below, so a
// picture caught between two counters (or blurred by the encoder) is recognised and skipped.
constexpr int BITS = 16, BLOCK = 32, ORIGIN = 32;

// Reads the counter from luma samples; none when the two rows disagree.
template <class Luma>
std::optional<uint16_t> read_counter(Luma luma) {
    uint32_t bits = 0, inverted = 0;
    for (int i = 0; i < BITS; ++i) {
        const int x = ORIGIN + i * BLOCK + BLOCK / 2;
        bits |= (luma(x, ORIGIN + BLOCK / 2) > 128 ? 1u : 0u) << i;
        inverted |= (luma(x, ORIGIN + BLOCK + BLOCK / 2) > 128 ? 1u : 0u) << i;
    }
    if ((bits ^ inverted) != 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(bits);
}

// The Host's screen content: a window of its own on its own X connection and thread, redrawn with
// the next counter every 2 ms. Each counter is put on screen in one request (a copy from a
// pixmap), and its time is taken once the server has done it.
class ClockWindow {
  public:
    ClockWindow(const std::string& display, uint16_t width, uint16_t height) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) {
            throw std::runtime_error("cannot connect to " + display);
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const uint32_t values[] = {0x606060, 1};  // grey background, override-redirect
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width,
                          height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        pixmap_ = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, screen->root_depth, pixmap_, window_, BITS * BLOCK,
                          2 * BLOCK);
        black_ = xcb_generate_id(connection_);
        white_ = xcb_generate_id(connection_);
        const uint32_t black[] = {0x000000}, white[] = {0xFFFFFF};
        xcb_create_gc(connection_, black_, window_, XCB_GC_FOREGROUND, black);
        xcb_create_gc(connection_, white_, window_, XCB_GC_FOREGROUND, white);
        draw(0);
        painted_.assign(65536, std::chrono::steady_clock::time_point{});
        thread_ = std::thread([this] { run(); });
    }
    ~ClockWindow() {
        running_ = false;
        thread_.join();
        xcb_disconnect(connection_);
    }

    uint32_t window() const { return window_; }
    // Makes `pid` the window's owner, as the Host's "this app only" finds it.
    void set_owner(uint32_t pid) {
        const char name[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
        if (atom == nullptr) {
            throw std::runtime_error("cannot intern _NET_WM_PID");
        }
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom->atom,
                            XCB_ATOM_CARDINAL, 32, 1, &pid);
        free(atom);
        xcb_flush(connection_);
    }
    // When `counter` was last put on screen (valid after the thread has drawn it).
    std::chrono::steady_clock::time_point painted(uint16_t counter) {
        std::lock_guard lock(mutex_);
        return painted_[counter];
    }

  private:
    void draw(uint16_t counter) {
        std::vector<xcb_rectangle_t> ones, zeros;
        for (int i = 0; i < BITS; ++i) {
            const bool bit = (counter >> i) & 1;
            const int16_t x = static_cast<int16_t>(i * BLOCK);
            (bit ? ones : zeros).push_back({x, 0, BLOCK, BLOCK});
            (bit ? zeros : ones).push_back({x, BLOCK, BLOCK, BLOCK});
        }
        xcb_poly_fill_rectangle(connection_, pixmap_, white_, ones.size(), ones.data());
        xcb_poly_fill_rectangle(connection_, pixmap_, black_, zeros.size(), zeros.data());
        xcb_copy_area(connection_, pixmap_, window_, black_, 0, 0, ORIGIN, ORIGIN, BITS * BLOCK,
                      2 * BLOCK);
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void run() {
        uint16_t counter = 0;
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            ++counter;
            draw(counter);
            {
                std::lock_guard lock(mutex_);
                painted_[counter] = std::chrono::steady_clock::now();
            }
            next += 2ms;
            std::this_thread::sleep_until(next);
        }
    }

    xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0, pixmap_ = 0, black_ = 0, white_ = 0;
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> painted_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The counter of a decoded picture (its luma plane, inside the crop).
inline std::optional<uint16_t> read_counter(const DecodedPicture& picture) {
    const PicturePlane& luma = picture.planes[0];
    return read_counter([&](int x, int y) {
        return luma
            .data[static_cast<size_t>(picture.crop.top + y) * luma.stride + picture.crop.left + x];
    });
}

// Reads grey pictures of `width` × `height` from `stream` until it ends or `until` passes, and
// gives each one's counter (none when unreadable) and the instant it arrived.
inline void read_grey_pictures(
    FILE* stream, int width, int height, std::chrono::steady_clock::time_point until,
    const std::function<void(std::optional<uint16_t>, std::chrono::steady_clock::time_point)>&
        seen) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height);
    while (std::chrono::steady_clock::now() < until &&
           std::fread(frame.data(), frame.size(), 1, stream) == 1) {
        const auto now = std::chrono::steady_clock::now();
        seen(read_counter([&](int x, int y) { return frame[static_cast<size_t>(y) * width + x]; }),
             now);
    }
}

}  // namespace lumivane::bench
