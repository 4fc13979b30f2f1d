#include "client/watch/linux/wayland_presenter.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <qpa/qplatformnativeinterface.h>
#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/watch/linux/software_canvas.h"

namespace lumivane {
namespace {

using Clock = std::chrono::steady_clock;

// Two buffers would do while the compositor copies each one at once (mutter does, for shared
// memory); the third keeps the video thread from waiting on one that holds on to its buffer
// until the next frame is drawn.
constexpr size_t BUFFER_COUNT = 3;

// How long a picture waits for a buffer the compositor still holds before it is left out: a
// hidden window's buffers may come back only when it shows again.
constexpr auto BUFFER_WAIT = std::chrono::milliseconds(100);

Failure<std::string> connection_lost() {
    return fail("the connection to the Wayland compositor was lost");
}

struct ShmBuffer {
    wl_buffer* buffer = nullptr;
    Canvas canvas;
    bool busy = false;  // attached, and not yet released by the compositor
};

class ShmPresenter final : public SoftwarePresenterBase {
  public:
    ShmPresenter(wl_display* display, WaylandSurfaceSource surface, uint32_t width, uint32_t height)
        : SoftwarePresenterBase(width, height),
          display_(display),
          surface_source_(std::move(surface)) {}

    ~ShmPresenter() override {
        destroy_buffers();
        if (shm_) {
            wl_shm_destroy(shm_);
        }
        if (registry_) {
            wl_registry_destroy(registry_);
        }
        if (display_wrapper_) {
            wl_proxy_wrapper_destroy(display_wrapper_);
        }
        if (queue_) {
            wl_display_flush(display_);
            wl_event_queue_destroy(queue_);
        }
    }

    // Binds wl_shm on a queue of this presenter's own: the registry's events, and those of the
    // objects made from it, are dispatched only here.
    Status open() {
        queue_ = wl_display_create_queue(display_);
        if (!queue_) {
            return fail("no event queue for the Wayland presenter");
        }
        display_wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
        if (!display_wrapper_) {
            return fail("no event queue for the Wayland presenter");
        }
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(display_wrapper_), queue_);
        registry_ = wl_display_get_registry(display_wrapper_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* self = static_cast<ShmPresenter*>(data);
                if (!self->shm_ && std::strcmp(interface, wl_shm_interface.name) == 0) {
                    self->shm_ = static_cast<wl_shm*>(
                        wl_registry_bind(registry, name, &wl_shm_interface, 1));
                }
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        if (wl_display_roundtrip_queue(display_, queue_) < 0) {
            return connection_lost();
        }
        if (!shm_) {
            return fail("the Wayland compositor offers no shared-memory buffers (wl_shm)");
        }
        return {};
    }

    std::string way() const override { return "the CPU (Wayland shared memory)"; }

    Status present(const DecodedPicture& picture) override {
        auto target = surface_source_();
        if (!target) {
            return fail(std::move(target).error());
        }
        if (!*target) {
            return {};  // hidden: shown again, the window asks for the whole surface
        }
        if (*target != surface_) {
            surface_ = *target;
            whole_ = true;
        }
        if (buffers_[0].canvas.width != width_ || buffers_[0].canvas.height != height_) {
            if (auto made = make_buffers(); !made) {
                return made;
            }
        }
        auto free = free_buffer();
        if (!free) {
            return fail(std::move(free).error());
        }
        ShmBuffer* buffer = *free;
        if (!buffer) {
            return {};  // every buffer still with the compositor: this picture is left out
        }
        auto drawn = canvas_.draw(picture, buffer->canvas);
        if (!drawn) {
            return fail(std::move(drawn).error());
        }
        // The compositor shows the last buffer committed: where another buffer's picture sat
        // elsewhere, the bands changed too.
        const bool whole = std::exchange(whole_, false) || buffer->canvas.placed != shown_;
        shown_ = buffer->canvas.placed;
        const PictureRect area =
            whole ? PictureRect{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)}
                  : *drawn;
        wl_surface_attach(surface_, buffer->buffer, 0, 0);
        if (wl_surface_get_version(surface_) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
            wl_surface_damage_buffer(surface_, area.left, area.top, area.right - area.left,
                                     area.bottom - area.top);
        } else {
            wl_surface_damage(surface_, area.left, area.top, area.right - area.left,
                              area.bottom - area.top);
        }
        wl_surface_commit(surface_);
        buffer->busy = true;
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            return connection_lost();
        }
        return {};
    }

  private:
    static Failure<std::string> no_shared_memory(int error) {
        return fail("no shared memory for the picture: " + std::string(std::strerror(error)));
    }

