// Owning handles and error texts for FFmpeg objects, shared by the encoders and the decoder. Every
// libav* object we hold lives in one of these, so no path frees one by hand.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace lumivane::ffmpeg {

struct CodecContextDelete {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDelete {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDelete {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferRefDelete {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDelete>;
using FramePtr = std::unique_ptr<AVFrame, FrameDelete>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDelete>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDelete>;

// The library's message for an AVERROR code, as av_err2str gives it.
std::string error_text(int code);

// The DRM render nodes (/dev/dri/renderD128, …) in name order: the GPUs VA-API can open. A
// missing folder means no GPU.
std::vector<std::string> render_nodes(const std::filesystem::path& dev_dri = "/dev/dri");

// Silences the libraries' own logging, once per process: the client logs nothing, and every
// failure it reports already carries the library's text.
void quiet_logging();

}  // namespace lumivane::ffmpeg
