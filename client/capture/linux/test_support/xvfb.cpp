/*
 * Starts and stops a private Xvfb and drives it as a test client that also does a window manager's
 * bookkeeping. Xvfb::start searches PATH, forks the server with -displayfd aimed at a pipe, and
 * reads the display number back; shared_xvfb keeps one such server for the whole program.
 * TestDesktop owns one connection and a State holding the interned atoms, a graphics context, the
 * stacking order it publishes as _NET_CLIENT_LIST_STACKING, each window's size and its cached
 * pattern pixmaps. Every public drawing or window call ends in sync(), so a test that acts next
 * sees a server that is already up to date.
 */
#include "client/capture/linux/test_support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "base/os_error.h"
#include "client/capture/linux/xcb_handles.h"

namespace lumivane::test {

Result<std::unique_ptr<Xvfb>> Xvfb::start(PixelSize screen) {
    // Both ends get O_CLOEXEC so they leak into no other child; the child's dup2 onto descriptor 3
    // makes a copy without that flag, and that copy is the one Xvfb inherits.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return fail("pipe: " + os_error_text(errno));
    }
    // Depth 24 is fixed; the default 1280x720 gives "1280x720x24".
    const std::string geometry =
        std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
    // -displayfd lets the server pick a free display and say which once it accepts clients;
    // -noreset keeps root properties and monitors when the last client leaves.
    std::vector<std::string> args = {
        "Xvfb",       "-displayfd", "3",          "-screen",   "0",          geometry,
        "+extension", "RANDR",      "+extension", "Composite", "+extension", "DAMAGE",
        "+extension", "MIT-SHM",    "-nolisten",  "tcp",       "-noreset"};
    // argv points into the strings of args, which live in this scope until the exec; it is built
    // before fork so the child need not allocate.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string path;
    // Takes the first directory of PATH, or /usr/bin when PATH is unset, that holds an executable
    // Xvfb. For "/usr/local/bin:/usr/bin": colon is 14, the candidate is /usr/local/bin/Xvfb and
    // 15 characters are removed; then find gives npos, colon becomes 8, and removing min(9, 8)
    // empties the view and ends the loop.
    for (std::string_view dirs = getenv("PATH") ? getenv("PATH") : "/usr/bin"; !dirs.empty();) {
        const size_t colon = std::min(dirs.find(':'), dirs.size());
        const std::string candidate = std::string(dirs.substr(0, colon)) + "/Xvfb";
        // path.empty() keeps the earliest hit; later directories are still walked but not taken.
        if (path.empty() && access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
        }
        dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    }
    if (path.empty()) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return fail("Xvfb is not installed");
    }
    // Read before fork so the child can compare it with its own parent afterwards.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The server dies with the test program, also
        // when that is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test program died between fork and prctl, the death signal was never armed and
        // the child already has another parent; it quits rather than leave a server nobody will
        // stop.
        if (getppid() != parent) {
            _exit(127);
        }
        // Descriptor 3 is the one named by -displayfd 3, so the server writes its display number
        // into the pipe.
        dup2(pipe_fds[1], 3);
        // Standard output and error go to /dev/null, keeping the server's log out of the test
        // output.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(path.c_str(), argv.data());
        // Reached only when execv failed; the pipe closes with nothing written, which the parent
        // reads as not ready.
        _exit(127);
    }
    // The parent closes its write end so that, once the child's copy is gone too, read sees end of
    // file instead of blocking.
    close(pipe_fds[1]);
    if (pid < 0) {
        const int error = errno;
        close(pipe_fds[0]);
        return fail("Xvfb cannot be started: " + os_error_text(error));
    }
    // Reads one byte at a time up to the newline that ends the display number; each byte may wait
    // up to 10 seconds, and a timeout, an error or end of file stops with complete still false.
    // Output "1\n" gives number "1" and the display ":1".
    std::string number;
    bool complete = false;
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, 10'000) <= 0) {
            break;
        }
        char c;
        if (read(pipe_fds[0], &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            complete = true;
            break;
        }
        number += c;
    }
    close(pipe_fds[0]);
    if (!complete || number.empty()) {
        // SIGKILL and then waitpid, so a hung or half-started server neither lingers nor stays a
        // zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return fail("Xvfb did not become ready");
    }
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb* shared_xvfb(std::string* why_not) {
    // A function-local static: started once on the first call, even from several threads, and
    // destroyed at program exit, when the Xvfb destructor stops the server. A failure is kept as
    // well, so later calls report the same reason without trying again.
    static const Result<std::unique_ptr<Xvfb>> server = Xvfb::start();
    if (!server) {
        *why_not = server.error();
        return nullptr;
    }
    return server->get();
}

