// Screen capture of one Source. A Capture runs on a thread of its own: it reports the first
// picture at once, then a new one whenever the picture changed (the pointer moving counts), at
// most `frame_rate` times a second, and it reports the Source's closing. Every message carries the
// capture generation it was opened with, so the Host video thread can ignore a closed capture's
// late messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/result.h"
#include "client/capture/captured_frame.h"
#include "client/capture/source.h"
#include "client/pacing/pacer.h"  // PixelSize

namespace lumivane {

struct CaptureFrame {
    uint64_t generation = 0;
    CapturedFrame frame;
    int64_t capture_time = 0;  // now_100ns() when the picture was taken
    PixelSize content_size;    // the Source's size at that moment
    // The frame's pixel size. On Windows it stays the capture pool's size until the pool follows a
    // resized Source, so a frame may be smaller (or larger) than its content; placement() clips.
    PixelSize texture_size;
};

// The capture cannot go on; the receiver treats it as fatal.
struct CaptureFailed {
    uint64_t generation = 0;
    std::string error;
};

// The window was destroyed or the monitor went away. Nothing follows.
struct SourceClosed {
    uint64_t generation = 0;
};

using CaptureMessage = std::variant<CaptureFrame, CaptureFailed, SourceClosed>;

// The error text of open_capture when the person declined to share at the desktop's own prompt
// (the ScreenCast portal's dialog): nothing went wrong, so the caller says nothing about it.
inline constexpr const char* SHARING_CANCELLED_TEXT = "Sharing was cancelled";

// Called on the capture's thread; it must hand the message on without blocking (the Host video
// thread's command channel). It is never called after the Capture is destroyed.
using CaptureCallback = std::function<void(CaptureMessage)>;

// One running capture. Destroying it closes it: it stops and joins its thread. Frames already
// delivered stay valid.
class Capture {
  public:
    virtual ~Capture() = default;
};

struct OpenedCapture {
    std::unique_ptr<Capture> capture;
    PixelSize item_size;  // the Source's size when it was opened
};

// Opens captures of the desktop's Sources; the platform backend implements it.
class ScreenCapturer {
  public:
    virtual ~ScreenCapturer() = default;

    // Starts capturing `source`. Fails with the user-facing text when the Source is gone or the
    // desktop cannot be captured. `frame_rate` > 0.
    virtual Result<OpenedCapture> open_capture(SourceId source, uint32_t frame_rate,
                                               uint64_t generation, CaptureCallback callback) = 0;
};

}  // namespace lumivane
