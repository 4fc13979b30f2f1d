// The encoders of the Linux build, all on FFmpeg: libx264 in software, h264_vaapi, h264_nvenc and
// h264_qsv in hardware. FFmpeg's encoders are synchronous, so each one reports its events like the
// software encoder of the design: after every submitted picture the access units that came out
// are queued, one "has output" is posted for each, then one "wants input".
#pragma once

#include <array>
#include <deque>
#include <memory>

#include "client/encode/encoder.h"
#include "client/encode/encoder_events.h"
#include "client/encode/linux/backends.h"
#include "client/encode/linux/ffmpeg.h"

namespace lumivane {

inline constexpr const char* NO_HARDWARE_ENCODER_TEXT = "this GPU has no H.264 hardware encoder";

class FfmpegEncoder final : public Encoder {
  public:
    // Opens the codec and its four input surfaces; no events until start_events.
    static Result<std::unique_ptr<FfmpegEncoder>> create(const EncoderBackend& backend,
                                                         const EncoderConfig& config);
    ~FfmpegEncoder() override;

    // Starts the events thread and queues the first "wants input". Called once.
    void start_events(uint64_t generation, EncoderEventSink sink);

    const std::string& name() const override { return name_; }
    const EncoderConfig& config() const override { return config_; }
    Result<std::unique_ptr<EncoderSurface>> allocate_surface() override;
    Status submit(std::unique_ptr<EncoderSurface> surface, int64_t sample_time,
                  bool keyframe) override;
    Result<std::optional<EncodedUnit>> take_output() override;
    Status set_bitrate(uint32_t bitrate_bps) override;
    // The SPS and PPS the codec put in its extradata (global headers are requested).
    std::vector<uint8_t> output_parameter_sets() override;

  private:
    static constexpr std::size_t SURFACE_COUNT = 4;

    FfmpegEncoder(const EncoderBackend& backend, const EncoderConfig& config);
    Status open();
    Status upload(ffmpeg::FramePtr& frame);
    Status send(const AVFrame* frame);
    Status drain();
    void post(EncoderEvent::Kind kind);

    EncoderBackend backend_;
    EncoderConfig config_;
    std::string name_;
    uint64_t pool_id_;
    ffmpeg::BufferRefPtr device_;  // VA-API only: the GPU and its input frame pool
    ffmpeg::BufferRefPtr hw_frames_;
    ffmpeg::CodecContextPtr context_;
    ffmpeg::PacketPtr packet_;
    std::array<ffmpeg::FramePtr, SURFACE_COUNT> surfaces_;
    std::deque<EncodedUnit> outputs_;
    ParameterSetCache parameter_sets_;
    // Last, so that it stops first: the events thread never outlives what it reports on.
    std::unique_ptr<EncoderEventThread> events_;
};

// The first hardware encoder of hardware_backends(scan_gpus()) that opens; without any candidate
// fails with NO_HARDWARE_ENCODER_TEXT, otherwise with the best candidate's error.
Result<std::unique_ptr<FfmpegEncoder>> create_hardware_encoder(const EncoderConfig& config);

}  // namespace lumivane
