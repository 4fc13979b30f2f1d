// Host media start-up: starts the picture thread and, when sound is asked for, the recording
// thread, waits until each has answered that it runs, and hands back their handles with the
// description of the stream. Blocking: the session driver runs it off the async runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/audio_in/audio_source.h"
#include "client/capture/capture.h"
#include "client/host/picture_thread.h"
#include "client/recorder/audio_packet.h"
#include "protocol/wire.h"

namespace lumivane {

// A running recording thread; dropping it stops and joins it.
class RecordingThread {
  public:
    virtual ~RecordingThread() = default;
    // The shared Source changed: per-application sound follows its window.
    virtual void switch_source(SourceId source) = 0;
};

// The sound half of the start-up. Blocking, like the rest of it.
class SoundStarter {
  public:
    virtual ~SoundStarter() = default;
    // None when the choices ask for no sound; the error text when the sound cannot be captured.
    virtual Result<std::unique_ptr<RecordingThread>> start(const SoundChoices& choices,
                                                           SourceId source, int64_t stream_origin,
                                                           AudioPacketSink packets) = 0;
};

// Sends no sound whatever is chosen: the stream has video only.
std::shared_ptr<SoundStarter> no_sound();

struct MediaStartRequest {
    SourceId source;
    PictureSettings picture;
    SoundChoices sound;
    std::optional<std::string> statistics_folder;
    PictureEventSink picture_events;
    AudioPacketSink audio_packets;
    std::shared_ptr<ScreenCapturer> capturer;
    EncoderStarter start_encoder;
    std::shared_ptr<SoundStarter> sound_starter;
};

struct HostMedia {
    PictureThread picture;
    std::unique_ptr<RecordingThread> recording;  // none without sound
    StreamDescription description;
};

struct MediaStartError {
    bool audio = false;  // the sound failed; otherwise the picture did
    std::string text;
};

// The picture thread is always up before any sound source opens, and a sound failure stops it
// again: no running thread is left behind on failure.
Result<HostMedia, MediaStartError> start_host_media(MediaStartRequest request);

}  // namespace lumivane
