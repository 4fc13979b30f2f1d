#include "client/encode/linux/ffmpeg_encoder.h"

#include <atomic>
#include <utility>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace lumivane {

namespace {

// Media time is counted in 100-ns ticks; sample times go through the codec unchanged.
constexpr AVRational TIME_BASE{1, 10'000'000};

// ultrafast keeps x264's cost near that of the cheapest screen recorders; CABAC and the 8x8
// transform put back what High profile is about for a small part of the time.
constexpr const char* X264_PRESET = "ultrafast";

const char* codec_name(EncoderKind kind) {
    switch (kind) {
        case EncoderKind::X264:
            return "libx264";
        case EncoderKind::VAAPI:
            return "h264_vaapi";
        case EncoderKind::NVENC:
            return "h264_nvenc";
        case EncoderKind::QSV:
            return "h264_qsv";
    }
    return "";
}

struct Option {
    const char* key;
    const char* value;
};

// Low latency, no B-frames, constant bitrate and forced keyframes as IDR pictures, in each
// encoder's own words.
std::vector<Option> codec_options(EncoderKind kind) {
    switch (kind) {
        case EncoderKind::X264:
            return {{"preset", X264_PRESET}, {"tune", "zerolatency"}, {"profile", "high"},
                    {"coder", "cabac"},      {"8x8dct", "1"},         {"forced-idr", "1"},
                    {"sc_threshold", "0"},   {"rc-lookahead", "0"}};
        case EncoderKind::VAAPI:
            return {{"rc_mode", "CBR"}, {"profile", "high"}, {"async_depth", "1"}};
        case EncoderKind::NVENC:
            return {{"preset", "p2"},    {"tune", "ull"},       {"rc", "cbr"},
                    {"profile", "high"}, {"zerolatency", "1"},  {"delay", "0"},
                    {"forced-idr", "1"}, {"rc-lookahead", "0"}, {"no-scenecut", "1"}};
        case EncoderKind::QSV:
            return {{"preset", "veryfast"}, {"profile", "high"}, {"async_depth", "1"},
                    {"forced_idr", "1"},    {"look_ahead", "0"}, {"low_delay_brc", "1"}};
    }
    return {};
}

// Whether the codec re-reads the rate fields of its context on the next picture. FFmpeg 5.1's
// VA-API and Quick Sync encoders keep the rate they were opened with.
bool changes_bitrate_while_running(EncoderKind kind) {
    return kind == EncoderKind::X264 || kind == EncoderKind::NVENC;
}

void set_rate(AVCodecContext* context, uint32_t bitrate_bps) {
    context->bit_rate = bitrate_bps;
    context->rc_max_rate = bitrate_bps;  // a ceiling equal to the mean: constant bitrate
    context->rc_buffer_size = static_cast<int>(rate_buffer_bytes(bitrate_bps) * 8);
}

void set_colour(AVCodecContext* context) {
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
}

uint64_t next_pool_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

class FfmpegSurface final : public EncoderSurface {
  public:
    FfmpegSurface(uint64_t pool_id, ffmpeg::FramePtr frame)
        : pool_id_(pool_id), frame_(std::move(frame)) {}

    Nv12View view() const override {
        return {frame_->data[0],
                frame_->linesize[0],
                frame_->data[1],
                frame_->linesize[1],
                {static_cast<uint32_t>(frame_->width), static_cast<uint32_t>(frame_->height)}};
    }

    uint64_t pool_id() const { return pool_id_; }
    ffmpeg::FramePtr take_frame() { return std::move(frame_); }

  private:
    uint64_t pool_id_;
    // A second reference to one of the encoder's frames: while it exists the frame is not free.
    ffmpeg::FramePtr frame_;
};

}  // namespace

FfmpegEncoder::FfmpegEncoder(const EncoderBackend& backend, const EncoderConfig& config)
    : backend_(backend), config_(config), pool_id_(next_pool_id()) {}

FfmpegEncoder::~FfmpegEncoder() = default;

