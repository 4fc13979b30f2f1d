// The Host's H.264 encoder: NV12 pictures in, Annex B access units out, tuned for live streaming
// (constant bitrate, a rate buffer of a tenth of a second, no B-frames, no lookahead, High
// profile, BT.709 limited range signalled in the stream, a keyframe every ten seconds).
//
// Every encoder, hardware or software, reports through the same events: "wants input" when it
// takes one more picture and "has output" once per access unit ready to be taken. They arrive on
// a thread of the encoder's own, tagged with the generation the encoder was started with, so the
// Host video thread drives all encoders alike and can ignore a replaced encoder's late events.
//
// An Encoder is used by one thread only (the Host video thread); only its event sink runs
// elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "client/annexb/annexb.h"
#include "client/capture/nv12_frame.h"

namespace lumivane {

// Set to any value, even an empty one, this PC counts as having no hardware H.264 encoder.
inline constexpr const char* NO_HARDWARE_ENCODER_VARIABLE = "LUMIVANE_NO_HARDWARE_ENCODER";

struct EncoderConfig {
    uint32_t width = 0;   // even
    uint32_t height = 0;  // even
    uint32_t frame_rate = 0;
    uint32_t bitrate_bps = 0;
    uint32_t keyframe_interval = 0;  // frames between keyframes
};

// The configuration of a started encoder: a keyframe every ten seconds.
inline EncoderConfig encoder_config(uint32_t width, uint32_t height, uint32_t frame_rate,
                                    uint32_t bitrate_bps) {
    return {width, height, frame_rate, bitrate_bps, frame_rate * 10};
}

// The rate buffer: a tenth of a second of data, in bytes.
inline constexpr uint32_t rate_buffer_bytes(uint32_t bitrate_bps) {
    return bitrate_bps / 80;
}

// One of the encoder's few input pictures (four of them). The caller draws into view() and gives
// it back through submit(); dropping it unsubmitted returns it to the encoder. It may outlive its
// encoder, but only the encoder that handed it out accepts it.
class EncoderSurface {
  public:
    virtual ~EncoderSurface() = default;
    // The surface's NV12 planes, of the encoder's size.
    virtual Nv12View view() const = 0;
};

// One encoded picture.
struct EncodedUnit {
    std::vector<uint8_t> data;  // one Annex B access unit; a keyframe always carries SPS and PPS
    int64_t sample_time = 0;    // 100-ns ticks, as submitted with the picture
    bool keyframe = false;
};

struct EncoderEvent {
    enum class Kind : uint8_t {
        WANTS_INPUT = 0,  // submit one more picture
        HAS_OUTPUT = 1,   // one access unit is ready for take_output
        DRAINED = 2,      // a drain completed (not used by the encoders of this build)
    };
    uint64_t generation = 0;
    Kind kind = Kind::WANTS_INPUT;
};

// The encoder's event source ended: sent once, last, also when the encoder is dropped.
struct EncoderFailed {
    uint64_t generation = 0;
    std::string error;
};

using EncoderMessage = std::variant<EncoderEvent, EncoderFailed>;

// Called on the encoder's events thread, never concurrently with itself; it must not block (the
// Host video thread's command channel). Returning false (the receiver is gone) ends the thread.
using EncoderEventSink = std::function<bool(EncoderMessage)>;

class Encoder : public ParameterSetSource {
  public:
    // Dropping the encoder shuts it down: its events thread sends EncoderFailed and is joined.
    ~Encoder() override = default;

    // For the user: "x264 software encoder" or the hardware codec's name.
    virtual const std::string& name() const = 0;
    virtual const EncoderConfig& config() const = 0;

    // A free input surface, or null when all four are taken.
    virtual Result<std::unique_ptr<EncoderSurface>> allocate_surface() = 0;

    // Encodes the surface's picture at `sample_time` (100-ns ticks, rising); `keyframe` forces it
    // to be a keyframe. Call only after a "wants input" event.
    virtual Status submit(std::unique_ptr<EncoderSurface> surface, int64_t sample_time,
                          bool keyframe) = 0;

    // The oldest access unit not taken yet, none when there is none. Call once per "has output".
    // Units come out repaired: every keyframe carries the stream's SPS and PPS.
    virtual Result<std::optional<EncodedUnit>> take_output() = 0;

    // Changes the mean bitrate (and the rate buffer with it) from the next picture on. An encoder
    // that cannot change it while running fails; the caller then starts a new one.
    virtual Status set_bitrate(uint32_t bitrate_bps) = 0;
};

// Creates an encoder (the software one, or the first hardware encoder that works on this PC's
// GPU) and starts its events thread; its first event is "wants input". Fails with the user text.
Result<std::unique_ptr<Encoder>> start_encoder(const EncoderConfig& config, bool software,
                                               uint64_t generation, EncoderEventSink sink);

// The software encoder's display name, for the texts that offer it before one exists.
std::string_view software_encoder_name();

// Whether this PC has a usable hardware H.264 encoder: false at once when
// LUMIVANE_NO_HARDWARE_ENCODER is set, otherwise a trial encoder (1280 × 720, 30 fps) is created
// and dropped on a thread of its own, and the caller waits for it. Any main thread may call it.
bool hardware_encoder_available();

}  // namespace lumivane
