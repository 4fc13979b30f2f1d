// Capture sources as the recording thread sees them. A platform backend (linux/pulse_capture.h)
// opens them; everything here is called on the recording thread only, which owns the system and
// every source it opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "client/audio_in/audio_source.h"
#include "client/audio_in/timeline.h"

namespace lumivane {

// An open source; destroying it closes it (failures while closing are ignored).
class CaptureSource {
  public:
    virtual ~CaptureSource() = default;
    // True once reading failed while sharing: the recorder closes it and reopens it later.
    virtual bool failed() const = 0;
    // Adds this source's sound for the positions [start, start + mix.size() / 2) into `mix`
    // (interleaved stereo) and forgets everything before their end. A source fed by several
    // streams adds each of them: the mix stays a plain sum.
    virtual void mix_into(int64_t start, std::span<float> mix) = 0;
};

class CaptureSystem {
  public:
    virtual ~CaptureSystem() = default;
    // Opens the source; none for a silent spec. The error is the text the Host sees after
    // "Cannot capture the audio: ".
    virtual Result<std::unique_ptr<CaptureSource>> open(const AudioSourceSpec& spec) = 0;
    // From now on sources place what they capture on this timeline; before, they drop it.
    virtual void start_timeline(TimelineStart start) = 0;
    // Waits until any open source has sound or `bound` has passed, and takes what came.
    virtual void wait(std::chrono::milliseconds bound) = 0;
};

// Makes the capture system on the thread that will use it; the error is the start error.
using CaptureSystemFactory = std::function<Result<std::unique_ptr<CaptureSystem>>()>;

// The process owning a window handle of a Source; none when unknown.
using WindowOwner = std::function<std::optional<uint32_t>(uint64_t window)>;

}  // namespace lumivane
