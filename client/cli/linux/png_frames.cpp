#include "client/cli/png_frames.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/os_error.h"
#include "client/encode/linux/ffmpeg.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace lumivane {
namespace {

struct SwsDelete {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Status write_png(const DecodedPicture& picture, const std::string& path) {
    ffmpeg::quiet_logging();
    const int width = picture.crop.width(), height = picture.crop.height();
    if (width <= 0 || height <= 0) {
        return fail("the picture is empty");
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        return fail("FFmpeg has no PNG encoder");
    }
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    ffmpeg::FramePtr rgb(av_frame_alloc());
    ffmpeg::PacketPtr packet(av_packet_alloc());
    if (!context || !rgb || !packet) {
        return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = {1, 1};
    if (int e = avcodec_open2(context.get(), codec, nullptr); e < 0) {
        return fail(ffmpeg::error_text(e));
    }
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = width;
    rgb->height = height;
    if (int e = av_frame_get_buffer(rgb.get(), 0); e < 0) {
        return fail(ffmpeg::error_text(e));
    }

    const bool nv12 = picture.format == PictureFormat::NV12;
    std::unique_ptr<SwsContext, SwsDelete> scaler(
        sws_getContext(width, height, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P, width, height,
                       AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler) {
        return fail("swscale cannot convert the picture");
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler.get(), bt709, picture.full_range ? 1 : 0, bt709, 1, 0, 1 << 16,
                             1 << 16);
    // The crop starts on even rows and columns in 4:2:0, so the chroma offset is half of it.
    const int x = picture.crop.left, y = picture.crop.top;
    const uint8_t* source[3] = {
        picture.planes[0].data + static_cast<ptrdiff_t>(y) * picture.planes[0].stride + x,
        picture.planes[1].data + static_cast<ptrdiff_t>(y / 2) * picture.planes[1].stride +
            (nv12 ? x / 2 * 2 : x / 2),
        nv12 ? nullptr
             : picture.planes[2].data + static_cast<ptrdiff_t>(y / 2) * picture.planes[2].stride +
                   x / 2};
    const int strides[3] = {picture.planes[0].stride, picture.planes[1].stride,
                            nv12 ? 0 : picture.planes[2].stride};
    sws_scale(scaler.get(), source, strides, 0, height, rgb->data, rgb->linesize);

    if (int e = avcodec_send_frame(context.get(), rgb.get()); e < 0) {
        return fail(ffmpeg::error_text(e));
    }
    if (int e = avcodec_receive_packet(context.get(), packet.get()); e < 0) {
        return fail(ffmpeg::error_text(e));
    }
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return fail(path + ": " + os_error_text(errno));
    }
    if (std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), file.get()) !=
            static_cast<size_t>(packet->size) ||
        std::fflush(file.get()) != 0) {
        return fail(path + ": " + os_error_text(errno));
    }
    return {};
}

}  // namespace lumivane
