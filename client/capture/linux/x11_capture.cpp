/*
 * Captures one X11 window or RandR monitor into shared-memory frames on a thread of its own.
 * open_capture makes a fresh connection, CaptureSession::open checks extensions, versions and
 * pixel format and sets up the target, and X11Capture runs the session's loop until it is
 * destroyed. The loop turns DAMAGE events, cursor changes and polled pointer moves into a dirty
 * flag, reads at most one picture per frame interval with MIT-SHM GetImage into a ShmPool buffer,
 * and sleeps in ppoll on the X socket and an eventfd in between. Every callback carries the
 * generation; SourceClosed or CaptureFailed is the last one, after which only stop is awaited.
 */
#include "client/capture/linux/x11_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "client/capture/cursor.h"
#include "client/capture/linux/shm_pool.h"
#include "client/capture/linux/x11_desktop.h"
#include "client/capture/linux/xcb_handles.h"
#include "client/clock/clock.h"

namespace lumivane {
namespace {

constexpr const char* kWindowGone = "The window is no longer available";
constexpr const char* kMonitorGone = "The monitor is no longer available";
// One second in 100 ns ticks, the unit of now_100ns and of wait()'s timeout.
constexpr int64_t kMonitorCheckInterval = TICKS_PER_SECOND;

// Owns a descriptor and closes it when destroyed; a negative one is kept as the failure that
// error() reports.
class FileDescriptor {
  public:
    // `fd` straight from the call that made it: a failure's errno is kept.
    explicit FileDescriptor(int fd) : fd_(fd), error_(fd < 0 ? errno : 0) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }
    int error() const { return error_; }

  private:
    int fd_;
    int error_;
};

Status require_extension(xcb_connection_t* c, xcb_extension_t* extension, const char* name) {
    // For extensions that set_up prefetched, the query is already in flight, so this only collects
    // its reply.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    if (!data || !data->present) {
        return fail(std::string("The X server lacks the ") + name +
                    " extension that screen capture needs");
    }
    return {};
}

// Captured pixels are handed on as 32-bit BGRX: little-endian 32-bit pixels of an 8-bit-per-
// channel true-colour visual. Other servers are refused rather than shown in wrong colours.
Status check_pixel_format(const xcb_setup_t* setup, const xcb_screen_t* screen, uint8_t depth,
                          xcb_visualid_t visual) {
    const std::string refused =
        "The X server's pixel format (depth " + std::to_string(depth) + ") cannot be captured";
    // LSB first makes each 32-bit pixel with masks 0xFF0000, 0xFF00 and 0xFF lie in memory as B,
    // G, R, X.
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return fail(refused);
    }
    bool bits_ok = false;
    // The depth must map to 32 bits per pixel; a depth packed into 24 or 16 bits is refused.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            bits_ok = it.data->bits_per_pixel == 32;
        }
    }
    bool visual_ok = false;
    // The visual must keep red, green and blue in the high, middle and low byte.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == visual) {
                visual_ok = v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                            v.data->blue_mask == 0xFF;
            }
        }
    }
    if (!bits_ok || !visual_ok) {
        return fail(refused);
    }
    return {};
}

// Everything one capture owns. Set up on the opening thread, then run on the capture's thread.
class CaptureSession {
  public:
    static Result<std::unique_ptr<CaptureSession>> open(x11::Display display, SourceId source,
                                                        uint32_t frame_rate, uint64_t generation,
                                                        CaptureCallback callback) {
        // A failed set_up destroys the session and with it the connection, which frees whatever it
        // made on the server.
        std::unique_ptr<CaptureSession> s(
            new CaptureSession(std::move(display), frame_rate, generation, std::move(callback)));
        if (Status status = s->set_up(source); !status) {
            return fail(std::move(status).error());
        }
        return s;
    }

    PixelSize content_size() const { return size_; }

    // Any thread: makes run() look at `stop` again.
    void wake() const {
        // The eventfd counter only adds up and wait() reads and resets it; the descriptor is
        // nonblocking, so a write never stalls the calling thread, and its result is ignored.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
    }