Xvfb::~Xvfb() {
    // waitpid reaps the server so it leaves no zombie behind.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

namespace {
// Interned in this order by connect; the enum below indexes the first eight. The five window-type
// names from _NET_WM_WINDOW_TYPE_NORMAL on follow the order of TestWindowType, which open_window
// relies on when it adds the type to kTypeNormal.
const char* const kAtomNames[] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
};
enum {
    kClientListStacking,
    kNetWmName,
    kUtf8String,
    kNetWmPid,
    kNetWmWindowType,
    kNetWmState,
    kNetWmStateHidden,
    kTypeNormal,
};
}  // namespace

// The per-connection state behind TestDesktop. sizes gives the drawing calls each window's extent
// without a round trip, and cached_steps holds one server pixmap per pattern step for each window,
// indexed by step.
struct TestDesktop::State {
    x11::Display display;
    std::vector<xcb_atom_t> atoms;
    xcb_gcontext_t gc = XCB_NONE;
    std::vector<xcb_window_t> stacking;  // bottom to top, as a window manager keeps it
    std::map<xcb_window_t, PixelSize> sizes;
    std::map<xcb_window_t, std::vector<xcb_pixmap_t>> cached_steps;

    // Frees a window's cached pixmaps on the server and forgets them; does nothing for a window
    // without any. Called wherever those pixmaps would no longer match the window.
    void drop_cached_steps(xcb_window_t window) {
        if (auto found = cached_steps.find(window); found != cached_steps.end()) {
            for (const xcb_pixmap_t pixmap : found->second) {
                xcb_free_pixmap(display.get(), pixmap);
            }
            cached_steps.erase(found);
        }
    }
};

Result<std::unique_ptr<TestDesktop>> TestDesktop::connect(const std::string& display) {
    Result<x11::Display> d = x11::connect(display);
    if (!d) {
        return fail(std::move(d).error());
    }
    auto state = std::make_unique<State>();
    state->display = std::move(*d);
    xcb_connection_t* c = state->display.get();
    // False asks the server to create atoms that do not exist yet, so every name yields an atom.
    state->atoms = x11::intern_atoms(c, kAtomNames, false);
    // Created with no values, so it has the default settings; put_rows and copy_area are its
    // users.
    state->gc = xcb_generate_id(c);
    xcb_create_gc(c, state->gc, state->display.root(), 0, nullptr);
    std::unique_ptr<TestDesktop> desktop(new TestDesktop(std::move(state)));
    // Publishes an empty client list: with -noreset the root's properties outlive earlier tests'
    // connections, so a list left by a previous test is replaced before this one starts.
    desktop->publish_client_list();
    desktop->sync();
    return desktop;
}

TestDesktop::TestDesktop(std::unique_ptr<State> state) : state_(std::move(state)) {}

TestDesktop::~TestDesktop() {
    // Destroys the windows, clears the list on the root and waits, so the next test on the shared
    // server starts with an empty desktop.
    for (const xcb_window_t w : state_->stacking) {
        xcb_destroy_window(state_->display.get(), w);
    }
    state_->stacking.clear();
    publish_client_list();
    sync();
}

void TestDesktop::publish_client_list() {
    // Format 32 with one WINDOW per stacked window, bottom first; an empty stack writes a property
    // of length zero.
    xcb_change_property(state_->display.get(), XCB_PROP_MODE_REPLACE, state_->display.root(),
                        state_->atoms[kClientListStacking], XCB_ATOM_WINDOW, 32,
                        static_cast<uint32_t>(state_->stacking.size()), state_->stacking.data());
}

