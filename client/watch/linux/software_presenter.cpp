/*
 * Chooses and builds the Linux video presenter. open_video_presenter picks OpenGL or software.
 * open_software_presenter sends Wayland to its own presenter and drives X11 through X11Presenter.
 * X11Presenter keeps a private XCB connection and draws each picture with the shared
 * SoftwareCanvas into a ShmImage segment. It then has the server copy the changed rectangle into
 * the window through MIT-SHM, waiting for completion before present returns. open must succeed
 * before present, and the image is rebuilt whenever the surface size changes.
 */
#include "client/watch/linux/software_presenter.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "client/watch/linux/gl_presenter.h"
#include "client/watch/linux/software_canvas.h"
#include "client/watch/linux/wayland_presenter.h"

namespace lumivane {
namespace {

// These deleters let unique_ptr close the XCB connection and free the malloc'd replies and errors
// that XCB hands back.
struct ConnectionDelete {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct FreeDelete {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDelete>;

// A System V shared-memory image the X server reads the window's pixels from: 32-bit pixels, B G R
// X in memory, as the server's 24- and 32-bit visuals on a little-endian machine take them.
class ShmImage {
  public:
    ShmImage(xcb_connection_t* c, uint32_t width, uint32_t height) : c_(c) {
        // Pixels are four bytes with rows unpadded; present gives the canvas a stride of width*4
        // to match.
        const size_t bytes = size_t{width} * height * 4;
        id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id_ < 0) {
            return;
        }
        void* at = shmat(id_, nullptr, 0);
        // Marked for removal now: it goes once both sides have detached, also after a crash.
        shmctl(id_, IPC_RMID, nullptr);
        // shmat reports failure as (void*)-1, not null, so data_ stays null and ok() is false.
        if (at == reinterpret_cast<void*>(-1)) {
            return;
        }
        data_ = static_cast<uint8_t*>(at);
        segment_ = xcb_generate_id(c);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_shm_attach_checked(c, segment_, id_, 0)));
        attached_ = !error;
    }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;
    // The server-side detach is flushed before the local shmdt; the segment was already marked for
    // removal.
    ~ShmImage() {
        if (attached_) {
            xcb_shm_detach(c_, segment_);
            xcb_flush(c_);
        }
        if (data_) {
            shmdt(data_);
        }
    }
    bool ok() const { return attached_; }
    uint8_t* data() const { return data_; }
    xcb_shm_seg_t segment() const { return segment_; }

  private:
    xcb_connection_t* c_;
    int id_ = -1;
    uint8_t* data_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
    bool attached_ = false;
};

class X11Presenter final : public SoftwarePresenterBase {
  public:
    X11Presenter(QWindow& surface, uint32_t width, uint32_t height)
        : SoftwarePresenterBase(width, height),
          window_(static_cast<xcb_window_t>(surface.winId())) {}

    // Any copy still in flight is waited for before the image's memory is detached, then the
    // graphics context is freed on the same connection.
    ~X11Presenter() override {
        if (connection_) {
            (void)wait_for_put();
            image_.reset();
            xcb_free_gc(c(), gc_);
            xcb_flush(c());
        }
    }