    void run(const std::atomic<bool>& stop) {
        // Each round handles events first so dirty_ is current, then polls the pointer, checks the
        // monitor and captures when their times have come, then sleeps. Once ended_, only the
        // sleep runs, so the thread idles until stop is set and wake() is called.
        while (!stop.load()) {
            if (!ended_) {
                handle_events();
                // Reading events may have hit a broken connection; this turns that into one
                // CaptureFailed.
                if (xcb_connection_has_error(c())) {
                    failed("The connection to the X server was lost");
                }
            }
            if (!ended_) {
                const int64_t now = now_100ns();
                if (now >= next_pointer_poll_) {
                    poll_pointer();
                    next_pointer_poll_ = now + interval_;
                }
                // Deleting a RandR monitor sends no event, so the list is read now and then.
                if (!is_window() && now >= next_monitor_check_) {
                    refresh_monitor();
                    next_monitor_check_ = now + kMonitorCheckInterval;
                }
                if (capture_due(now)) {
                    capture();
                }
                // Replies may have brought events along; they are in xcb's queue, not the socket.
                if (!ended_ && handle_events()) {
                    // Loops again without sleeping, because ppoll watches only the socket and
                    // would not see events already read into xcb's queue.
                    continue;
                }
            }
            wait();
        }
    }

  private:
    // wake_ is built before pool_, by declaration order, because the pool is given its descriptor.
    // A frame rate of 0 counts as 1; at 60 the interval is TICKS_PER_SECOND / 60, about 16.7 ms.
    CaptureSession(x11::Display display, uint32_t frame_rate, uint64_t generation,
                   CaptureCallback callback)
        : display_(std::move(display)),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          pool_(display_.get(), wake_.get()),
          interval_(TICKS_PER_SECOND / std::max<uint32_t>(frame_rate, 1)),
          generation_(generation),
          callback_(std::move(callback)) {}

    xcb_connection_t* c() const { return display_.get(); }
    bool is_window() const { return window_ != XCB_NONE; }

