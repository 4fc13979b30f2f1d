// A fresh app's first join, as a user meets it: the app is started anew for every run, its main
// window appears, the Join Code is typed into it with the X server's test extension and Enter
// pressed; the time counts from Enter until the Host's picture is on screen in the Viewer window,
// read back from the X server (not from the app's own account). The Host is ours, in this
// process, sharing a window of one colour (still, or wavering 30 times a second with --moving) at
// 720p30 with the software encoder through a relay on loopback, which holds a keyframe for every
// Join.
//
// Each run starts the app twice, without and with its warm-up of the first Viewer window (the
// OpenGL driver and the decoder loaded off the user-interface thread while the start screen
// shows), and prints for both: the app's start to its main window, Enter to the Viewer window,
// Enter to the picture; then the median and the slowest of the last. Starts its own Xvfb.
//   app_first_picture [--runs 7] [--moving]
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/live_host.h"
#include "client/app/app.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/capture/linux/xcb_handles.h"
#include "connection/pinning/server_setting.h"
#include "protocol/join_code.h"
#include "tests/support/child_process.h"

namespace {

using namespace lumivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t WIDTH = 1280, HEIGHT = 720, SCREEN_WIDTH = 2600;
constexpr uint8_t FILL[3] = {230, 40, 160};  // R, G, B of the shared window
constexpr int TOLERANCE = 40;                // per channel, for the codec and colour conversions
// Where the Join Code box sits on the start screen, in the main window's pixels (96 DPI here).
constexpr int16_t JOIN_CODE_X = 20 + 75, JOIN_CODE_Y = 108 + 15;

// The app as `lumivane` runs it, minus the settings file: this bench's relay is named here. A cold
// app leaves the first Viewer window's one-time work to the window, as the app did before it
// warmed up: the figures side by side show what the warm-up saves.
int run_app_child(const char* address, const char* fingerprint, bool cold) {
    int argc = 1;
    char name[] = "lumivane";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto setting = parse_server_setting(address, fingerprint);
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 1;
    }
    AppOptions options;
    options.warm_up_viewer = !cold;
    const Status run = run_app(*setting, std::move(options));
    if (!run) {
        std::fprintf(stderr, "%s\n", run.error().c_str());
    }
    return 0;
}

// The user's side of the X server: finds the app's windows, types, and looks at the screen.
class XScreen {
  public:
    explicit XScreen(const std::string& display) {
        auto connected = x11::connect(display);
        if (!connected) {
            throw std::runtime_error("cannot connect to " + display + ": " + connected.error());
        }
        display_ = std::move(*connected);
        c_ = display_.get();
        root_ = display_.root();
        load_keymap();
    }

    struct Window {
        xcb_window_t id;
        int16_t x, y;
        uint16_t width, height;
    };