    Status open() {
        connection_.reset(xcb_connect(nullptr, nullptr));
        if (!connection_ || xcb_connection_has_error(c())) {
            return fail("the X server cannot be reached");
        }
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c(), &xcb_shm_id);
        if (!shm || !shm->present) {
            return fail("the X server lacks the MIT-SHM extension");
        }
        // An extension's event codes start at its first_event, so completion events are recognised
        // at this offset.
        completion_event_ = shm->first_event + XCB_SHM_COMPLETION;
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window_), nullptr));
        const xcb_setup_t* setup = xcb_get_setup(c());
        // Only 24- or 32-bit windows on a server taking the least-significant byte first match the
        // B G R X words the canvas writes.
        if (!geometry || (geometry->depth != 24 && geometry->depth != 32) ||
            setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
            return fail("the video window's pixel format cannot be drawn in software");
        }
        depth_ = geometry->depth;
        gc_ = xcb_generate_id(c());
        xcb_create_gc(c(), gc_, window_, 0, nullptr);
        return {};
    }

    std::string way() const override { return "the CPU (shared memory)"; }

    Status present(const DecodedPicture& picture) override {
        // whole_ is read and cleared at once, and a later resize sets it again.
        bool whole = std::exchange(whole_, false);
        // A new image gets a canvas with an empty placed rectangle, so its first draw blackens all
        // of it.
        if (!image_ || image_canvas_.width != width_ || image_canvas_.height != height_) {
            image_.reset();
            image_ = std::make_unique<ShmImage>(c(), width_, height_);
            if (!image_->ok()) {
                image_.reset();
                return fail("no shared memory for the picture");
            }
            image_canvas_ = {image_->data(), width_, height_, static_cast<int>(width_ * 4), {}};
        }
        auto drawn = canvas_.draw(picture, image_canvas_);
        if (!drawn) {
            return fail(std::move(drawn).error());
        }
        // After a resize the whole surface goes out even when the placement is unchanged, since
        // resize also stands for the window asking for all of it.
        const PictureRect area =
            whole ? PictureRect{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)}
                  : *drawn;
        // The source is the full image, and the changed rectangle is copied from the same offset
        // in the image to the same offset in the window. send_event 1 asks the server to report
        // completion.
        xcb_shm_put_image(c(), window_, gc_, static_cast<uint16_t>(width_),
                          static_cast<uint16_t>(height_), static_cast<uint16_t>(area.left),
                          static_cast<uint16_t>(area.top),
                          static_cast<uint16_t>(area.right - area.left),
                          static_cast<uint16_t>(area.bottom - area.top),
                          static_cast<int16_t>(area.left), static_cast<int16_t>(area.top), depth_,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 1, image_->segment(), 0);
        xcb_flush(c());
        // Waiting for the copy now (a fraction of a millisecond) means the picture is in the
        // window when present returns, and the image is free for the next one.
        put_pending_ = true;
        return wait_for_put();
    }

  private:
    xcb_connection_t* c() const { return connection_.get(); }

    // Waits for the server's word that it has copied the last image.
    Status wait_for_put() {
        while (put_pending_) {
            Reply<xcb_generic_event_t> event(xcb_wait_for_event(c()));
            if (!event) {
                put_pending_ = false;
                return fail("the connection to the X server was lost");
            }
            // The top bit of response_type marks events sent by other clients, so it is masked
            // off. Every other event is read and dropped while waiting.
            if ((event->response_type & 0x7F) == completion_event_) {
                put_pending_ = false;
            }
        }
        return {};
    }

    std::unique_ptr<xcb_connection_t, ConnectionDelete> connection_;
    xcb_window_t window_;
    uint8_t depth_ = 24;
    xcb_gcontext_t gc_ = 0;
    uint8_t completion_event_ = 0;
    std::unique_ptr<ShmImage> image_;
    Canvas image_canvas_;  // the image's pixels as the canvas draws into them
    bool put_pending_ = false;
};

// Qt's X11 platform: the windows are X windows.
bool on_x11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

bool on_wayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace

Result<std::unique_ptr<Presenter>> open_software_presenter(QWindow& surface, uint32_t width,
                                                           uint32_t height) {
    if (on_wayland()) {
        return open_wayland_shm_presenter(surface, width, height);
    }
    // Elsewhere the window's id is no X window, and an X server reachable through DISPLAY would
    // be handed a stranger's window.
    if (!on_x11()) {
        return fail(
            "the software presenter draws through X11 or Wayland only, and this window is on " +
            QGuiApplication::platformName().toStdString());
    }
    auto presenter = std::make_unique<X11Presenter>(surface, width, height);
    if (auto opened = presenter->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<Presenter>(std::move(presenter));
}

Result<std::unique_ptr<Presenter>> open_video_presenter(QWindow& surface, uint32_t width,
                                                        uint32_t height) {
    // If this is unset, or set to anything but software or opengl, the automatic choice below is
    // made.
    const char* forced = std::getenv("LUMIVANE_PRESENTER");
    const std::string choice = forced ? forced : "";
    if (choice == "software") {
        return open_software_presenter(surface, width, height);
    }
    if (choice != "opengl" && (on_x11() || on_wayland())) {
        // Without OpenGL at all, opening the OpenGL presenter below says why.
        if (auto on_cpu = opengl_renders_on_cpu(surface); on_cpu && *on_cpu) {
            return open_software_presenter(surface, width, height);
        }
    }
    // This is reached when opengl is forced, on platforms other than X11 and Wayland, and when
    // OpenGL renders on the GPU.
    return open_gl_presenter(surface, width, height);
}

}  // namespace lumivane
