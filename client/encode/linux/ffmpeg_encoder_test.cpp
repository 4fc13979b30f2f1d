#include "client/encode/linux/ffmpeg_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "client/annexb/annexb.h"
#include "client/encode/test_support/encoder_harness.h"
#include "client/encode/test_support/nv12_pattern.h"
#include "client/watch/h264_decoder.h"

namespace lumivane {
namespace {

using test::EncoderHarness;
using test::frame_ticks;
using test::Nv12Image;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The software encoder as the Host uses it at 720p30, checked through our own decoder: every
// picture comes out at once, with its sample time, keyframes where they belong and carrying SPS
// and PPS, and the pictures decode close to what was drawn.
TEST(SoftwareEncoder, EncodesAMovingScreenForLiveViewing) {
    constexpr uint32_t W = 1280, H = 720, FPS = 30;
    constexpr int FRAMES = 90, FORCED = 45;
    constexpr int64_t ORIGIN = 1234;  // sample times need not start at 0
    EncoderHarness harness(encoder_config(W, H, FPS, 3'000'000));
    ASSERT_TRUE(harness.ok());
    EXPECT_EQ(harness.encoder().name(), "x264 software encoder");
    auto decoder = open_h264_decoder(W, H, FPS);
    ASSERT_TRUE(decoder) << decoder.error();

    Nv12Image reference(W, H);
    double encode_ms = 0, decode_ms = 0, lowest_psnr = 99, psnr_sum = 0, last_second_sum = 0;
    for (int i = 0; i < FRAMES; ++i) {
        test::draw_screen(reference.view(), i);
        const int64_t sample_time = ORIGIN + i * frame_ticks(FPS);
        const auto started = Clock::now();
        auto units = harness.encode(
            [&](const Nv12View& surface) { test::copy_picture(reference.view(), surface); },
            sample_time, i == FORCED);
        encode_ms += ms_since(started);
        // Zero latency: the picture is out before the encoder asks for the next one.
        ASSERT_EQ(units.size(), 1u) << "picture " << i;
        const EncodedUnit& unit = units[0];
        EXPECT_EQ(unit.sample_time, sample_time);
        EXPECT_EQ(unit.keyframe, i == 0 || i == FORCED) << "picture " << i;
        EXPECT_EQ(has_parameter_sets(unit.data), unit.keyframe) << "picture " << i;

        const auto decode_started = Clock::now();
        auto picture = (*decoder)->decode(unit.data, std::chrono::nanoseconds(sample_time * 100),
                                          unit.keyframe);
        decode_ms += ms_since(decode_started);
        ASSERT_TRUE(picture) << picture.error();
        ASSERT_TRUE(picture->has_value()) << "picture " << i;
        EXPECT_EQ((*picture)->crop, (CropRect{0, 0, W, H}));
        const double quality = test::psnr(reference.view(), **picture);
        lowest_psnr = std::min(lowest_psnr, quality);
        psnr_sum += quality;
        if (i >= FRAMES - static_cast<int>(FPS)) {
            last_second_sum += quality;
        }
    }
    const double mean = psnr_sum / FRAMES, last_second = last_second_sum / FPS;
    std::printf(
        "720p30 at 3 Mbit/s: encode %.2f ms, decode %.2f ms per picture; PSNR mean %.2f dB,"
        " last second %.2f dB, lowest %.2f dB\n",
        encode_ms / FRAMES, decode_ms / FRAMES, mean, last_second, lowest_psnr);
    // Measured: mean 35.3 dB, last second 38.6 dB, lowest 19.4 dB. The tenth of a second of rate
    // buffer squeezes keyframes and the pictures right after them, and quality climbs back within
    // a second or so. A mixed-up chroma plane or stride, or pictures out of step with their
    // sample times, stay far below these bounds.
    EXPECT_GT(mean, 32.0);
    EXPECT_GT(last_second, 35.0);
}

// A small stream at 3 fps, so that ten seconds are 30 pictures.
TEST(SoftwareEncoder, SignalsHighProfileBt709LimitedRangeAndAKeyframeEveryTenSeconds) {
    constexpr uint32_t W = 320, H = 240, FPS = 3;
    EncoderHarness harness(encoder_config(W, H, FPS, 300'000));
    ASSERT_TRUE(harness.ok());
    EXPECT_EQ(harness.encoder().config().keyframe_interval, 30u);

    std::vector<EncodedUnit> stream;
    for (int i = 0; i < 61; ++i) {
        auto units = harness.encode([&](const Nv12View& v) { test::draw_screen(v, i); },
                                    i * frame_ticks(FPS));
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].keyframe, i % 30 == 0) << "picture " << i;
        stream.push_back(std::move(units[0]));
    }

    // The extradata's SPS and PPS are what the first keyframe carries.
    const auto sets = parameter_sets(stream[0].data);
    EXPECT_EQ(sets, parameter_sets(harness.encoder().output_parameter_sets()));
    const auto spans = split_nal_units(sets);
    ASSERT_GE(spans.size(), 1u);
    ASSERT_EQ(nal_unit_type(sets, spans[0]), NAL_TYPE_SPS);
    // profile_idc follows the start code and the NAL header.
    const std::size_t header = spans[0].begin + (sets[spans[0].begin + 2] == 1 ? 3 : 4);
    EXPECT_EQ(sets[header + 1], 100) << "High profile";

    // The colour description as a decoder reads it from the VUI.
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
    ASSERT_EQ(avcodec_open2(context.get(), nullptr, nullptr), 0);
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(stream[0].data.size())), 0);
    std::copy(stream[0].data.begin(), stream[0].data.end(), packet->data);
    ASSERT_EQ(avcodec_send_packet(context.get(), packet.get()), 0);
    ffmpeg::FramePtr frame(av_frame_alloc());
    ASSERT_EQ(avcodec_send_packet(context.get(), nullptr), 0);
    ASSERT_EQ(avcodec_receive_frame(context.get(), frame.get()), 0);
    EXPECT_EQ(frame->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(frame->color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(frame->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
}

// Noise fills any bitrate, so the sizes show what the rate control allows.
TEST(SoftwareEncoder, SetBitrateChangesTheProducedBitrate) {
    constexpr uint32_t W = 640, H = 360, FPS = 30;
    constexpr uint32_t HIGH = 4'000'000, LOW = 1'000'000;
    EncoderHarness harness(encoder_config(W, H, FPS, HIGH));
    ASSERT_TRUE(harness.ok());

    int picture = 0;
    // Bits per second over the last second of `seconds` seconds of pictures.
    auto encode_seconds = [&](int seconds) {
        uint64_t bytes = 0;
        for (uint32_t n = 0; n < seconds * FPS; ++n, ++picture) {
            auto units = harness.encode([&](const Nv12View& v) { test::draw_noise(v, picture); },
                                        picture * frame_ticks(FPS));
            if (n >= (seconds - 1) * FPS) {
                for (const auto& unit : units) {
                    bytes += unit.data.size();
                }
            }
        }
        return bytes * 8.0;
    };

    const double before = encode_seconds(2);
    ASSERT_TRUE(harness.encoder().set_bitrate(LOW));
    EXPECT_EQ(harness.encoder().config().bitrate_bps, LOW);
    const double after = encode_seconds(2);
    std::printf("noise at 640x360: %.0f bit/s at %u, %.0f bit/s at %u\n", before, HIGH, after, LOW);
    EXPECT_NEAR(before, HIGH, HIGH * 0.2);
    EXPECT_NEAR(after, LOW, LOW * 0.2);
}

TEST(SoftwareEncoder, HasFourSurfacesThatComeBackWhenDroppedOrEncoded) {
    EncoderHarness harness(encoder_config(320, 240, 30, 500'000));
    ASSERT_TRUE(harness.ok());
    Encoder& encoder = harness.encoder();

    std::vector<std::unique_ptr<EncoderSurface>> held;
    for (int i = 0; i < 4; ++i) {
        auto surface = encoder.allocate_surface();
        ASSERT_TRUE(surface && *surface) << i;
        EXPECT_EQ((*surface)->view().size, (PixelSize{320, 240}));
        held.push_back(std::move(*surface));
    }
    auto fifth = encoder.allocate_surface();
    ASSERT_TRUE(fifth);
    EXPECT_EQ(*fifth, nullptr);

    held.pop_back();  // dropped unsubmitted
    auto again = encoder.allocate_surface();
    ASSERT_TRUE(again && *again);
    held.push_back(std::move(*again));

    // A submitted surface is free again once its picture is encoded.
    auto first = harness.next_message();
    ASSERT_TRUE(first);
    ASSERT_TRUE(encoder.submit(std::move(held.back()), 0, false));
    held.pop_back();
    auto after_submit = encoder.allocate_surface();
    ASSERT_TRUE(after_submit && *after_submit);

    // Surfaces of another encoder are refused, even when that encoder is gone.
    std::unique_ptr<EncoderSurface> foreign;
    {
        EncoderHarness other(encoder_config(320, 240, 30, 500'000));
        ASSERT_TRUE(other.ok());
        foreign = std::move(*other.encoder().allocate_surface());
    }
    test::draw_screen(foreign->view(), 0);  // still valid memory
    auto refused = encoder.submit(std::move(foreign), 1, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the picture was not made for this encoder");

    held.clear();
    harness.drop();
    // A surface outliving its encoder stays usable until dropped.
    (*after_submit)->view().y[0] = 1;
}

TEST(SoftwareEncoder, ReportsLikeAHardwareEncoderTaggedWithItsGeneration) {
    constexpr uint64_t GENERATION = 42;
    EncoderHarness harness(encoder_config(320, 240, 30, 500'000), GENERATION);
    ASSERT_TRUE(harness.ok());

    // The first event, before any picture: wants input.
    auto first = harness.next_message();
    ASSERT_TRUE(first);
    const auto& wants = std::get<EncoderEvent>(*first);
    EXPECT_EQ(wants.generation, GENERATION);
    EXPECT_EQ(wants.kind, EncoderEvent::Kind::WANTS_INPUT);
    EXPECT_FALSE(*harness.encoder().take_output());

    // After a picture: has output, then wants input again.
    auto surface = harness.encoder().allocate_surface();
    ASSERT_TRUE(surface && *surface);
    test::draw_screen((*surface)->view(), 0);
    ASSERT_TRUE(harness.encoder().submit(std::move(*surface), 0, false));
    for (auto kind : {EncoderEvent::Kind::HAS_OUTPUT, EncoderEvent::Kind::WANTS_INPUT}) {
        auto message = harness.next_message();
        ASSERT_TRUE(message);
        EXPECT_EQ(std::get<EncoderEvent>(*message).kind, kind);
        EXPECT_EQ(std::get<EncoderEvent>(*message).generation, GENERATION);
    }
    auto unit = harness.encoder().take_output();
    ASSERT_TRUE(unit && *unit);
    EXPECT_TRUE((*unit)->keyframe);
    EXPECT_FALSE(*harness.encoder().take_output());

    // Dropping the encoder ends its events with EncoderFailed of its generation.
    harness.drop();
    auto last = harness.next_message();
    ASSERT_TRUE(last);
    const auto& failed = std::get<EncoderFailed>(*last);
    EXPECT_EQ(failed.generation, GENERATION);
    EXPECT_EQ(failed.error, ENCODER_SHUT_DOWN_TEXT);
}

}  // namespace
}  // namespace lumivane