    // The mapped top-level windows titled "Lumivane" (the main window, the Viewer window).
    std::vector<Window> app_windows() {
        std::vector<Window> found;
        auto tree = x11::wait(xcb_query_tree_reply, c_, xcb_query_tree(c_, root_)).reply;
        if (!tree) {
            return found;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const xcb_window_t w = children[i];
            auto attributes =
                x11::wait(xcb_get_window_attributes_reply, c_, xcb_get_window_attributes(c_, w))
                    .reply;
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
                continue;
            }
            auto name = x11::read_property(
                c_, x11::request_property(c_, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 64));
            if (!name || name->bytes != "Lumivane") {
                continue;
            }
            auto geometry = x11::wait(xcb_get_geometry_reply, c_, xcb_get_geometry(c_, w)).reply;
            if (geometry) {
                found.push_back({w, geometry->x, geometry->y, geometry->width, geometry->height});
            }
        }
        return found;
    }

    void click(int16_t x, int16_t y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Types lower-case letters and digits (the Join Code box writes them in upper case).
    void type(const std::string& text) {
        for (const char ch : text) {
            key(static_cast<uint32_t>(ch));
        }
        sync();
    }
    void enter() {
        key(0xff0d);  // XK_Return
        sync();
    }

    // Whether the screen's pixels around (x, y) show the shared window's colour.
    bool shows_fill(int16_t x, int16_t y) {
        auto image =
            x11::wait(xcb_get_image_reply, c_,
                      xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x - 2, y - 2, 4, 4, ~0u))
                .reply;
        if (!image || xcb_get_image_data_length(image.get()) < 4 * 16) {
            return false;
        }
        const uint8_t* p = xcb_get_image_data(image.get());
        for (int i = 0; i < 16; ++i, p += 4) {  // B, G, R, X
            if (std::abs(p[2] - FILL[0]) > TOLERANCE || std::abs(p[1] - FILL[1]) > TOLERANCE ||
                std::abs(p[0] - FILL[2]) > TOLERANCE) {
                return false;
            }
        }
        return true;
    }

  private:
    void load_keymap() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        first_keycode_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto map =
            x11::wait(xcb_get_keyboard_mapping_reply, c_,
                      xcb_get_keyboard_mapping(c_, first_keycode_, static_cast<uint8_t>(count)))
                .reply;
        if (!map) {
            throw std::runtime_error("no keyboard mapping");
        }
        per_keycode_ = map->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
    }
    void key(uint32_t keysym) {
        for (size_t i = 0; i < keysyms_.size(); ++i) {
            if (i % per_keycode_ == 0 && keysyms_[i] == keysym) {  // unshifted
                const auto code = static_cast<uint8_t>(first_keycode_ + i / per_keycode_);
                xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                return;
            }
        }
        throw std::runtime_error("no key for keysym " + std::to_string(keysym));
    }
    void sync() { (void)x11::wait(xcb_get_input_focus_reply, c_, xcb_get_input_focus(c_)); }

    x11::Display display_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    uint8_t first_keycode_ = 0;
    size_t per_keycode_ = 1;
    std::vector<xcb_keysym_t> keysyms_;
};

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

struct RunTimes {
    double main_window = -1, viewer_window = -1, picture = -1;
};

