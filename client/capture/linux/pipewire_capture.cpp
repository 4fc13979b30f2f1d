#include "client/capture/linux/pipewire_capture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "client/capture/cursor.h"
#include "client/clock/clock.h"

namespace lumivane {
namespace {

constexpr int kStartTimeoutS = 5;
constexpr size_t kMaxFramesOut = 3;
constexpr uint32_t kMaxCursorSide = 256;
constexpr const char* kNotStarted = "The screen cast did not start";

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Pixel memory of delivered frames. Frames give theirs back from any thread; the capture thread
// is woken then, since a picture may be waiting for room.
struct FramePool {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> free;
    size_t out = 0;
    bool closed = false;
    pw_loop* loop = nullptr;
    spa_source* returned = nullptr;
};

class PooledMemory final : public FrameMemory {
  public:
    PooledMemory(std::shared_ptr<FramePool> pool, std::vector<uint8_t> bytes)
        : pool_(std::move(pool)), bytes_(std::move(bytes)) {}
    ~PooledMemory() override {
        std::lock_guard lock(pool_->mutex);
        if (pool_->closed) {
            return;
        }
        pool_->free.push_back(std::move(bytes_));
        --pool_->out;
        pw_loop_signal_event(pool_->loop, pool_->returned);
    }
    uint8_t* data() { return bytes_.data(); }

  private:
    std::shared_ptr<FramePool> pool_;
    std::vector<uint8_t> bytes_;
};

struct ThreadLoopDeleter {
    void operator()(pw_thread_loop* l) const { pw_thread_loop_destroy(l); }
};
struct ContextDeleter {
    void operator()(pw_context* c) const { pw_context_destroy(c); }
};

// A pointer picture from the stream's cursor metadata, kept until the next one.
struct StreamCursor {
    CursorImage image;
    int32_t x = 0;
    int32_t y = 0;
    bool visible = false;
};

bool is_red_first(uint32_t format) {
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

// Copies `size` pixels from rows of 32-bit pixels into tight BGRA rows, swapping red and blue
// when the source is RGB-ordered.
void copy_pixels(const uint8_t* from, int from_stride, uint8_t* to, PixelSize size, bool swap) {
    const size_t row_bytes = size_t{size.width} * 4;
    for (uint32_t y = 0; y < size.height; ++y) {
        const uint8_t* src = from + ptrdiff_t{from_stride} * y;
        uint8_t* dst = to + row_bytes * y;
        if (!swap) {
            std::memcpy(dst, src, row_bytes);
            continue;
        }
        for (size_t i = 0; i < row_bytes; i += 4) {
            dst[i] = src[i + 2];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = src[i];
            dst[i + 3] = src[i + 3];
        }
    }
}

class PipeWireCapture final : public Capture {
  public:
    PipeWireCapture(uint32_t frame_rate, uint64_t generation, CaptureCallback callback)
        : interval_(TICKS_PER_SECOND / std::max<uint32_t>(frame_rate, 1)),
          frame_rate_(std::max<uint32_t>(frame_rate, 1)),
          generation_(generation),
          callback_(std::move(callback)),
          pool_(std::make_shared<FramePool>()) {}

    ~PipeWireCapture() override {
        if (!loop_) {
            return;
        }
        if (started_) {
            pw_thread_loop_lock(loop_.get());
        }
        stopping_ = true;
        if (started_) {
            pw_thread_loop_unlock(loop_.get());
            pw_thread_loop_stop(loop_.get());
        }
        {
            std::lock_guard lock(pool_->mutex);
            pool_->closed = true;
        }
        pw_loop* loop = pw_thread_loop_get_loop(loop_.get());
        if (timer_) {
            pw_loop_destroy_source(loop, timer_);
        }
        if (pool_->returned) {
            pw_loop_destroy_source(loop, pool_->returned);
        }
        if (stream_) {
            pw_stream_destroy(stream_);
        }
        if (registry_) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_) {
            pw_core_disconnect(core_);
        }
        context_.reset();
        loop_.reset();
    }

    Result<PixelSize> open(PipeWireNode node) {
        init_pipewire_once();
        node_id_ = node.node_id;
        loop_.reset(pw_thread_loop_new("lumivane-capture", nullptr));
        if (!loop_) {
            close(node.remote_fd);
            return fail("Cannot start the screen cast: " + os_error_text(errno));
        }
        pw_loop* loop = pw_thread_loop_get_loop(loop_.get());
        context_.reset(pw_context_new(loop, nullptr, 0));
        if (!context_) {
            close(node.remote_fd);
            return fail("Cannot start the screen cast: " + os_error_text(errno));
        }
        pool_->loop = loop;
        pool_->returned = pw_loop_add_event(loop, &PipeWireCapture::on_frame_returned, this);
        timer_ = pw_loop_add_timer(loop, &PipeWireCapture::on_timer, this);
        // Owned by the core from here on, also when connecting fails.
        core_ = pw_context_connect_fd(context_.get(), node.remote_fd, nullptr, 0);
        if (!core_) {
            return fail("Cannot connect to PipeWire for the screen cast: " + os_error_text(errno));
        }
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = &PipeWireCapture::on_core_error;
            return e;
        }();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        // Only the registry says when the node itself goes (the cast was stopped elsewhere).
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registry_events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global_remove = &PipeWireCapture::on_global_remove;
            return e;
        }();
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);