uint32_t TestDesktop::open_window(const TestWindowSpec& spec) {
    xcb_connection_t* c = state_->display.get();
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {0};  // black background until the pattern is drawn
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, state_->display.root(), spec.x, spec.y,
                      spec.width, spec.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      state_->display.screen->root_visual, XCB_CW_BACK_PIXEL, values);
    // Each property is set before the window is mapped and listed, so it is already there when a
    // reader first finds the window.
    auto set = [&](xcb_atom_t property, xcb_atom_t type, uint8_t format, uint32_t count,
                   const void* data) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, format, count, data);
    };
    if (!spec.net_wm_name.empty()) {
        set(state_->atoms[kNetWmName], state_->atoms[kUtf8String], 8,
            static_cast<uint32_t>(spec.net_wm_name.size()), spec.net_wm_name.data());
    }
    if (!spec.wm_name.empty()) {
        set(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<uint32_t>(spec.wm_name.size()),
            spec.wm_name.data());
    }
    // Format 32, one CARDINAL read straight from the spec's uint32_t.
    if (spec.pid != 0) {
        set(state_->atoms[kNetWmPid], XCB_ATOM_CARDINAL, 32, 1, &spec.pid);
    }
    // kTypeNormal + 0 for Normal up to kTypeNormal + 4 for Tooltip, the tail of kAtomNames.
    const xcb_atom_t type = state_->atoms[kTypeNormal + static_cast<int>(spec.type)];
    set(state_->atoms[kNetWmWindowType], XCB_ATOM_ATOM, 32, 1, &type);
    if (spec.hidden) {
        set(state_->atoms[kNetWmState], XCB_ATOM_ATOM, 32, 1, &state_->atoms[kNetWmStateHidden]);
    }
    if (spec.mapped) {
        xcb_map_window(c, w);
    }
    // Pushed at the back, which is the top of the stacking list.
    state_->stacking.push_back(w);
    state_->sizes[w] = {spec.width, spec.height};
    publish_client_list();
    // Drawn only when mapped: the server keeps no content for an unmapped window, so a pattern
    // drawn now would be lost.
    if (spec.mapped) {
        draw_pattern(w, 0);
    }
    sync();
    return w;
}

void TestDesktop::pattern_pixel(uint32_t x, uint32_t y, uint32_t step, uint8_t bgr[3]) {
    // Each channel moves by a fixed amount per step, 101, 59 and 37 modulo 256, none of them 0, so
    // every pixel changes between consecutive steps. At x 1, y 2, step 0 gives B 21, G 10, R 3,
    // and step 1 gives 122, 69, 40.
    bgr[0] = static_cast<uint8_t>((x + y) * 7 + step * 101);
    bgr[1] = static_cast<uint8_t>(y * 5 + step * 59);
    bgr[2] = static_cast<uint8_t>(x * 3 + step * 37);
}

namespace {
// Uploads a whole drawable, strips from top to bottom, letting pixel fill 4 bytes per pixel from
// (x, y, first byte); the fourth byte stays 0.
template <class Pixel>
void put_rows(xcb_connection_t* c, xcb_drawable_t drawable, xcb_gcontext_t gc, PixelSize size,
              Pixel pixel) {
    // Strips small enough for a request without BIG-REQUESTS.
    const uint32_t rows_per_strip = std::max<uint32_t>(1, 200'000 / (size.width * 4));
    std::vector<uint8_t> strip;
    for (uint32_t top = 0; top < size.height; top += rows_per_strip) {
        const uint32_t rows = std::min(rows_per_strip, size.height - top);
        strip.assign(size_t{size.width} * rows * 4, 0);
        for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = 0; x < size.width; ++x) {
                pixel(x, top + y, &strip[(size_t{y} * size.width + x) * 4]);
            }
        }
        // Each strip lands at x 0 and its top row, at depth 24 like the screen the server was
        // started with.
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, static_cast<uint16_t>(size.width),
                      static_cast<uint16_t>(rows), 0, static_cast<int16_t>(top), 0, 24,
                      static_cast<uint32_t>(strip.size()), strip.data());
    }
}
}  // namespace

void TestDesktop::draw_pattern(uint32_t window, uint32_t step) {
    // The size recorded at open or resize, so pattern and window agree.
    const PixelSize size = state_->sizes[window];
    const auto cached = state_->cached_steps.find(window);
    // A cached step is a copy inside the server; a step beyond the cached count, or a window
    // without a cache, is computed and uploaded.
    if (cached != state_->cached_steps.end() && step < cached->second.size()) {
        xcb_copy_area(state_->display.get(), cached->second[step], window, state_->gc, 0, 0, 0, 0,
                      static_cast<uint16_t>(size.width), static_cast<uint16_t>(size.height));
    } else {
        put_rows(state_->display.get(), window, state_->gc, size,
                 [step](uint32_t x, uint32_t y, uint8_t* p) { pattern_pixel(x, y, step, p); });
    }
    sync();
}

