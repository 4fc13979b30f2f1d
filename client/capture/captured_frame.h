// One captured picture: 32-bit BGRA pixels (the fourth byte is not alpha and may hold anything),
// rows top-down. Dropping the frame closes it: its memory goes back to the capture that made it,
// which has only a few buffers, so a receiver must not hoard frames.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "client/pacing/pacer.h"  // PixelSize

namespace lumivane {

struct BgraView {
    const uint8_t* data = nullptr;
    int stride = 0;  // bytes from one row to the next
    PixelSize size;
};

// The memory behind a frame; the backend's subclass returns it to its pool when destroyed, from
// whichever thread drops the frame.
class FrameMemory {
  public:
    virtual ~FrameMemory() = default;
};

// Move-only; safe to drop on any thread, also after its capture was closed.
class CapturedFrame {
  public:
    CapturedFrame() = default;
    CapturedFrame(BgraView pixels, std::unique_ptr<FrameMemory> memory)
        : pixels_(pixels), memory_(std::move(memory)) {}
    CapturedFrame(CapturedFrame&& other) noexcept
        : pixels_(std::exchange(other.pixels_, {})), memory_(std::move(other.memory_)) {}
    CapturedFrame& operator=(CapturedFrame&& other) noexcept {
        pixels_ = std::exchange(other.pixels_, {});
        memory_ = std::move(other.memory_);
        return *this;
    }

    const BgraView& pixels() const { return pixels_; }
    PixelSize size() const { return pixels_.size; }
    explicit operator bool() const { return pixels_.data != nullptr; }

  private:
    BgraView pixels_;
    std::unique_ptr<FrameMemory> memory_;
};

}  // namespace lumivane