    Status set_up(SourceId source) {
        // The eventfd's failure is reported here, since the constructor cannot return one.
        if (wake_.get() < 0) {
            return fail("Cannot start the capture: " + os_error_text(wake_.error()));
        }
        // Asks for all five extensions at once so their replies come together rather than one
        // round trip each; Composite is required only for a window, and RandR is optional.
        for (xcb_extension_t* e :
             {&xcb_shm_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_composite_id, &xcb_randr_id}) {
            xcb_prefetch_extension_data(c(), e);
        }
        for (auto [extension, name] :
             {std::pair{&xcb_shm_id, "MIT-SHM"}, std::pair{&xcb_damage_id, "DAMAGE"},
              std::pair{&xcb_xfixes_id, "XFIXES"}}) {
            if (Status s = require_extension(c(), extension, name); !s) {
                return s;
            }
        }
        // Damage and XFixes serve a client only once it has told them its version.
        const auto shm = x11::wait(xcb_shm_query_version_reply, c(), xcb_shm_query_version(c()));
        const auto damage =
            x11::wait(xcb_damage_query_version_reply, c(), xcb_damage_query_version(c(), 1, 1));
        const auto xfixes =
            x11::wait(xcb_xfixes_query_version_reply, c(), xcb_xfixes_query_version(c(), 4, 0));
        if (!shm.reply || (shm.reply->major_version == 1 && shm.reply->minor_version < 2)) {
            return fail("The X server's MIT-SHM extension is too old to share capture memory");
        }
        if (!damage.reply || !xfixes.reply || xfixes.reply->major_version < 2) {
            return fail("The X server's DAMAGE or XFIXES extension is too old for screen capture");
        }
        // Extension events are numbered from first_event; handle() compares event types against
        // these offsets.
        damage_event_ = xcb_get_extension_data(c(), &xcb_damage_id)->first_event;
        xfixes_event_ = xcb_get_extension_data(c(), &xcb_xfixes_id)->first_event;

        Status target = source.kind == SourceKind::Window ? set_up_window(source.handle)
                                                          : set_up_monitor(source.handle);
        if (!target) {
            return target;
        }
        damage_ = xcb_generate_id(c());
        // Report level NON_EMPTY sends one DamageNotify when the damage region goes from empty to
        // non-empty; capture()'s DamageSubtract empties it, which arms the next notice.
        if (x11::Error e = x11::check(
                c(), xcb_damage_create_checked(c(), damage_, is_window() ? window_ : root(),
                                               XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
            // For a window the usual cause is that it is gone; for the root the server's reason is
            // passed on.
            return fail(is_window()
                            ? kWindowGone
                            : "Cannot watch the screen for changes: " + x11::error_text(e.get()));
        }
        // Cursor changes are reported on the root; fetch_cursor takes the current one so the first
        // frame already has it.
        xcb_xfixes_select_cursor_input(c(), root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        fetch_cursor();
        return {};
    }

    Status set_up_window(uint64_t handle) {
        if (Status s = require_extension(c(), &xcb_composite_id, "Composite"); !s) {
            return s;
        }
        const auto composite = x11::wait(xcb_composite_query_version_reply, c(),
                                         xcb_composite_query_version(c(), 0, 4));
        if (!composite.reply ||
            (composite.reply->major_version == 0 && composite.reply->minor_version < 2)) {
            return fail("The X server's Composite extension is too old to capture a window");
        }
        // 0 names no window and X window ids have 32 bits, so a larger handle cannot name one.
        if (handle == XCB_NONE || handle > UINT32_MAX) {
            return fail(kWindowGone);
        }
        window_ = static_cast<xcb_window_t>(handle);
        // Events first: from here on a destroyed window is reported, not missed.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // StructureNotify brings ConfigureNotify, MapNotify, UnmapNotify and DestroyNotify for the
        // window, through which handle() follows its size, viewability and end.
        if (x11::check(c(), xcb_change_window_attributes_checked(c(), window_, XCB_CW_EVENT_MASK,
                                                                 &mask))) {
            return fail(kWindowGone);
        }
        const auto geometry =
            x11::wait(xcb_get_geometry_reply, c(), xcb_get_geometry(c(), window_));
        const auto attributes = x11::wait(xcb_get_window_attributes_reply, c(),
                                          xcb_get_window_attributes(c(), window_));
        if (!geometry.reply || !attributes.reply) {
            return fail(kWindowGone);
        }
        // The window's own depth and visual are checked, since they may differ from the root's.
        if (Status s = check_pixel_format(xcb_get_setup(c()), display_.screen,
                                          geometry.reply->depth, attributes.reply->visual);
            !s) {
            return s;
        }
        size_ = {geometry.reply->width, geometry.reply->height};
        // The named pixmap includes the border, so area() reads from (border, border).
        border_ = geometry.reply->border_width;
        // Automatic redirection keeps the window on screen while it also draws into a pixmap of
        // its own, which stays readable when other windows cover it.
        if (x11::Error e = x11::check(c(), xcb_composite_redirect_window_checked(
                                               c(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
            return fail("The window cannot be captured: " + x11::error_text(e.get()));
        }
        return {};
    }

    Status set_up_monitor(uint64_t handle) {
        // The handle must be among the monitors the server lists right now.
        const std::optional<MonitorRecord> monitor = find_monitor(handle);
        if (!monitor) {
            return fail(kMonitorGone);
        }
        if (Status s =
                check_pixel_format(xcb_get_setup(c()), display_.screen, display_.screen->root_depth,
                                   display_.screen->root_visual);
            !s) {
            return s;
        }
        monitor_ = handle;
        adopt(*monitor);
        // Without RandR, only the one-second check in run() notices layout changes.
        if (const auto* randr = xcb_get_extension_data(c(), &xcb_randr_id);
            randr && randr->present) {
            randr_event_ = randr->first_event;
            // Screen, CRTC and output changes are what move or resize monitors.
            xcb_randr_select_input(c(), root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        return {};
    }

    xcb_window_t root() const { return display_.root(); }

    std::optional<MonitorRecord> find_monitor(uint64_t handle) const {
        for (const MonitorRecord& m : x11::read_monitors(c(), display_.screen)) {
            if (m.handle == handle) {
                return m;
            }
        }
        return std::nullopt;
    }

    // Returns whether the monitor's place or size changed.
    bool adopt(const MonitorRecord& m) {
        // Keeps the last known root size when the geometry query fails.
        PixelSize root_size = root_size_;
        const auto root_geometry =
            x11::wait(xcb_get_geometry_reply, c(), xcb_get_geometry(c(), root()));
        if (root_geometry.reply) {
            root_size = {root_geometry.reply->width, root_geometry.reply->height};
        }
        const PixelSize size{m.width, m.height};
        // A change of the root's size counts too, since area() clamps the monitor to it.
        const bool changed = m.left != monitor_left_ || m.top != monitor_top_ || !(size == size_) ||
                             !(root_size == root_size_);
        monitor_left_ = m.left;
        monitor_top_ = m.top;
        size_ = size;
        root_size_ = root_size;
        return changed;
    }

    // The monitor layout may have changed: follow the monitor or report it gone.
    void refresh_monitor() {
        const std::optional<MonitorRecord> monitor = find_monitor(monitor_);
        if (!monitor) {
            source_closed();
            return;
        }
        if (adopt(*monitor)) {
            dirty_ = true;
        }
    }

    // What GetImage reads: the drawable, the area's origin in it and its size.
    struct Area {
        xcb_drawable_t drawable;
        int16_t x, y;
        PixelSize size;
    };
    Area area() const {
        if (is_window()) {
            // A window is read from its named pixmap, offset by the border so only the inside is
            // taken.
            return {pixmap_, static_cast<int16_t>(border_), static_cast<int16_t>(border_), size_};
        }
        // A monitor reaching past the root window is cut at its edge.
        const int64_t left = std::clamp<int64_t>(monitor_left_, 0, root_size_.width);
        const int64_t top = std::clamp<int64_t>(monitor_top_, 0, root_size_.height);
        const int64_t right =
            std::clamp<int64_t>(int64_t{monitor_left_} + size_.width, left, root_size_.width);
        const int64_t bottom =
            std::clamp<int64_t>(int64_t{monitor_top_} + size_.height, top, root_size_.height);
        return {root(),
                static_cast<int16_t>(left),
                static_cast<int16_t>(top),
                {static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top)}};
    }

    // A picture is wanted and nothing but the frame rate holds it back.
    bool can_capture() const {
        // A window whose pixmap could not be named waits for a damage, map or configure event
        // instead of retrying every interval.
        return dirty_ && !waiting_for_buffer_ && !(is_window() && pixmap_unavailable_);
    }

    bool capture_due(int64_t now) const {
        // Without an earlier attempt the capture is due at once; otherwise one interval after the
        // last attempt began.
        return can_capture() && (!last_attempt_ || now - *last_attempt_ >= interval_);
    }

    void capture() {
        // The pixmap is named on first need and again after every drop_pixmap.
        if (is_window() && pixmap_ == XCB_NONE && !name_pixmap()) {
            return;  // not viewable; a map or a drawing brings it back
        }
        const Area a = area();
        // An empty area clears dirty_ so the loop does not spin on it; a later change sets it
        // again.
        if (a.size.width == 0 || a.size.height == 0) {
            dirty_ = false;
            return;
        }
        // Four bytes per pixel: 1920 wide gives a stride of 7680 and, 1080 high, a buffer of 8 294
        // 400 bytes.
        const int stride = static_cast<int>(a.size.width * 4);
        Result<std::unique_ptr<x11::ShmBuffer>> buffer =
            pool_.acquire(static_cast<size_t>(stride) * a.size.height);
        if (!buffer) {
            failed(std::move(buffer).error());
            return;
        }
        // wait() clears waiting_for_buffer_ once the wake descriptor is readable, and
        // can_capture() allows another try.
        if (!*buffer) {
            waiting_for_buffer_ = true;  // every buffer is out with a frame; one comes back soon
            return;
        }
        // Frames are spaced by their capture times, which the receiver sees.
        const int64_t capture_time = now_100ns();
        // Taken before the read, so the interval runs from attempt to attempt rather than from a
        // finished frame.
        last_attempt_ = capture_time;
        // Changes from here on are damage of the next frame.
        xcb_damage_subtract(c(), damage_, XCB_NONE, XCB_NONE);
        // Subtracting before the read rather than after means a change during the read raises a
        // fresh DamageNotify instead of being dropped unseen. The plane mask ~0u reads all planes.
        const auto image = x11::wait(
            xcb_shm_get_image_reply, c(),
            xcb_shm_get_image(c(), a.drawable, a.x, a.y, static_cast<uint16_t>(a.size.width),
                              static_cast<uint16_t>(a.size.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              (*buffer)->segment(), 0));
        // The buffer goes back to the pool on every failure. No reply and no error means the
        // connection is gone; a window error drops the pixmap and leaves dirty_ set, so the next
        // attempt names a new one; a monitor error rechecks the monitor, which may close the
        // source.
        if (!image.reply) {
            pool_.give_back(std::move(*buffer));
            if (!image.error) {
                failed("The connection to the X server was lost");
            } else if (is_window()) {
                drop_pixmap();  // resized or unmapped meanwhile; its events follow
            } else {
                refresh_monitor();
            }
            return;
        }
        uint8_t* pixels = (*buffer)->data();
        // The cursor goes into the shared pixels at the pointer's position in the source's
        // coordinates.
        if (cursor_ && pointer_on_screen_) {
            blend_cursor(pixels, stride, a.size, *cursor_, pointer_x_, pointer_y_);
        }
        dirty_ = false;
        CapturedFrame frame = pool_.make_frame(std::move(*buffer), {pixels, stride, a.size});
        // dirty_ is already clear. size_ is the source's whole size and a.size the part read; they
        // differ for a monitor cut at the root's edge.
        callback_(CaptureFrame{generation_, std::move(frame), capture_time, size_, a.size});
    }

    bool name_pixmap() {
        // Checked, so naming fails for a window that is not viewable; pixmap_unavailable_ then
        // holds capture back until an event says it may work again.
        pixmap_ = xcb_generate_id(c());
        if (x11::check(c(), xcb_composite_name_window_pixmap_checked(c(), window_, pixmap_))) {
            pixmap_ = XCB_NONE;
            pixmap_unavailable_ = true;
            return false;
        }
        return true;
    }

    void drop_pixmap() {
        // After a resize or remap the window draws into another pixmap, so the old name is freed.
        if (pixmap_ != XCB_NONE) {
            xcb_free_pixmap(c(), pixmap_);
            pixmap_ = XCB_NONE;
        }
    }

    void fetch_cursor() {
        // Without a reply cursor_ is cleared and frames go out without a pointer.
        const auto image =
            x11::wait(xcb_xfixes_get_cursor_image_reply, c(), xcb_xfixes_get_cursor_image(c()));
        if (!image.reply) {
            cursor_.reset();
            return;
        }
        const xcb_xfixes_get_cursor_image_reply_t& r = *image.reply;
        // Size and hotspot first, then the ARGB pixels copied out of the reply, which is freed on
        // return.
        CursorImage cursor{{r.width, r.height}, r.xhot, r.yhot, {}};
        const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image.reply.get());
        cursor.argb.assign(
            argb, argb + xcb_xfixes_get_cursor_image_cursor_image_length(image.reply.get()));
        cursor_ = std::move(cursor);
    }

    // Whether the pointer's image overlaps the captured area.
    bool cursor_visible() const {
        if (!cursor_ || !pointer_on_screen_) {
            return false;
        }
        // Compared with size_, not the clipped area. Pointer at (-5, 10), hotspot (0, 0), cursor
        // 16x16: left is -5 and -5 + 16 = 11 > 0, so it overlaps.
        const int64_t left = int64_t{pointer_x_} - cursor_->hotspot_x;
        const int64_t top = int64_t{pointer_y_} - cursor_->hotspot_y;
        return left < size_.width && top < size_.height && left + cursor_->size.width > 0 &&
               top + cursor_->size.height > 0;
    }

    // No event reports pointer motion without a further extension, so it is polled once per
    // frame interval; a move over the captured area is a change of the picture.
    void poll_pointer() {
        // Window coordinates for a window; for a monitor, root coordinates minus the monitor's
        // origin.
        const auto pointer = x11::wait(xcb_query_pointer_reply, c(),
                                       xcb_query_pointer(c(), is_window() ? window_ : root()));
        if (!pointer.reply) {
            return;
        }
        const xcb_query_pointer_reply_t& p = *pointer.reply;
        // same_screen 0 means the pointer is on another screen, where it cannot show.
        const bool on_screen = p.same_screen != 0;
        const int32_t x = is_window() ? p.win_x : p.root_x - monitor_left_;
        const int32_t y = is_window() ? p.win_y : p.root_y - monitor_top_;
        if (on_screen == pointer_on_screen_ && x == pointer_x_ && y == pointer_y_) {
            return;
        }
        const bool was_visible = cursor_visible();
        pointer_on_screen_ = on_screen;
        pointer_x_ = x;
        pointer_y_ = y;
        // Visible before or after: moving off the area must still erase the old image, while moves
        // wholly outside cost no frame.
        if (was_visible || cursor_visible()) {
            dirty_ = true;
        }
    }

    // Returns whether there was any event.
    bool handle_events() {
        bool any = false;
        // Each event is freed by the Reply wrapper at the end of its iteration. After ended_ the
        // rest stay queued, unread.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
            const x11::Reply<xcb_generic_event_t> event(raw);
            any = true;
            handle(*event);
            if (ended_) {
                break;
            }
        }
        return any;
    }

    void handle(const xcb_generic_event_t& event) {
        // The high bit marks events sent with SendEvent; masking it lets those match as well.
        const uint8_t type = event.response_type & 0x7F;
        if (type == 0) {
            return;  // error of an unchecked request; the events that explain it come too
        }
        if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
            dirty_ = true;
            pixmap_unavailable_ = false;  // it draws, so it may be viewable again
            return;
        }
        if (type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
            const bool was_visible = cursor_visible();
            fetch_cursor();
            // A new frame only if the cursor shows in the area before or after the change.
            dirty_ = dirty_ || was_visible || cursor_visible();
            return;
        }
        // randr_event_ stays 0 for a window source and without RandR, since only set_up_monitor
        // sets it; RRNotify covers the CRTC and output kinds selected there.
        if (randr_event_ != 0 && (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                  type == randr_event_ + XCB_RANDR_NOTIFY)) {
            if (!is_window()) {
                refresh_monitor();
            }
            return;
        }
        switch (type) {
            case XCB_CONFIGURE_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
                // A move alone changes neither size nor border, so pixmap and picture stay as they
                // are.
                if (e.window == window_ && (e.width != size_.width || e.height != size_.height ||
                                            e.border_width != border_)) {
                    size_ = {e.width, e.height};
                    border_ = e.border_width;
                    drop_pixmap();  // a resized window draws into a new pixmap
                    pixmap_unavailable_ = false;
                    dirty_ = true;
                }
                break;
            }
            case XCB_MAP_NOTIFY:
                // Mapping gives the window a new pixmap, so the old name goes and the next capture
                // names it again.
                if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window == window_) {
                    drop_pixmap();
                    pixmap_unavailable_ = false;
                    dirty_ = true;
                }
                break;
            case XCB_UNMAP_NOTIFY:
                // An unmapped window has no pixmap to name; capture waits for a map or damage.
                if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == window_) {
                    drop_pixmap();
                    pixmap_unavailable_ = true;
                }
                break;
            case XCB_DESTROY_NOTIFY:
                if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == window_) {
                    source_closed();
                }
                break;
            default:
                break;
        }
    }

    // Sleeps until the earliest due time or until input. A deadline 166 666 ticks ahead gives
    // tv_sec 0 and tv_nsec 16 666 600.
    void wait() {
        std::optional<int64_t> deadline;
        if (!ended_) {
            deadline = is_window() ? next_pointer_poll_
                                   : std::min(next_pointer_poll_, next_monitor_check_);
            // The capture time counts only when a capture is wanted and only the interval holds it
            // back; otherwise an event or a wake decides.
            if (can_capture() && last_attempt_) {
                deadline = std::min(*deadline, *last_attempt_ + interval_);
            }
        }
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {xcb_get_file_descriptor(c()), POLLIN, 0}};
        timespec timeout{};
        if (deadline) {
            const int64_t ticks = std::max<int64_t>(*deadline - now_100ns(), 0);
            timeout.tv_sec = ticks / TICKS_PER_SECOND;
            timeout.tv_nsec = static_cast<long>(ticks % TICKS_PER_SECOND * 100);
        }
        // After ended_ there is no deadline and only the wake descriptor is watched, so the thread
        // sleeps until the destructor's wake(); a null timeout waits without limit.
        ppoll(fds, ended_ ? 1 : 2, deadline ? &timeout : nullptr, nullptr);
        // Reading the eventfd resets its counter; any wake clears waiting_for_buffer_, so the next
        // round asks the pool again.
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof count);
            waiting_for_buffer_ = false;
        }
    }

    void source_closed() {
        // ended_ is set before the callback, so run() and handle_events() do no more capture work.
        ended_ = true;
        callback_(SourceClosed{generation_});
    }

    void failed(std::string error) {
        ended_ = true;
        callback_(CaptureFailed{generation_, std::move(error)});
    }

    x11::Display display_;  // declared first: closed last, which frees every server resource
    FileDescriptor wake_;
    x11::ShmPool pool_;
    const int64_t interval_;
    // Tags every callback so the receiver can tell this capture's messages from another's.
    const uint64_t generation_;
    const CaptureCallback callback_;

    uint8_t damage_event_ = 0;
    uint8_t xfixes_event_ = 0;
    // 0 until RandR events are selected for a monitor source.
    uint8_t randr_event_ = 0;
    xcb_damage_damage_t damage_ = XCB_NONE;

    xcb_window_t window_ = XCB_NONE;  // a window Source
    xcb_pixmap_t pixmap_ = XCB_NONE;
    // Set when naming failed or the window was unmapped; cleared by damage, a map or a size
    // change.
    bool pixmap_unavailable_ = false;
    // The border width, which is the offset of the content in the named pixmap.
    uint16_t border_ = 0;

    uint64_t monitor_ = 0;  // a monitor Source
    int32_t monitor_left_ = 0;
    int32_t monitor_top_ = 0;
    // The last known root size, to which area() clamps the monitor.
    PixelSize root_size_;

    // The source's full size: a window's inside or the whole monitor.
    PixelSize size_;
    std::optional<CursorImage> cursor_;
    bool pointer_on_screen_ = false;
    int32_t pointer_x_ = 0;
    int32_t pointer_y_ = 0;

    bool dirty_ = true;  // the first picture goes out at once
    // Set when the pool has no free buffer; cleared by a wake.
    bool waiting_for_buffer_ = false;
    bool ended_ = false;
    // Start of the last capture attempt; empty until the first.
    std::optional<int64_t> last_attempt_;
    // 0 makes the first round poll the pointer at once, and likewise check the monitor.
    int64_t next_pointer_poll_ = 0;
    int64_t next_monitor_check_ = 0;
};

