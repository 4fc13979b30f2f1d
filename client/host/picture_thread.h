// The Host video thread (the picture thread): one thread per sharing run that owns the capture of
// the shared Source, the converter and the encoder, and turns captured pictures into H.264 access
// units. It is driven only by its command channel: capture messages and encoder events arrive there
// from their own threads, tagged with generations so that a closed capture's or a replaced
// encoder's late messages are ignored; the session driver sends keyframe requests, bitrate
// changes, Source switches and Stop. Everything it produces leaves as PictureEvents through a sink
// that never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "client/capture/capture.h"
#include "client/encode/encoder.h"

namespace lumivane {

struct PictureSettings {
    uint32_t height_limit = 720;  // lines; the software encoder always gets 720
    uint32_t frame_rate = 30;
    uint32_t bitrate_bps = 2'500'000;  // changed by SetBitrate
    bool software_encoder = false;
};

namespace picture_command {
struct RequestKeyframe {};
struct SetBitrate {
    uint32_t bitrate_bps = 0;
};
struct SwitchSource {
    SourceId source;
};
struct Stop {};
}  // namespace picture_command

// Arrival order is handling order. The first five come from the capture and the encoder's events
// thread; the rest from the session driver.
using PictureCommand =
    std::variant<CaptureFrame, CaptureFailed, SourceClosed, EncoderEvent, EncoderFailed,
                 picture_command::RequestKeyframe, picture_command::SetBitrate,
                 picture_command::SwitchSource, picture_command::Stop>;

namespace picture_event {
struct EncodedFrame {
    std::vector<uint8_t> data;              // one Annex B access unit; keyframes carry SPS and PPS
    std::chrono::nanoseconds timestamp{0};  // since the stream origin
    bool keyframe = false;
};
// A new encoder with this size replaced the old one (after a resize, a refused bitrate change or
// a Source switch). Sent before any frame of the new encoder.
struct FormatChanged {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frame_rate = 0;
};
struct SourceSwitched {
    SourceId source;
};
// The shared window closed or the monitor went away; the thread waits for a SwitchSource.
struct SourceLost {};
// A SwitchSource failed; the previous Source goes on.
struct SwitchFailed {
    std::string text;
};
// Fatal: the thread ends right after it.
struct PictureFailed {
    std::string text;
};
}  // namespace picture_event

using PictureEvent = std::variant<picture_event::EncodedFrame, picture_event::FormatChanged,
                                  picture_event::SourceSwitched, picture_event::SourceLost,
                                  picture_event::SwitchFailed, picture_event::PictureFailed>;

// Called on the picture thread; must not block. Events for a receiver that is gone are dropped.
using PictureEventSink = std::function<void(PictureEvent)>;

// The encoder factory; start_encoder of encode/encoder.h in the app, a fake in unit tests.
using EncoderStarter = std::function<Result<std::unique_ptr<Encoder>>(
    const EncoderConfig& config, bool software, uint64_t generation, EncoderEventSink sink)>;

// What the thread answers once it runs: the size and rate of the encoded stream.
struct PictureReady {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frame_rate = 0;
};

struct PictureThreadArgs {
    SourceId source;
    PictureSettings settings;
    int64_t stream_origin = 0;  // now_100ns() at which sample time 0 lies
    std::optional<std::string> statistics_folder;
    PictureEventSink events;
    // Shared with the caller, which keeps it alive at least as long as the thread.
    std::shared_ptr<ScreenCapturer> capturer;
    EncoderStarter start_encoder;
};

// The handle of a running picture thread. Dropping it stops the thread: Stop, then join.
class PictureThread {
  public:
    // Spawns the thread and waits for its answer: the encoded format, or the start-up error's
    // text (the thread has ended by then).
    static Result<std::pair<PictureThread, PictureReady>> start(PictureThreadArgs args);

    PictureThread(PictureThread&&) noexcept = default;
    PictureThread& operator=(PictureThread&& other) noexcept;
    ~PictureThread() { stop(); }

    // Any thread. Commands after the thread ended are dropped.
    void send(PictureCommand command) const { commands_.send(std::move(command)); }

    // Sends Stop and joins; does nothing the second time.
    void stop();

  private:
    PictureThread(Sender<PictureCommand> commands, std::thread thread)
        : commands_(std::move(commands)), thread_(std::move(thread)) {}

    Sender<PictureCommand> commands_;
    std::thread thread_;
};

}  // namespace lumivane