        stream_ = pw_stream_new(core_, "lumivane-screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream_) {
            return fail("Cannot start the screen cast: " + os_error_text(errno));
        }
        static const pw_stream_events stream_events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireCapture::on_state_changed;
            e.param_changed = &PipeWireCapture::on_param_changed;
            e.process = &PipeWireCapture::on_process;
            return e;
        }();
        pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle default_size{1280, 720}, min_size{1, 1}, max_size{16384, 16384};
        spa_fraction any_rate{0, 1}, max_rate{frame_rate_, 1}, min_rate{1, 1};
        // No modifiers are offered, so the producer shares memory (memfd), which works without a
        // GPU on either side.
        const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                   SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                   SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size,
            SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&any_rate), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &min_rate, &max_rate)));

        if (pw_thread_loop_start(loop_.get()) < 0) {
            return fail("Cannot start the screen cast thread");
        }
        started_ = true;
        pw_thread_loop_lock(loop_.get());
        const int connected = pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, node_id_,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            &format, 1);
        if (connected < 0) {
            pw_thread_loop_unlock(loop_.get());
            return fail(std::string(kNotStarted) + ": " + os_error_text(-connected));
        }
        timespec deadline{};
        pw_thread_loop_get_time(loop_.get(), &deadline, int64_t{kStartTimeoutS} * SPA_NSEC_PER_SEC);
        while (!size_ && !ended_ && !start_error_) {
            if (pw_thread_loop_timed_wait_full(loop_.get(), &deadline) != 0) {
                break;
            }
        }
        std::optional<PixelSize> size = size_;
        std::optional<std::string> error = start_error_;
        const bool ended = ended_;
        if (size && !error && !ended) {
            opened_ = true;  // from here on the callback hears of every end
        }
        pw_thread_loop_unlock(loop_.get());
        if (error) {
            return fail(std::string(kNotStarted) + ": " + *error);
        }
        if (ended) {
            return fail("The screen cast ended before it started");
        }
        if (!size) {
            return fail(std::string(kNotStarted) + " within " + std::to_string(kStartTimeoutS) +
                        " s");
        }
        return *size;
    }

  private:
    // --- callbacks, all on the loop's thread (or the opening thread holding the lock) ---

    static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<PipeWireCapture*>(data);
        // A broken connection is how a portal ends a cast: its remote is closed.
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->end_source();
        } else if (id == PW_ID_CORE) {
            self->end_failed(std::string("PipeWire: ") + (message ? message : "error"));
        }
    }

    static void on_global_remove(void* data, uint32_t id) {
        auto* self = static_cast<PipeWireCapture*>(data);
        if (id == self->node_id_) {
            self->end_source();
        }
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                                 const char* error) {
        auto* self = static_cast<PipeWireCapture*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            self->end_failed(error ? error : "stream error");
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
            self->end_source();
        }
    }

    static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireCapture*>(data);
        if (id == SPA_PARAM_Format && param) {
            self->format_changed(param);
        }
    }

    static void on_process(void* data) { static_cast<PipeWireCapture*>(data)->process(); }
    static void on_timer(void* data, uint64_t) { static_cast<PipeWireCapture*>(data)->deliver(); }
    static void on_frame_returned(void* data, uint64_t) {
        static_cast<PipeWireCapture*>(data)->deliver();
    }

    void format_changed(const spa_pod* param) {
        uint32_t media_type = 0, media_subtype = 0;
        spa_video_info_raw info{};
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
            media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
            spa_format_video_raw_parse(param, &info) < 0) {
            end_failed("the screen cast offers no picture format Lumivane can read");
            return;
        }
        if (info.size.width == 0 || info.size.height == 0 || info.size.width > 16384 ||
            info.size.height > 16384) {
            end_failed("the screen cast's picture size is invalid");
            return;
        }
        format_ = info.format;
        size_ = PixelSize{info.size.width, info.size.height};
        requeue_pending();

        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[4];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[2] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
        const int cursor_bytes =
            static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) +
                             kMaxCursorSide * kMaxCursorSide * 4);
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size, SPA_POD_Int(cursor_bytes)));
        pw_stream_update_params(stream_, params, 4);
        pw_thread_loop_signal(loop_.get(), false);
    }

    // Takes every queued buffer, gives back all but the newest sound one, and delivers that.
    void process() {
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
            read_cursor(b->buffer);
            if (!usable(b->buffer)) {
                if (cursor_moved_ && last_picture_ && !pending_) {
                    repeat_with_cursor_ = true;  // a pointer-only update: redraw the last picture
                }
                pw_stream_queue_buffer(stream_, b);
                continue;
            }
            if (newest) {
                pw_stream_queue_buffer(stream_, newest);
            }
            newest = b;
        }
        if (newest) {
            requeue_pending();
            pending_ = newest;
            repeat_with_cursor_ = false;
        }
        deliver();
    }

    // Whether a buffer holds a whole, uncorrupted picture of the agreed size in mapped memory.
    bool usable(const spa_buffer* buffer) const {
        if (!size_ || ended_ || buffer->n_datas < 1) {
            return false;
        }
        if (const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
            header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
            return false;
        }
        const spa_data& d = buffer->datas[0];
        if (!d.data || !d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
            d.chunk->size == 0) {
            return false;
        }
        const int64_t stride = d.chunk->stride != 0 ? d.chunk->stride : int64_t{size_->width} * 4;
        const int64_t needed =
            int64_t{d.chunk->offset} + stride * (size_->height - 1) + int64_t{size_->width} * 4;
        return stride >= int64_t{size_->width} * 4 && needed <= int64_t{d.maxsize};
    }

    void read_cursor(const spa_buffer* buffer) {
        const auto* meta = static_cast<const spa_meta_cursor*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!meta) {
            return;
        }
        cursor_moved_ = true;
        cursor_seen_ = true;
        if (!spa_meta_cursor_is_valid(meta)) {
            cursor_.visible = false;
            return;
        }
        cursor_.visible = true;
        cursor_.x = meta->position.x;
        cursor_.y = meta->position.y;
        if (meta->bitmap_offset < sizeof(spa_meta_cursor)) {
            return;  // the same image as before
        }
        const auto* bitmap = SPA_PTROFF(meta, meta->bitmap_offset, const spa_meta_bitmap);
        const uint32_t w = bitmap->size.width, h = bitmap->size.height;
        const size_t meta_bytes = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) +
                                  size_t{kMaxCursorSide} * kMaxCursorSide * 4;
        if (bitmap->format == SPA_VIDEO_FORMAT_UNKNOWN) {
            return;
        }
        if (w == 0 || h == 0 || w > kMaxCursorSide || h > kMaxCursorSide ||
            bitmap->stride < static_cast<int32_t>(w * 4) ||
            meta->bitmap_offset + bitmap->offset + size_t(bitmap->stride) * (h - 1) + w * 4 >
                meta_bytes) {
            cursor_.visible = false;
            return;
        }
        const bool red_first = is_red_first(bitmap->format);
        const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
        cursor_.image.size = {w, h};
        cursor_.image.hotspot_x = meta->hotspot.x;
        cursor_.image.hotspot_y = meta->hotspot.y;
        cursor_.image.argb.resize(size_t{w} * h);
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = pixels + ptrdiff_t{bitmap->stride} * y;
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = row + size_t{x} * 4;
                const uint32_t r = red_first ? p[0] : p[2], b = red_first ? p[2] : p[0];
                cursor_.image.argb[size_t{y} * w + x] =
                    (uint32_t{p[3]} << 24) | (r << 16) | (uint32_t{p[1]} << 8) | b;
            }
        }
    }

    // Hands on the pending picture once the frame rate allows and a frame's memory is free.
    void deliver() {
        if (ended_ || stopping_ || !opened_ || (!pending_ && !repeat_with_cursor_)) {
            return;
        }
        const int64_t now = now_100ns();
        if (last_sent_ && now - *last_sent_ < interval_) {
            const int64_t wait_ns = (*last_sent_ + interval_ - now) * 100;
            timespec value{static_cast<time_t>(wait_ns / 1'000'000'000),
                           static_cast<long>(wait_ns % 1'000'000'000)};
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_.get()), timer_, &value, nullptr,
                                 false);
            return;
        }
        const PixelSize full = *size_;
        std::vector<uint8_t> bytes;
        {
            std::lock_guard lock(pool_->mutex);
            if (pool_->out >= kMaxFramesOut) {
                return;  // a frame coming back wakes us
            }
            if (!pool_->free.empty()) {
                bytes = std::move(pool_->free.back());
                pool_->free.pop_back();
            }
            ++pool_->out;
        }
        std::unique_ptr<PooledMemory> memory;
        if (pending_) {
            memory = take_picture(full, std::move(bytes));
        } else {
            bytes.assign(last_picture_->begin(), last_picture_->end());
            memory = std::make_unique<PooledMemory>(pool_, std::move(bytes));
        }
        const PixelSize view = view_.size;
        if (cursor_.visible && !cursor_.image.argb.empty()) {
            blend_cursor(memory->data(), static_cast<int>(view.width * 4), view, cursor_.image,
                         cursor_.x - view_.x, cursor_.y - view_.y);
        }
        repeat_with_cursor_ = false;
        cursor_moved_ = false;
        last_sent_ = now;
        CaptureFrame frame;
        frame.generation = generation_;
        frame.capture_time = now;
        frame.content_size = view;
        frame.texture_size = view;
        const BgraView pixels{memory->data(), static_cast<int>(view.width * 4), view};
        frame.frame = CapturedFrame(pixels, std::move(memory));
        callback_(std::move(frame));
    }

    // Copies the pending buffer's visible part (the crop region when the producer gives one)
    // into `bytes` and gives the buffer back. With pointer metadata the picture is also kept
    // without the pointer, for pointer-only updates.
    std::unique_ptr<PooledMemory> take_picture(PixelSize full, std::vector<uint8_t> bytes) {
        const spa_buffer* buffer = pending_->buffer;
        const spa_data& d = buffer->datas[0];
        View view{0, 0, full};
        if (const auto* crop = static_cast<const spa_meta_region*>(
                spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
            crop && spa_meta_region_is_valid(crop) && crop->region.position.x >= 0 &&
            crop->region.position.y >= 0 &&
            uint64_t(crop->region.position.x) + crop->region.size.width <= full.width &&
            uint64_t(crop->region.position.y) + crop->region.size.height <= full.height) {
            view = {crop->region.position.x, crop->region.position.y,
                    PixelSize{crop->region.size.width, crop->region.size.height}};
        }
        const int stride =
            d.chunk->stride != 0 ? d.chunk->stride : static_cast<int>(full.width * 4);
        const uint8_t* origin = static_cast<const uint8_t*>(d.data) + d.chunk->offset +
                                ptrdiff_t{stride} * view.y + ptrdiff_t{view.x} * 4;
        bytes.resize(size_t{view.size.width} * view.size.height * 4);
        copy_pixels(origin, stride, bytes.data(), view.size, is_red_first(format_));
        view_ = view;
        pw_stream_queue_buffer(stream_, pending_);
        pending_ = nullptr;
        if (cursor_seen_) {
            last_picture_ = bytes;
        }
        return std::make_unique<PooledMemory>(pool_, std::move(bytes));
    }

    void requeue_pending() {
        if (pending_) {
            pw_stream_queue_buffer(stream_, pending_);
            pending_ = nullptr;
        }
    }

    void end_source() { end(SourceClosed{generation_}); }
    void end_failed(std::string error) {
        if (!opened_) {
            start_error_ = std::move(error);
            pw_thread_loop_signal(loop_.get(), false);
            return;
        }
        end(CaptureFailed{generation_, "The screen cast failed: " + error});
    }
    void end(CaptureMessage message) {
        if (ended_ || stopping_) {
            return;
        }
        ended_ = true;
        if (opened_) {
            callback_(std::move(message));
        }
        pw_thread_loop_signal(loop_.get(), false);
    }

    struct View {
        int32_t x = 0;
        int32_t y = 0;
        PixelSize size;
    };

    const int64_t interval_;
    const uint32_t frame_rate_;
    const uint64_t generation_;
    CaptureCallback callback_;
    std::shared_ptr<FramePool> pool_;
    uint32_t node_id_ = 0;

    std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> loop_;
    std::unique_ptr<pw_context, ContextDeleter> context_;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* timer_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    spa_hook stream_listener_{};
    bool started_ = false;

    // Under the loop's lock.
    bool stopping_ = false;
    bool opened_ = false;
    bool ended_ = false;
    std::optional<std::string> start_error_;
    std::optional<PixelSize> size_;
    uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN;
    pw_buffer* pending_ = nullptr;
    std::optional<std::vector<uint8_t>> last_picture_;
    View view_;
    StreamCursor cursor_;
    bool cursor_moved_ = false;
    bool cursor_seen_ = false;  // the producer sends the pointer as metadata
    bool repeat_with_cursor_ = false;
    std::optional<int64_t> last_sent_;
};

}  // namespace

Result<OpenedCapture> open_pipewire_capture(PipeWireNode node, uint32_t frame_rate,
                                            uint64_t generation, CaptureCallback callback) {
    auto capture = std::make_unique<PipeWireCapture>(frame_rate, generation, std::move(callback));
    Result<PixelSize> size = capture->open(node);
    if (!size) {
        return fail(std::move(size).error());
    }
    return OpenedCapture{std::move(capture), *size};
}

}  // namespace lumivane