RunTimes one_run(XScreen& screen, const std::string& code, const ServerSetting& relay, bool cold) {
    RunTimes times;
    const auto started = Clock::now();
    auto app = test::ChildProcess::start({"/proc/self/exe", cold ? "--cold-app" : "--app",
                                          relay.address, to_hex(relay.fingerprint)});
    if (!app) {
        throw std::runtime_error("cannot start the app: " + app.error());
    }
    std::optional<XScreen::Window> main;
    for (const auto give_up = started + 20s; !main && Clock::now() < give_up;) {
        if (auto windows = screen.app_windows(); !windows.empty()) {
            main = windows.front();
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (!main) {
        throw std::runtime_error("the app's main window did not appear: " + (*app)->transcript());
    }
    times.main_window = ms_since(started);
    // A user reads the start screen before typing; the app settles meanwhile.
    std::this_thread::sleep_for(1s);
    screen.click(static_cast<int16_t>(main->x + JOIN_CODE_X),
                 static_cast<int16_t>(main->y + JOIN_CODE_Y));
    screen.type(code);
    screen.enter();
    const auto entered = Clock::now();
    for (const auto give_up = entered + 20s; Clock::now() < give_up;) {
        for (const XScreen::Window& w : screen.app_windows()) {
            if (w.id == main->id) {
                continue;
            }
            if (times.viewer_window < 0) {
                times.viewer_window = ms_since(entered);
            }
            if (screen.shows_fill(static_cast<int16_t>(w.x + w.width / 2),
                                  static_cast<int16_t>(w.y + w.height / 2))) {
                times.picture = ms_since(entered);
            }
        }
        if (times.picture >= 0) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    (*app)->signal(SIGTERM);
    if (!(*app)->wait(10s)) {
        (*app)->signal(SIGKILL);
        (*app)->wait(5s);
    }
    return times;
}

std::string typed(const JoinCode& code) {
    std::string text;
    for (const char ch : display(code)) {
        if (ch != '-') {
            text += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 &&
        (std::strcmp(argv[1], "--app") == 0 || std::strcmp(argv[1], "--cold-app") == 0)) {
        return run_app_child(argv[2], argv[3], std::strcmp(argv[1], "--cold-app") == 0);
    }
    int runs = 7;
    bool moving = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--moving") == 0) {
            moving = true;
        }
    }
    try {
        auto xvfb = test::Xvfb::start({SCREEN_WIDTH, HEIGHT + 300});
        if (!xvfb) {
            throw std::runtime_error("Xvfb: " + xvfb.error());
        }
        const std::string display = (*xvfb)->display();
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        auto desktop = test::TestDesktop::connect(display);
        if (!desktop) {
            throw std::runtime_error("cannot connect to " + display + ": " + desktop.error());
        }
        // The shared window sits at the right, where the app's windows (placed at the top left)
        // do not cover it.
        const uint32_t shared =
            (*desktop)->open_window(test::window_at(SCREEN_WIDTH - WIDTH, 0, WIDTH, HEIGHT));
        (*desktop)->fill(shared, FILL[0], FILL[1], FILL[2]);
        (*desktop)->sync();
        // With --moving the colour wavers within the check's tolerance 30 times a second, so that
        // the Host sends a new picture every frame, as for a video or a scrolled page.
        std::atomic<bool> running{true};
        std::thread waver;
        if (moving) {
            waver = std::thread([&] {
                auto next = Clock::now();
                for (int step = 0; running; ++step) {
                    const auto d = static_cast<uint8_t>(step % 16);
                    (*desktop)->fill(shared, FILL[0] - d, FILL[1] + d, FILL[2] - d);
                    (*desktop)->sync();
                    next += std::chrono::nanoseconds(1'000'000'000 / 30);
                    std::this_thread::sleep_until(next);
                }
            });
        }
        struct StopWaver {
            std::atomic<bool>& running;
            std::thread& thread;
            ~StopWaver() {
                running = false;
                if (thread.joinable()) {
                    thread.join();
                }
            }
        } stop_waver{running, waver};
        bench::LiveHost host(display, shared);
        XScreen screen(display);
        const std::string code = typed(host.code());

        std::printf(
            "A fresh app's first join: 720p30 %s window, software encoder, relay on loopback, "
            "Xvfb\n",
            moving ? "moving" : "still");
        std::printf("%4s %-6s %22s %22s %22s\n", "run", "app", "start to main window",
                    "Enter to Viewer window", "Enter to picture");
        // Cold and warm apps take turns, so that both meet the same moments of the machine.
        std::vector<double> pictures[2];
        for (int run = 1; run <= runs; ++run) {
            for (const bool cold : {true, false}) {
                const RunTimes t = one_run(screen, code, host.relay().setting(), cold);
                std::printf("%4d %-6s %19.0f ms %19.0f ms %19.0f ms\n", run, cold ? "cold" : "warm",
                            t.main_window, t.viewer_window, t.picture);
                std::fflush(stdout);
                if (t.picture >= 0) {
                    pictures[cold].push_back(t.picture);
                }
                // Past the Host's once-a-second keyframe limit.
                std::this_thread::sleep_for(1100ms);
            }
        }
        for (const bool cold : {true, false}) {
            std::vector<double>& ms = pictures[cold];
            std::sort(ms.begin(), ms.end());
            if (ms.empty()) {
                std::printf("%s app: no run showed the picture\n", cold ? "cold" : "warm");
                continue;
            }
            std::printf(
                "%s app, Enter to picture: p50 %.0f ms, slowest %.0f ms, %zu of %d runs "
                "showed it\n",
                cold ? "cold (no warm-up)" : "warm (as shipped)", ms[ms.size() / 2], ms.back(),
                ms.size(), runs);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "app_first_picture: %s\n", error.what());
        return 1;
    }
    return 0;
}
