// The sound output device as the Viewer audio thread sees it: a stream of 48 kHz interleaved
// stereo float frames on the system's default output, with a queue the thread keeps topped up.
// Opened, used and closed by the audio thread only. Any failed call means the device is gone: the
// thread closes it and opens the default output again a second later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/result.h"

namespace lumivane {

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;

    // Waits until the device wants more frames, or at most `timeout`.
    virtual void wait(std::chrono::milliseconds timeout) = 0;

    // Frames written but not yet handed to the hardware.
    virtual Result<std::uint32_t> frames_queued() = 0;

    // The most frames the device's queue can hold.
    virtual std::uint32_t buffer_frames() const = 0;

    // From leaving the queue to being heard.
    virtual std::chrono::nanoseconds stream_latency() const = 0;

    // Appends interleaved stereo frames (2 floats each) to the queue.
    virtual Status write(std::span<const float> frames) = 0;
};

// Opens the system's default output; the error says why not (never shown to the user).
using OpenOutputDevice = std::function<Result<std::unique_ptr<OutputDevice>>()>;

// The platform's default output (PulseAudio on Linux).
Result<std::unique_ptr<OutputDevice>> open_default_output_device();

}  // namespace lumivane
