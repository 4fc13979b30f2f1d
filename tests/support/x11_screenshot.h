// The whole X screen as RGB rows (what a user of the display sees, Wine's windows included), and
// RGB rows written as a PNG file through FFmpeg's encoder, for tests that look at the screen.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/result.h"
#include "client/cli/test_support/read_png.h"
#include "client/encode/linux/ffmpeg.h"

namespace lumivane::test {

// The root window of `display` (a 24- or 32-bit TrueColor screen, as Xvfb's).
inline Result<DecodedPng> grab_screen(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(connection, xcb_disconnect);
    if (xcb_connection_has_error(connection)) {
        return fail("cannot connect to " + display);
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                          screen->width_in_pixels, screen->height_in_pixels, ~0u),
                            nullptr),
        std::free);
    if (!image) {
        return fail("the screen's image cannot be read");
    }
    DecodedPng shot;
    shot.width = screen->width_in_pixels;
    shot.height = screen->height_in_pixels;
    const size_t pixels = static_cast<size_t>(shot.width) * shot.height;
    if (static_cast<size_t>(xcb_get_image_data_length(image.get())) < pixels * 4) {
        return fail("the screen is not 32 bits a pixel");
    }
    const uint8_t* bgrx = xcb_get_image_data(image.get());
    shot.rgb.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        shot.rgb[i * 3] = bgrx[i * 4 + 2];
        shot.rgb[i * 3 + 1] = bgrx[i * 4 + 1];
        shot.rgb[i * 3 + 2] = bgrx[i * 4];
    }
    return shot;
}

inline Status write_rgb_png(const DecodedPng& picture, const std::string& path) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        return fail("FFmpeg has no PNG encoder");
    }
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    context->width = picture.width;
    context->height = picture.height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = {1, 1};
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return fail("the PNG encoder does not open");
    }
    ffmpeg::FramePtr frame(av_frame_alloc());
    frame->width = picture.width;
    frame->height = picture.height;
    frame->format = AV_PIX_FMT_RGB24;
    frame->data[0] = const_cast<uint8_t*>(picture.rgb.data());
    frame->linesize[0] = picture.width * 3;
    ffmpeg::PacketPtr packet(av_packet_alloc());
    if (avcodec_send_frame(context.get(), frame.get()) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0) {
        return fail("the PNG encoder failed");
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(packet->data), packet->size);
    return out ? Status{} : fail("cannot write " + path);
}

}  // namespace lumivane::test
