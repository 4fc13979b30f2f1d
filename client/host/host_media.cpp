/*
 * Starts the picture thread first and, once it reports ready, the sound through the given
 * SoundStarter, building the stream description from what each reports. A sound failure stops the
 * picture thread before the error is returned.
 */
#include "client/host/host_media.h"

#include <utility>

#include "client/clock/clock.h"

namespace lumivane {
namespace {

class NoSound final : public SoundStarter {
  public:
    Result<std::unique_ptr<RecordingThread>> start(const SoundChoices&, SourceId, int64_t,
                                                   AudioPacketSink) override {
        // A null pointer is a success that start_host_media reads as no sound: the recording stays
        // empty and the description keeps no audio.
        return std::unique_ptr<RecordingThread>();
    }
};

}  // namespace

std::shared_ptr<SoundStarter> no_sound() {
    return std::make_shared<NoSound>();
}

Result<HostMedia, MediaStartError> start_host_media(MediaStartRequest request) {
    // One origin for both threads, so picture and sound timestamps count from the same instant.
    const int64_t stream_origin = now_100ns();
    PictureThreadArgs args;
    args.source = request.source;
    args.settings = request.picture;
    args.stream_origin = stream_origin;
    args.statistics_folder = request.statistics_folder;
    args.events = request.picture_events;
    args.capturer = request.capturer;
    args.start_encoder = request.start_encoder;
    auto picture = PictureThread::start(std::move(args));
    if (!picture) {
        return fail(MediaStartError{false, std::move(picture).error()});
    }
    auto& [thread, ready] = *picture;
    HostMedia media{
        std::move(thread),
        nullptr,
        {{VideoCodec::H264, ready.width, ready.height, ready.frame_rate}, std::nullopt}};

    auto recording = request.sound_starter->start(request.sound, request.source, stream_origin,
                                                  request.audio_packets);
    if (!recording) {
        // Stopped here so the failed start leaves no picture thread running.
        media.picture.stop();
        return fail(MediaStartError{true, std::move(recording).error()});
    }
    if (*recording) {
        media.recording = std::move(*recording);
        media.description.audio = AudioFormat{AudioCodec::Opus, 48000, 2};
    }
    return media;
}

}  // namespace lumivane
