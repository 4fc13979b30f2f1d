// Tests of `watch --frames`: a PNG file read back through FFmpeg's decoder as RGB24 rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/encode/linux/ffmpeg.h"

namespace lumivane::test {

struct Rgb {
    int r, g, b;
};

struct DecodedPng {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Empty, with a test failure, when the file is not an RGB PNG.
inline DecodedPng read_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ffmpeg::FramePtr frame(av_frame_alloc());
    EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size());
    DecodedPng png;
    if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
        avcodec_receive_frame(context.get(), frame.get()) < 0) {
        ADD_FAILURE() << "not a PNG: " << path;
        packet->data = nullptr;
        packet->size = 0;
        return png;
    }
    packet->data = nullptr;  // the bytes belong to the vector
    packet->size = 0;
    if (frame->format != AV_PIX_FMT_RGB24) {
        ADD_FAILURE() << "not an RGB PNG: " << path;
        return png;
    }
    png.width = frame->width;
    png.height = frame->height;
    for (int y = 0; y < png.height; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        png.rgb.insert(png.rgb.end(), row, row + png.width * 3);
    }
    return png;
}

}  // namespace lumivane::test