    // One shared-memory file holds every buffer at the surface's size, all blackened on first use.
    Status make_buffers() {
        destroy_buffers();
        const int stride = static_cast<int>(width_ * 4);
        const size_t one = static_cast<size_t>(stride) * height_;
        const size_t bytes = one * BUFFER_COUNT;
        const int fd = memfd_create("lumivane-video", MFD_CLOEXEC);
        if (fd < 0) {
            return no_shared_memory(errno);
        }
        if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            const int error = errno;
            close(fd);
            return no_shared_memory(error);
        }
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            const int error = errno;
            close(fd);
            return no_shared_memory(error);
        }
        memory_ = static_cast<uint8_t*>(memory);
        memory_bytes_ = bytes;
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<int32_t>(bytes));
        close(fd);  // the compositor has its own descriptor once the request is sent
        static const wl_buffer_listener listener = {
            [](void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy = false; },
        };
        for (size_t i = 0; i < BUFFER_COUNT; ++i) {
            ShmBuffer& b = buffers_[i];
            b.buffer = wl_shm_pool_create_buffer(
                pool, static_cast<int32_t>(one * i), static_cast<int32_t>(width_),
                static_cast<int32_t>(height_), stride, WL_SHM_FORMAT_XRGB8888);
            wl_buffer_add_listener(b.buffer, &listener, &b);
            b.canvas = {memory_ + one * i, width_, height_, stride, {}};
            b.busy = false;
        }
        wl_shm_pool_destroy(pool);  // the buffers keep the memory
        whole_ = true;
        return {};
    }

    // A buffer the compositor is done with, waiting for one up to BUFFER_WAIT; null when none
    // came back in that time.
    Result<ShmBuffer*> free_buffer() {
        const auto deadline = Clock::now() + BUFFER_WAIT;
        while (true) {
            // What Qt's thread already read for this queue.
            if (wl_display_dispatch_queue_pending(display_, queue_) < 0) {
                return connection_lost();
            }
            for (ShmBuffer& b : buffers_) {
                if (!b.busy) {
                    return &b;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return static_cast<ShmBuffer*>(nullptr);
            }
            // Reads the socket alongside Qt's thread, as libwayland lets several readers do.
            if (wl_display_prepare_read_queue(display_, queue_) != 0) {
                continue;  // events arrived meanwhile: dispatch them first
            }
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return connection_lost();
            }
            pollfd readable{wl_display_get_fd(display_), POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) > 0) {
                if (wl_display_read_events(display_) < 0) {
                    return connection_lost();
                }
            } else {
                wl_display_cancel_read(display_);
            }
        }
    }

    void destroy_buffers() {
        for (ShmBuffer& b : buffers_) {
            if (b.buffer) {
                wl_buffer_destroy(b.buffer);
            }
            b = {};
        }
        if (memory_) {
            munmap(memory_, memory_bytes_);
            memory_ = nullptr;
        }
    }

    wl_display* display_;
    WaylandSurfaceSource surface_source_;
    wl_event_queue* queue_ = nullptr;
    wl_display* display_wrapper_ = nullptr;  // Qt's display, its new objects on queue_
    wl_registry* registry_ = nullptr;
    wl_shm* shm_ = nullptr;
    std::array<ShmBuffer, BUFFER_COUNT> buffers_{};
    uint8_t* memory_ = nullptr;
    size_t memory_bytes_ = 0;
    wl_surface* surface_ = nullptr;  // the one drawn into last
    PictureRect shown_;              // where the picture sits in the last buffer committed
};

}  // namespace

Result<std::unique_ptr<Presenter>> open_shm_presenter(wl_display* display,
                                                      WaylandSurfaceSource surface, uint32_t width,
                                                      uint32_t height) {
    auto presenter = std::make_unique<ShmPresenter>(display, std::move(surface), width, height);
    if (auto opened = presenter->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<Presenter>(std::move(presenter));
}

Result<std::unique_ptr<Presenter>> open_wayland_shm_presenter(QWindow& surface, uint32_t width,
                                                              uint32_t height) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    auto* display =
        native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"))
               : nullptr;
    if (!display) {
        return fail("Qt's Wayland platform gives no connection to the compositor");
    }
    QWindow* window = &surface;
    // Qt makes a new wl_surface each time the window is shown again: asked for at each picture.
    auto source = [window, native]() -> Result<wl_surface*> {
        if (!window->handle()) {
            return fail("the video window's Wayland surface is gone");
        }
        return static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
    };
    return open_shm_presenter(display, std::move(source), width, height);
}

}  // namespace lumivane