class X11Capture final : public Capture {
  public:
    // thread_ is declared last, so session_ and stop_ are ready when it starts running the
    // session.
    explicit X11Capture(std::unique_ptr<CaptureSession> session)
        : session_(std::move(session)), thread_([this] { session_->run(stop_); }) {}
    // stop_ is set before the wake so the woken loop sees it; join returns before the members,
    // session_ and its connection, are destroyed.
    ~X11Capture() override {
        stop_.store(true);
        session_->wake();
        thread_.join();
    }

  private:
    std::unique_ptr<CaptureSession> session_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result<OpenedCapture> X11ScreenCapturer::open_capture(SourceId source, uint32_t frame_rate,
                                                      uint64_t generation,
                                                      CaptureCallback callback) {
    // Each capture gets a connection of its own, so its event masks, damage object and redirection
    // belong to it and end with it.
    Result<x11::Display> display = x11::connect(display_);
    if (!display) {
        return fail(std::move(display).error());
    }
    Result<std::unique_ptr<CaptureSession>> session = CaptureSession::open(
        std::move(*display), source, frame_rate, generation, std::move(callback));
    if (!session) {
        return fail(std::move(session).error());
    }
    // Read before the session moves into X11Capture, whose thread starts using it as soon as it is
    // constructed.
    const PixelSize item_size = (*session)->content_size();
    return OpenedCapture{std::make_unique<X11Capture>(std::move(*session)), item_size};
}

}  // namespace lumivane