Result<std::unique_ptr<FfmpegEncoder>> FfmpegEncoder::create(const EncoderBackend& backend,
                                                             const EncoderConfig& config) {
    ffmpeg::quiet_logging();
    std::unique_ptr<FfmpegEncoder> encoder(new FfmpegEncoder(backend, config));
    if (auto opened = encoder->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return encoder;
}

Status FfmpegEncoder::open() {
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name(backend_.kind));
    if (codec == nullptr) {
        return fail(ffmpeg::error_text(AVERROR_ENCODER_NOT_FOUND));
    }
    name_ = backend_.kind == EncoderKind::X264 ? std::string(software_encoder_name())
                                               : std::string(codec->long_name);

    context_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    if (!context_ || !packet_) {
        return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
    }
    AVCodecContext* c = context_.get();
    c->width = static_cast<int>(config_.width);
    c->height = static_cast<int>(config_.height);
    c->sample_aspect_ratio = {1, 1};
    c->time_base = TIME_BASE;
    c->framerate = {static_cast<int>(config_.frame_rate), 1};
    c->gop_size = static_cast<int>(config_.keyframe_interval);
    c->max_b_frames = 0;
    c->pix_fmt = AV_PIX_FMT_NV12;
    // SPS and PPS go to the extradata; the repair puts them in front of every keyframe, the same
    // way for every encoder whatever its own habit of repeating them.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    set_rate(c, config_.bitrate_bps);
    set_colour(c);
    if (backend_.kind == EncoderKind::X264) {
        c->thread_count = 0;  // x264 picks; zerolatency makes the threads work on slices
    }

    if (backend_.kind == EncoderKind::VAAPI) {
        AVBufferRef* device = nullptr;
        int result = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI,
                                            backend_.device.c_str(), nullptr, 0);
        device_.reset(device);
        if (result < 0) {
            return fail(ffmpeg::error_text(result));
        }
        hw_frames_.reset(av_hwframe_ctx_alloc(device_.get()));
        if (!hw_frames_) {
            return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
        }
        auto* frames = reinterpret_cast<AVHWFramesContext*>(hw_frames_->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = c->width;
        frames->height = c->height;
        // Our surfaces, plus the pictures the encoder may still be reading.
        frames->initial_pool_size = static_cast<int>(SURFACE_COUNT) * 2;
        if (int r = av_hwframe_ctx_init(hw_frames_.get()); r < 0) {
            return fail(ffmpeg::error_text(r));
        }
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        c->hw_frames_ctx = av_buffer_ref(hw_frames_.get());
        if (c->hw_frames_ctx == nullptr) {
            return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
        }
    }

    // Each option on its own; one the codec does not know is skipped and opening goes on.
    for (const Option& option : codec_options(backend_.kind)) {
        av_opt_set(c->priv_data, option.key, option.value, 0);
    }
    if (int r = avcodec_open2(c, codec, nullptr); r < 0) {
        return fail(ffmpeg::error_text(r));
    }

    for (auto& surface : surfaces_) {
        surface.reset(av_frame_alloc());
        if (!surface) {
            return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
        }
        surface->format = AV_PIX_FMT_NV12;
        surface->width = c->width;
        surface->height = c->height;
        surface->color_primaries = AVCOL_PRI_BT709;
        surface->color_trc = AVCOL_TRC_BT709;
        surface->colorspace = AVCOL_SPC_BT709;
        surface->color_range = AVCOL_RANGE_MPEG;
        if (int r = av_frame_get_buffer(surface.get(), 0); r < 0) {
            return fail(ffmpeg::error_text(r));
        }
    }
    return {};
}

void FfmpegEncoder::start_events(uint64_t generation, EncoderEventSink sink) {
    events_ = std::make_unique<EncoderEventThread>(generation, std::move(sink));
    post(EncoderEvent::Kind::WANTS_INPUT);
}

void FfmpegEncoder::post(EncoderEvent::Kind kind) {
    if (events_) {
        events_->post(kind);
    }
}

Result<std::unique_ptr<EncoderSurface>> FfmpegEncoder::allocate_surface() {
    for (const auto& surface : surfaces_) {
        // Writable means no one else holds it: neither a caller nor the codec.
        if (av_frame_is_writable(surface.get())) {
            ffmpeg::FramePtr reference(av_frame_clone(surface.get()));
            if (!reference) {
                return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
            }
            return std::unique_ptr<EncoderSurface>(
                std::make_unique<FfmpegSurface>(pool_id_, std::move(reference)));
        }
    }
    return std::unique_ptr<EncoderSurface>();
}

