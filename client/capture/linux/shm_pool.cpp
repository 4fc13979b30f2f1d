/*
 * Backs X11 captures with shared memory. ShmBuffer makes a memfd, maps it here and attaches it to
 * the X server, and ShmPool hands such buffers to the capture thread while counting them up to
 * kMaxBuffers. A filled buffer travels inside a frame's Memory. When that frame is dropped on
 * another thread, Memory puts the buffer on the shared returned list under the mutex and writes
 * the wake eventfd, and the next acquire() moves it to the free list. Shared outlives the pool
 * through shared_ptr, and its closed flag tells late frames to just free their buffers.
 */
#include "client/capture/linux/shm_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "client/capture/linux/xcb_handles.h"

namespace lumivane::x11 {

Result<std::unique_ptr<ShmBuffer>> ShmBuffer::create(xcb_connection_t* c, size_t bytes) {
    const int fd = memfd_create("lumivane-capture", MFD_CLOEXEC);
    if (fd < 0) {
        return fail("Cannot make capture memory: " + os_error_text(errno));
    }
    // The memfd starts empty, so it is sized before it is mapped.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        const int error = errno;
        close(fd);
        return fail("Cannot make capture memory: " + os_error_text(error));
    }
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        close(fd);
        return fail("Cannot make capture memory: " + os_error_text(error));
    }
    // If the attach fails, buffer is destroyed on return, which unmaps the memory.
    std::unique_ptr<ShmBuffer> buffer(
        new ShmBuffer(static_cast<uint8_t*>(data), bytes, xcb_generate_id(c)));
    // xcb sends the descriptor along and closes it.
    if (Error e = check(c, xcb_shm_attach_fd_checked(c, buffer->segment(), fd, 0))) {
        return fail("The X server cannot share capture memory: " + error_text(e.get()));
    }
    return buffer;
}

ShmBuffer::~ShmBuffer() {
    munmap(data_, bytes_);
}

class ShmPool::Memory final : public FrameMemory {
  public:
    Memory(std::shared_ptr<Shared> shared, std::unique_ptr<ShmBuffer> buffer)
        : shared_(std::move(shared)), buffer_(std::move(buffer)) {}
    ~Memory() override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) {
            return;  // the capture is gone: the buffer is simply freed
        }
        shared_->returned.push_back(std::move(buffer_));
        // An eventfd takes an 8-byte count; writing 1 wakes the capture thread to collect the
        // buffer.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(shared_->wake_fd, &one, sizeof one);
    }

  private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ShmBuffer> buffer_;
};

ShmPool::ShmPool(xcb_connection_t* c, int wake_fd) : c_(c), shared_(std::make_shared<Shared>()) {
    shared_->wake_fd = wake_fd;
}

ShmPool::~ShmPool() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    // Drops the buffers already returned. Buffers still out with frames free themselves once their
    // Memory sees closed.
    shared_->returned.clear();
}

Result<std::unique_ptr<ShmBuffer>> ShmPool::acquire(size_t bytes) {
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& b : shared_->returned) {
            free_.push_back(std::move(b));
        }
        shared_->returned.clear();
    }
    // After a resize, buffers of the old size make room for ones that fit (a much larger one
    // would hold memory for nothing).
    std::unique_ptr<ShmBuffer> found;
    std::vector<std::unique_ptr<ShmBuffer>> keep;
    for (auto& b : free_) {
        // A buffer fits when it holds bytes but is at most twice that size. For a 1920x1080 BGRA
        // request of 8,294,400 bytes, a 33,177,600-byte 4K buffer fails, because half of it is
        // still more than bytes.
        if (b->capacity() >= bytes && b->capacity() / 2 <= bytes) {
            if (!found) {
                found = std::move(b);
            } else {
                keep.push_back(std::move(b));
            }
        } else {
            // A buffer that does not fit is detached from the server and freed when free_ is
            // replaced, so count_ shrinks.
            b->detach(c_);
            --count_;
        }
    }
    free_ = std::move(keep);
    if (found) {
        return found;
    }
    // Every buffer is out with a frame: success with an empty pointer tells the caller to wait for
    // one to come back.
    if (count_ >= kMaxBuffers) {
        return std::unique_ptr<ShmBuffer>();
    }
    Result<std::unique_ptr<ShmBuffer>> buffer = ShmBuffer::create(c_, bytes);
    if (buffer) {
        // count_ grows only when creation succeeded.
        ++count_;
    }
    return buffer;
}

void ShmPool::give_back(std::unique_ptr<ShmBuffer> buffer) {
    // count_ is unchanged, since the buffer was counted when it was made.
    free_.push_back(std::move(buffer));
}

CapturedFrame ShmPool::make_frame(std::unique_ptr<ShmBuffer> buffer, BgraView pixels) {
    return CapturedFrame(pixels, std::make_unique<Memory>(shared_, std::move(buffer)));
}

}  // namespace lumivane::x11
