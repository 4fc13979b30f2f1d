// The Viewer's decoder on FFmpeg's h264: VA-API on the first render node that opens, software
// otherwise.
#include <utility>

#include "client/encode/linux/ffmpeg.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/newest_picture.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace lumivane {

namespace {

constexpr AVRational TIME_BASE{1, 10'000'000};

// Takes the GPU's format when the decoder offers it; FFmpeg itself falls back to the next
// (software) format when the GPU cannot decode this stream.
AVPixelFormat choose_format(AVCodecContext*, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VAAPI) {
            return *f;
        }
    }
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (!(av_pix_fmt_desc_get(*f)->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
            return *f;
        }
    }
    return AV_PIX_FMT_NONE;
}

ffmpeg::BufferRefPtr open_vaapi_device() {
    for (const std::string& node : ffmpeg::render_nodes()) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) >=
            0) {
            return ffmpeg::BufferRefPtr(device);
        }
    }
    return nullptr;
}

class FfmpegDecoder final : public H264Decoder {
  public:
    Status open(uint16_t width, uint16_t height, uint16_t frame_rate) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec == nullptr) {
            return fail(ffmpeg::error_text(AVERROR_DECODER_NOT_FOUND));
        }
        context_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!context_ || !packet_) {
            return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
        }
        AVCodecContext* c = context_.get();
        c->width = width;
        c->height = height;
        c->framerate = {frame_rate, 1};
        c->pkt_timebase = TIME_BASE;
        // Every picture comes out as soon as it is decoded. Frame threads would hold pictures
        // back; slice threads do not, and our Hosts send several slices per picture.
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->thread_type = FF_THREAD_SLICE;
        c->thread_count = 0;
        // Pictures keep their coded size; the crop travels with them as a rectangle, which also
        // works for GPU surfaces that cannot be cut by moving a pointer.
        c->apply_cropping = 0;
        if (auto device = open_vaapi_device()) {
            c->hw_device_ctx = av_buffer_ref(device.get());
            c->get_format = choose_format;
        }
        if (int r = avcodec_open2(c, codec, nullptr); r < 0) {
            return fail(ffmpeg::error_text(r));
        }
        return {};
    }

    Result<std::optional<DecodedPicture>> decode(std::span<const uint8_t> access_unit,
                                                 std::chrono::nanoseconds timestamp,
                                                 bool keyframe) override {
        // An empty packet would tell the library that the stream ended.
        if (access_unit.empty()) {
            return std::optional<DecodedPicture>();
        }
        if (int r = av_new_packet(packet_.get(), static_cast<int>(access_unit.size())); r < 0) {
            return fail(ffmpeg::error_text(r));
        }
        std::copy(access_unit.begin(), access_unit.end(), packet_->data);
        packet_->pts = timestamp.count() / 100;
        if (keyframe) {
            packet_->flags |= AV_PKT_FLAG_KEY;
        }

        NewestPicture<ffmpeg::FramePtr> newest;
        auto receive = [this]() { return receive_frame(); };
        int result = avcodec_send_packet(context_.get(), packet_.get());
        while (result == AVERROR(EAGAIN)) {
            // Full: take out what is ready, then offer the unit again. Refused with nothing to
            // take out, it would be refused for ever.
            auto pulled = newest.pull_all(receive);
            if (!pulled) {
                return fail(std::move(pulled).error());
            }
            if (*pulled == 0) {
                return fail(ffmpeg::error_text(result));
            }
            result = avcodec_send_packet(context_.get(), packet_.get());
        }
        av_packet_unref(packet_.get());
        if (result == AVERROR_INVALIDDATA && !keyframe && !started_ && !newest.has_value()) {
            // Predicted pictures before the first keyframe have nothing to refer to.
            return std::optional<DecodedPicture>();
        }
        if (result < 0) {
            return fail(ffmpeg::error_text(result));
        }
        if (auto pulled = newest.pull_all(receive); !pulled) {
            return fail(std::move(pulled).error());
        }
        if (!newest.has_value()) {
            return std::optional<DecodedPicture>();
        }
        started_ = true;
        auto picture = to_picture(newest.take());
        if (!picture) {
            return fail(std::move(picture).error());
        }
        return std::optional<DecodedPicture>(std::move(*picture));
    }

    bool hardware() const override { return context_->hw_device_ctx != nullptr; }
    std::string way() const override {
        return hardware() ? "on the GPU (VA-API)" : "in software (FFmpeg)";
    }

  private:
    // One picture, none (the decoder wants more input), or the error.
    Result<std::optional<ffmpeg::FramePtr>> receive_frame() {
        ffmpeg::FramePtr frame(av_frame_alloc());
        if (!frame) {
            return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
        }
        int r = avcodec_receive_frame(context_.get(), frame.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return std::optional<ffmpeg::FramePtr>();
        }
        if (r < 0) {
            return fail(ffmpeg::error_text(r));
        }
        return std::optional<ffmpeg::FramePtr>(std::move(frame));
    }

    // Until the presenter can take GPU surfaces, a GPU picture is copied into memory as NV12.
    static Result<ffmpeg::FramePtr> to_memory(ffmpeg::FramePtr frame) {
        if (frame->hw_frames_ctx == nullptr) {
            return frame;
        }
        ffmpeg::FramePtr copy(av_frame_alloc());
        if (!copy) {
            return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
        }
        copy->format = AV_PIX_FMT_NV12;
        if (int r = av_hwframe_transfer_data(copy.get(), frame.get(), 0); r < 0) {
            return fail(ffmpeg::error_text(r));
        }
        if (int r = av_frame_copy_props(copy.get(), frame.get()); r < 0) {
            return fail(ffmpeg::error_text(r));
        }
        return copy;
    }

    static Result<DecodedPicture> to_picture(ffmpeg::FramePtr decoded) {
        auto in_memory = to_memory(std::move(decoded));
        if (!in_memory) {
            return fail(std::move(in_memory).error());
        }
        ffmpeg::FramePtr frame = std::move(*in_memory);
        DecodedPicture picture;
        switch (frame->format) {
            case AV_PIX_FMT_NV12:
                picture.format = PictureFormat::NV12;
                break;
            case AV_PIX_FMT_YUV420P:
            case AV_PIX_FMT_YUVJ420P:
                picture.format = PictureFormat::YUV420P;
                break;
            default: {
                const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
                return fail(std::string("unsupported picture format ") + (name ? name : "?"));
            }
        }
        picture.full_range =
            frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
        picture.width = static_cast<uint32_t>(frame->width);
        picture.height = static_cast<uint32_t>(frame->height);
        picture.crop = {static_cast<int32_t>(frame->crop_left),
                        static_cast<int32_t>(frame->crop_top),
                        frame->width - static_cast<int32_t>(frame->crop_right),
                        frame->height - static_cast<int32_t>(frame->crop_bottom)};
        for (std::size_t i = 0; i < picture.planes.size(); ++i) {
            picture.planes[i] = {frame->data[i], frame->linesize[i]};
        }
        AVFrame* owned = frame.release();
        picture.buffer = std::shared_ptr<const void>(owned, [](const void* p) {
            AVFrame* f = static_cast<AVFrame*>(const_cast<void*>(p));
            av_frame_free(&f);
        });
        return picture;
    }

    ffmpeg::CodecContextPtr context_;
    ffmpeg::PacketPtr packet_;
    bool started_ = false;  // a picture has come out
};

}  // namespace

Result<std::unique_ptr<H264Decoder>> open_h264_decoder(uint16_t width, uint16_t height,
                                                       uint16_t frame_rate) {
    ffmpeg::quiet_logging();
    auto decoder = std::make_unique<FfmpegDecoder>();
    if (auto opened = decoder->open(width, height, frame_rate); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<H264Decoder>(std::move(decoder));
}

}  // namespace lumivane
