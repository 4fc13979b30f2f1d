#include "client/watch/linux/software_presenter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/watch/linux/gl_presenter.h"
#include "client/watch/linux/overlay_panel.h"

namespace lumivane {
namespace {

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
        const size_t bytes = size_t{width} * height * 4;
        id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id_ < 0) {
            return;
        }
        void* at = shmat(id_, nullptr, 0);
        // Marked for removal now: it goes once both sides have detached, also after a crash.
        shmctl(id_, IPC_RMID, nullptr);
        if (at == reinterpret_cast<void*>(-1)) {
            return;
        }
        data_ = static_cast<uint8_t*>(at);
        segment_ = xcb_generate_id(c);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_shm_attach_checked(c, segment_, id_, 0)));
        attached_ = !error;
        if (attached_) {
            std::memset(data_, 0, bytes);  // black bands until the first picture is placed
        }
    }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;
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

class SoftwarePresenter final : public Presenter {
  public:
    SoftwarePresenter(QWindow& surface, uint32_t width, uint32_t height)
        : window_(static_cast<xcb_window_t>(surface.winId())),
          width_(std::max<uint32_t>(width, 1)),
          height_(std::max<uint32_t>(height, 1)) {}

    ~SoftwarePresenter() override {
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
        completion_event_ = shm->first_event + XCB_SHM_COMPLETION;
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window_), nullptr));
        const xcb_setup_t* setup = xcb_get_setup(c());
        if (!geometry || (geometry->depth != 24 && geometry->depth != 32) ||
            setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
            return fail("the video window's pixel format cannot be drawn in software");
        }
        depth_ = geometry->depth;
        gc_ = xcb_generate_id(c());
        xcb_create_gc(c(), gc_, window_, 0, nullptr);
        return {};
    }

    // Also the window's way of asking for the whole surface again (after it was shown), so the
    // next picture goes out with its bands.
    Status resize(uint32_t width, uint32_t height) override {
        if (width != 0 && height != 0) {
            width_ = width;
            height_ = height;
        }
        whole_ = true;
        return {};
    }

    std::string way() const override { return "the CPU (shared memory)"; }

    Status set_overlay(const std::vector<std::string>& lines) override {
        panel_ = overlay_panel(lines);
        if (!panel_.isNull()) {
            // The shared image holds B G R X words: the panel in the same layout blends fastest.
            panel_ = panel_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        }
        return {};
    }

    Status present(const DecodedPicture& picture) override {
        bool whole = std::exchange(whole_, false);
        if (!image_ || image_width_ != width_ || image_height_ != height_) {
            image_.reset();
            image_ = std::make_unique<ShmImage>(c(), width_, height_);
            if (!image_->ok()) {
                image_.reset();
                return fail("no shared memory for the picture");
            }
            image_width_ = width_;
            image_height_ = height_;
            placed_ = {};
            whole = true;
        }
        const PictureRect rect = letterbox(picture.crop, width_, height_);
        const int stride = static_cast<int>(width_ * 4);
        if (rect != placed_) {
            std::memset(image_->data(), 0, static_cast<size_t>(stride) * height_);
            placed_ = rect;
            whole = true;
        }
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        uint8_t* target =
            image_->data() + static_cast<ptrdiff_t>(rect.top) * stride + rect.left * 4;
        if (Status drawn = draw(picture, target, stride, w, h); !drawn) {
            return drawn;
        }
        PictureRect area =
            whole ? PictureRect{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)}
                  : rect;
        if (!panel_.isNull()) {
            QImage canvas(image_->data(), static_cast<int>(width_), static_cast<int>(height_),
                          stride, QImage::Format_RGB32);
            QPainter painter(&canvas);
            painter.drawImage(rect.left + PANEL_MARGIN, rect.top + PANEL_MARGIN, panel_);
        }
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

    // Scales the visible part of the picture to w × h (when the sizes differ) and converts it to
    // B G R X at `target`.
    Status draw(const DecodedPicture& picture, uint8_t* target, int stride, int w, int h) {
        const CropRect& crop = picture.crop;
        const libyuv::YuvConstants* colours =
            picture.full_range ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
        const PicturePlane& luma = picture.planes[0];
        const uint8_t* y = luma.data + static_cast<ptrdiff_t>(crop.top) * luma.stride + crop.left;
        auto chroma = [&](int plane, int bytes_per_sample) {
            const PicturePlane& p = picture.planes[plane];
            return p.data + static_cast<ptrdiff_t>(crop.top / 2) * p.stride +
                   (crop.left / 2) * bytes_per_sample;
        };
        const bool nv12 = picture.format == PictureFormat::NV12;
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        int result = 0;
        if (crop.width() == w && crop.height() == h) {
            result = nv12
                         ? libyuv::NV12ToARGBMatrix(y, luma.stride, chroma(1, 2),
                                                    picture.planes[1].stride, target, stride,
                                                    colours, w, h)
                         : libyuv::I420ToARGBMatrix(
                               y, luma.stride, chroma(1, 1), picture.planes[1].stride, chroma(2, 1),
                               picture.planes[2].stride, target, stride, colours, w, h);
        } else {
            // Scaling the YUV planes first touches fewer bytes than scaling the RGB result.
            scaled_.resize(static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch * 2);
            uint8_t* sy = scaled_.data();
            uint8_t* su = sy + static_cast<size_t>(w) * h;
            uint8_t* sv = su + static_cast<size_t>(cw) * ch;
            if (nv12) {
                result = libyuv::NV12Scale(y, luma.stride, chroma(1, 2), picture.planes[1].stride,
                                           crop.width(), crop.height(), sy, w, su, cw * 2, w, h,
                                           libyuv::kFilterBilinear);
                result = result != 0 ? result
                                     : libyuv::NV12ToARGBMatrix(sy, w, su, cw * 2, target, stride,
                                                                colours, w, h);
            } else {
                result = libyuv::I420Scale(y, luma.stride, chroma(1, 1), picture.planes[1].stride,
                                           chroma(2, 1), picture.planes[2].stride, crop.width(),
                                           crop.height(), sy, w, su, cw, sv, cw, w, h,
                                           libyuv::kFilterBilinear);
                result = result != 0 ? result
                                     : libyuv::I420ToARGBMatrix(sy, w, su, cw, sv, cw, target,
                                                                stride, colours, w, h);
            }
        }
        if (result != 0) {
            return fail("the picture cannot be converted for the window");
        }
        return {};
    }

    // Waits for the server's word that it has copied the last image.
    Status wait_for_put() {
        while (put_pending_) {
            Reply<xcb_generic_event_t> event(xcb_wait_for_event(c()));
            if (!event) {
                put_pending_ = false;
                return fail("the connection to the X server was lost");
            }
            if ((event->response_type & 0x7F) == completion_event_) {
                put_pending_ = false;
            }
        }
        return {};
    }

    std::unique_ptr<xcb_connection_t, ConnectionDelete> connection_;
    xcb_window_t window_;
    uint32_t width_;
    uint32_t height_;
    uint8_t depth_ = 24;
    xcb_gcontext_t gc_ = 0;
    uint8_t completion_event_ = 0;
    std::unique_ptr<ShmImage> image_;
    uint32_t image_width_ = 0, image_height_ = 0;
    PictureRect placed_;  // where the last picture went; the rest of the image is black
    bool put_pending_ = false;
    bool whole_ = true;  // the next put covers the bands too, not only the picture
    std::vector<uint8_t> scaled_;
    QImage panel_;
};

