// Shared-memory buffers the X server writes captured pictures into, private to the X11 backend.
// A captured frame carries its buffer to the Host video thread without a copy and hands it back
// when dropped; the capture thread then reuses it.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "client/capture/captured_frame.h"

namespace lumivane::x11 {

class ShmBuffer {
  public:
    // A memfd of `bytes` mapped here and attached to the X server (MIT-SHM 1.2).
    static Result<std::unique_ptr<ShmBuffer>> create(xcb_connection_t* c, size_t bytes);
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;
    // Unmaps only: the server's attachment ends with detach() or with the connection.
    ~ShmBuffer();

    uint8_t* data() const { return data_; }
    size_t capacity() const { return bytes_; }
    xcb_shm_seg_t segment() const { return segment_; }
    void detach(xcb_connection_t* c) const { xcb_shm_detach(c, segment_); }

  private:
    ShmBuffer(uint8_t* data, size_t bytes, xcb_shm_seg_t segment)
        : data_(data), bytes_(bytes), segment_(segment) {}
    uint8_t* data_;
    size_t bytes_;
    xcb_shm_seg_t segment_;
};

// Owned and used by the capture thread; only the frames' return path runs elsewhere.
class ShmPool {
  public:
    // The Host video thread keeps one frame for re-encoding and one waiting for the encoder: with
    // both held the capture waits for the encoder instead of taking pictures that would be
    // replaced before they are encoded.
    static constexpr size_t kMaxBuffers = 2;

    // `wake_fd` (an eventfd) is written whenever a frame gives its buffer back.
    ShmPool(xcb_connection_t* c, int wake_fd);
    ShmPool(const ShmPool&) = delete;
    ShmPool& operator=(const ShmPool&) = delete;
    // Frames still out free their memory themselves when dropped.
    ~ShmPool();

    // A buffer of at least `bytes`; none while every buffer is out with a frame.
    Result<std::unique_ptr<ShmBuffer>> acquire(size_t bytes);
    // A buffer that was acquired but not used.
    void give_back(std::unique_ptr<ShmBuffer> buffer);
    // Hands a filled buffer over to a frame; dropping the frame gives it back.
    CapturedFrame make_frame(std::unique_ptr<ShmBuffer> buffer, BgraView pixels);

  private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::unique_ptr<ShmBuffer>> returned;
        bool closed = false;
        int wake_fd = -1;
    };
    class Memory;

    xcb_connection_t* c_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<ShmBuffer>> free_;
    size_t count_ = 0;  // free ones and those out with frames
};

}  // namespace lumivane::x11