Status FfmpegEncoder::submit(std::unique_ptr<EncoderSurface> surface, int64_t sample_time,
                             bool keyframe) {
    auto* ours = dynamic_cast<FfmpegSurface*>(surface.get());
    if (ours == nullptr || ours->pool_id() != pool_id_) {
        return fail("the picture was not made for this encoder");
    }
    ffmpeg::FramePtr frame = ours->take_frame();
    surface.reset();
    frame->pts = sample_time;
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (auto uploaded = upload(frame); !uploaded) {
        return uploaded;
    }
    // The codec keeps its own reference for as long as it reads the picture; ours goes now, so
    // the surface is free again once the codec is done with it.
    Status sent = send(frame.get());
    frame.reset();
    if (!sent) {
        return sent;
    }
    if (auto drained = drain(); !drained) {
        return drained;
    }
    post(EncoderEvent::Kind::WANTS_INPUT);
    return {};
}

// VA-API reads pictures from GPU surfaces: copy the picture into one.
Status FfmpegEncoder::upload(ffmpeg::FramePtr& frame) {
    if (!hw_frames_) {
        return {};
    }
    ffmpeg::FramePtr gpu(av_frame_alloc());
    if (!gpu) {
        return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
    }
    if (int r = av_hwframe_get_buffer(hw_frames_.get(), gpu.get(), 0); r < 0) {
        return fail(ffmpeg::error_text(r));
    }
    if (int r = av_hwframe_transfer_data(gpu.get(), frame.get(), 0); r < 0) {
        return fail(ffmpeg::error_text(r));
    }
    if (int r = av_frame_copy_props(gpu.get(), frame.get()); r < 0) {
        return fail(ffmpeg::error_text(r));
    }
    frame = std::move(gpu);
    return {};
}

Status FfmpegEncoder::send(const AVFrame* frame) {
    int result = avcodec_send_frame(context_.get(), frame);
    if (result == AVERROR(EAGAIN)) {
        // The codec wants its output read first; we always read it all, but stay correct anyway.
        if (auto drained = drain(); !drained) {
            return drained;
        }
        result = avcodec_send_frame(context_.get(), frame);
    }
    if (result < 0) {
        return fail(ffmpeg::error_text(result));
    }
    return {};
}

Status FfmpegEncoder::drain() {
    for (;;) {
        int result = avcodec_receive_packet(context_.get(), packet_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return {};
        }
        if (result < 0) {
            return fail(ffmpeg::error_text(result));
        }
        EncodedUnit unit{{packet_->data, packet_->data + packet_->size},
                         packet_->pts,
                         (packet_->flags & AV_PKT_FLAG_KEY) != 0};
        av_packet_unref(packet_.get());
        parameter_sets_.repair(unit.data, unit.keyframe, *this);
        outputs_.push_back(std::move(unit));
        post(EncoderEvent::Kind::HAS_OUTPUT);
    }
}

Result<std::optional<EncodedUnit>> FfmpegEncoder::take_output() {
    if (outputs_.empty()) {
        return std::optional<EncodedUnit>();
    }
    std::optional<EncodedUnit> unit(std::move(outputs_.front()));
    outputs_.pop_front();
    return unit;
}

Status FfmpegEncoder::set_bitrate(uint32_t bitrate_bps) {
    if (!changes_bitrate_while_running(backend_.kind)) {
        return fail(name_ + " cannot change its bitrate while running");
    }
    // libx264 and NVENC compare these with their running configuration before each picture and
    // reconfigure when they differ.
    set_rate(context_.get(), bitrate_bps);
    config_.bitrate_bps = bitrate_bps;
    return {};
}

std::vector<uint8_t> FfmpegEncoder::output_parameter_sets() {
    const AVCodecContext* c = context_.get();
    if (c->extradata == nullptr || c->extradata_size <= 0) {
        return {};
    }
    return {c->extradata, c->extradata + c->extradata_size};
}

Result<std::unique_ptr<FfmpegEncoder>> create_hardware_encoder(const EncoderConfig& config) {
    const std::vector<EncoderBackend> backends = hardware_backends(scan_gpus());
    if (backends.empty()) {
        return fail(NO_HARDWARE_ENCODER_TEXT);
    }
    std::optional<std::string> first_error;
    for (const EncoderBackend& backend : backends) {
        auto encoder = FfmpegEncoder::create(backend, config);
        if (encoder) {
            return encoder;
        }
        if (!first_error) {
            first_error = std::move(encoder).error();
        }
    }
    return fail(std::move(*first_error));
}

}  // namespace lumivane