void TestDesktop::cache_pattern_steps(uint32_t window, uint32_t count) {
    xcb_connection_t* c = state_->display.get();
    const PixelSize size = state_->sizes[window];
    // Old pixmaps go first, so a second call for the same window frees what it replaces.
    state_->drop_cached_steps(window);
    std::vector<xcb_pixmap_t>& pixmaps = state_->cached_steps[window];
    for (uint32_t step = 0; step < count; ++step) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        // Pixmaps take depth 24 and the window's current size, which is why resize drops them.
        xcb_create_pixmap(c, 24, pixmap, window, static_cast<uint16_t>(size.width),
                          static_cast<uint16_t>(size.height));
        put_rows(c, pixmap, state_->gc, size,
                 [step](uint32_t x, uint32_t y, uint8_t* p) { pattern_pixel(x, y, step, p); });
        pixmaps.push_back(pixmap);
    }
    sync();
}

void TestDesktop::fill(uint32_t window, uint8_t r, uint8_t g, uint8_t b) {
    // The same B, G, R byte order that pattern_pixel writes.
    put_rows(state_->display.get(), window, state_->gc, state_->sizes[window],
             [=](uint32_t, uint32_t, uint8_t* p) {
                 p[0] = b;
                 p[1] = g;
                 p[2] = r;
             });
    sync();
}

void TestDesktop::resize(uint32_t window, uint16_t width, uint16_t height) {
    const uint32_t values[] = {width, height};
    xcb_configure_window(state_->display.get(), window,
                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    // Recorded at once so later drawing uses the new size; cached pixmaps of the old size are
    // freed next.
    state_->sizes[window] = {width, height};
    state_->drop_cached_steps(window);
    sync();
}

// The window stays in the client list, so a listed but unmapped window looks minimised.
void TestDesktop::set_mapped(uint32_t window, bool mapped) {
    if (mapped) {
        xcb_map_window(state_->display.get(), window);
    } else {
        xcb_unmap_window(state_->display.get(), window);
    }
    sync();
}

// Size and cache are forgotten in either case; only the window's place in stacking depends on
// keep_listed.
void TestDesktop::destroy(uint32_t window, bool keep_listed) {
    xcb_destroy_window(state_->display.get(), window);
    state_->sizes.erase(window);
    state_->drop_cached_steps(window);
    if (!keep_listed) {
        std::erase(state_->stacking, window);
        publish_client_list();
    }
    sync();
}

void TestDesktop::warp_pointer(int16_t x, int16_t y) {
    // No source window, and an absolute position on the root.
    xcb_warp_pointer(state_->display.get(), XCB_NONE, state_->display.root(), 0, 0, 0, 0, x, y);
    sync();
}

uint32_t TestDesktop::add_monitor(const std::string& name, int16_t x, int16_t y, uint16_t width,
                                  uint16_t height) {
    xcb_connection_t* c = state_->display.get();
    const char* const names[] = {name.c_str()};
    // The name becomes an atom, which is both the monitor's name on the server and the key
    // remove_monitor takes.
    const xcb_atom_t atom = x11::intern_atoms(c, names, false)[0];
    // Announces RandR 1.5, the version that brought monitors; the reply itself is discarded.
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    xcb_randr_monitor_info_t info{};
    info.name = atom;
    info.x = x;
    info.y = y;
    info.width = width;
    info.height = height;
    // A size in millimetres is needed: Xvfb 21.1 crashes on a monitor of 0 mm.
    info.width_in_millimeters = width / 4u;
    // 1280 by 720 pixels give 320 by 180 mm.
    info.height_in_millimeters = height / 4u;
    // libxcb 1.15's xcb_randr_set_monitor sends an I/O vector it never set (a crash or garbage
    // on the wire), so the request is assembled here.
    xcb_randr_set_monitor_request_t request{};
    request.window = state_->display.root();
    // xcb_send_request needs two free iovec entries before the ones it is given, for its own use,
    // so the data starts at parts + 2: the fixed request, then the monitor info.
    iovec parts[4];
    parts[2] = {&request, sizeof request};
    parts[3] = {&info, sizeof info};
    // Two parts, RandR's extension, the SetMonitor opcode, and isvoid 1: no reply is expected.
    xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // Flags 0 send it unchecked; an error would arrive in the event queue.
    xcb_send_request(c, 0, parts + 2, &protocol);
    sync();
    return atom;
}

void TestDesktop::remove_monitor(uint32_t name_atom) {
    xcb_randr_delete_monitor(state_->display.get(), state_->display.root(), name_atom);
    sync();
}

// A GetInputFocus round trip: the server handles one connection's requests in order, so its reply
// means every earlier request is done.
void TestDesktop::sync() {
    xcb_connection_t* c = state_->display.get();
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace lumivane::test