// Qt's X11 platform: the windows are X windows.
bool on_x11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

Result<std::unique_ptr<Presenter>> open_software_presenter(QWindow& surface, uint32_t width,
                                                           uint32_t height) {
    // Elsewhere the window's id is no X window, and an X server reachable through DISPLAY (an
    // XWayland) would be handed a stranger's window.
    if (!on_x11()) {
        return fail("the software presenter draws through X11 only, and this window is on " +
                    QGuiApplication::platformName().toStdString());
    }
    auto presenter = std::make_unique<SoftwarePresenter>(surface, width, height);
    if (auto opened = presenter->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<Presenter>(std::move(presenter));
}

Result<std::unique_ptr<Presenter>> open_video_presenter(QWindow& surface, uint32_t width,
                                                        uint32_t height) {
    const char* forced = std::getenv("LUMIVANE_PRESENTER");
    const std::string choice = forced ? forced : "";
    if (choice == "software") {
        return open_software_presenter(surface, width, height);
    }
    // On Wayland only OpenGL reaches the window: there it draws also when it runs on the CPU.
    if (choice != "opengl" && on_x11()) {
        // Without OpenGL at all, opening the OpenGL presenter below says why.
        if (auto on_cpu = opengl_renders_on_cpu(surface); on_cpu && *on_cpu) {
            return open_software_presenter(surface, width, height);
        }
    }
    return open_gl_presenter(surface, width, height);
}

}  // namespace lumivane
