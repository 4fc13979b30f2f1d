#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/encode/test_support/encoder_harness.h"
#include "client/encode/test_support/nv12_pattern.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/newest_picture.h"

namespace lumivane {
namespace {

using test::frame_ticks;

constexpr const char* INVALID_DATA = "Invalid data found when processing input";

// `count` pictures of the screen pattern from a fresh software encoder, starting at `first`. The
// generous bitrate keeps the encoder's loss (above 30 dB PSNR) apart from a decoding fault: the
// next picture instead of this one scores 16 dB, swapped chroma 25 dB.
std::vector<EncodedUnit> encode_stream(uint32_t width, uint32_t height, int count, int first = 0) {
    const uint32_t bitrate = std::max(width * height * 15, 8'000'000u);  // at least 0.5 bit/pixel
    test::EncoderHarness harness(encoder_config(width, height, 30, bitrate));
    std::vector<EncodedUnit> stream;
    for (int i = first; i < first + count && harness.ok(); ++i) {
        for (auto& unit : harness.encode([&](const Nv12View& v) { test::draw_screen(v, i); },
                                         i * frame_ticks(30))) {
            stream.push_back(std::move(unit));
        }
    }
    return stream;
}

std::unique_ptr<H264Decoder> open_decoder(uint16_t width, uint16_t height) {
    auto decoder = open_h264_decoder(width, height, 30);
    EXPECT_TRUE(decoder) << decoder.error();
    return decoder ? std::move(*decoder) : nullptr;
}

Result<std::optional<DecodedPicture>> decode(H264Decoder& decoder, const EncodedUnit& unit) {
    return decoder.decode(unit.data, std::chrono::nanoseconds(unit.sample_time * 100),
                          unit.keyframe);
}

double psnr_of_drawn(const DecodedPicture& picture, int index) {
    test::Nv12Image expected(picture.crop.width(), picture.crop.height());
    test::draw_screen(expected.view(), index);
    return test::psnr(expected.view(), picture);
}

// Two encoders' streams back to back, as after a Host's resize: the second one's SPS brings the new
// size, which the very next picture has.
TEST(FfmpegDecoder, FollowsASizeChangeInTheStream) {
    auto stream = encode_stream(640, 360, 5);
    auto second = encode_stream(320, 240, 5, 5);
    ASSERT_TRUE(second.front().keyframe);
    stream.insert(stream.end(), second.begin(), second.end());
    auto decoder = open_decoder(640, 360);
    ASSERT_TRUE(decoder);
    EXPECT_FALSE(decoder->hardware()) << "this machine has no GPU";

    for (int i = 0; i < static_cast<int>(stream.size()); ++i) {
        auto picture = decode(*decoder, stream[i]);
        ASSERT_TRUE(picture) << picture.error();
        ASSERT_TRUE(picture->has_value()) << i;
        const DecodedPicture& p = **picture;
        const CropRect expected = i < 5 ? CropRect{0, 0, 640, 360} : CropRect{0, 0, 320, 240};
        EXPECT_EQ(p.crop, expected) << i;
        EXPECT_EQ(p.format, PictureFormat::YUV420P);  // software decoding
        EXPECT_FALSE(p.full_range);
        EXPECT_GT(psnr_of_drawn(p, i), 30.0) << i;
    }
}

// x264 codes 1080 lines as 1088 with a crop; the picture keeps its planes and says what to show.
TEST(FfmpegDecoder, GivesA1080LineCropOfThe1088LineCodedPicture) {
    constexpr int FRAMES = 10;
    auto stream = encode_stream(1920, 1080, FRAMES);
    ASSERT_EQ(stream.size(), static_cast<std::size_t>(FRAMES));
    auto decoder = open_decoder(1920, 1080);
    ASSERT_TRUE(decoder);

    for (int i = 0; i < FRAMES; ++i) {
        auto picture = decode(*decoder, stream[i]);
        ASSERT_TRUE(picture) << picture.error();
        ASSERT_TRUE(picture->has_value());
        const DecodedPicture& p = **picture;
        EXPECT_EQ(p.width, 1920u);
        EXPECT_EQ(p.height, 1088u);
        EXPECT_EQ(p.crop, (CropRect{0, 0, 1920, 1080}));
        EXPECT_GT(psnr_of_drawn(p, i), 30.0) << i;
    }
}

TEST(FfmpegDecoder, RefusesGarbageWithTheLibrarysText) {
    std::vector<uint8_t> garbage(1000);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<uint8_t>(test::mix(static_cast<uint32_t>(i), 1, 2));
    }
    // A slice NAL unit whose header cannot be read.
    const std::vector<uint8_t> broken_slice = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0x12, 0x34, 0x56};
    auto stream = encode_stream(320, 240, 3);

    struct Case {
        const char* name;
        bool start_stream;
        const std::vector<uint8_t>& unit;
        bool keyframe;
    };
    for (const Case& c :
         {Case{"garbage as the first keyframe", false, garbage, true},
          Case{"garbage after the first picture", true, garbage, false},
          Case{"broken slice after the first picture", true, broken_slice, false}}) {
        auto decoder = open_decoder(320, 240);
        ASSERT_TRUE(decoder);
        if (c.start_stream) {
            ASSERT_TRUE(decode(*decoder, stream[0]));
        }
        auto result = decoder->decode(c.unit, std::chrono::nanoseconds(0), c.keyframe);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), INVALID_DATA) << c.name;
    }
}

// A Viewer that joins between keyframes receives predicted pictures first; they cannot be decoded
// and are skipped until the keyframe the server asked for arrives.
TEST(FfmpegDecoder, SkipsPredictedPicturesBeforeTheFirstKeyframe) {
    auto stream = encode_stream(320, 240, 4);
    auto decoder = open_decoder(320, 240);
    ASSERT_TRUE(decoder);

    for (int i : {2, 3}) {
        auto none = decode(*decoder, stream[i]);
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(none->has_value());
    }
    auto empty = decoder->decode({}, std::chrono::nanoseconds(0), false);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    for (int i = 0; i < 4; ++i) {
        auto picture = decode(*decoder, stream[i]);
        ASSERT_TRUE(picture) << picture.error();
        ASSERT_TRUE(picture->has_value()) << i;
        EXPECT_GT(psnr_of_drawn(**picture, i), 30.0) << i;
    }
}

// FFmpeg's h264 gives at most one picture per access unit, so the keep-the-newest rule is checked
// on its own with pictures that know when they are released.
TEST(NewestPicture, KeepsOnlyTheNewestAndReleasesTheOthersAtOnce) {
    using Picture = std::shared_ptr<int>;
    std::vector<std::weak_ptr<int>> made;
    auto puller = [&](int pictures, bool fail_after) {
        return [&made, pictures, fail_after, n = 0]() mutable -> Result<std::optional<Picture>> {
            if (n == pictures) {
                if (fail_after) {
                    return fail("decoder broke");
                }
                return std::optional<Picture>();
            }
            auto picture = std::make_shared<int>(n++);
            made.push_back(picture);
            return std::optional<Picture>(picture);
        };
    };

    NewestPicture<Picture> newest;
    auto three = newest.pull_all(puller(3, false));
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, 3u);
    ASSERT_TRUE(newest.has_value());
    EXPECT_TRUE(made[0].expired());
    EXPECT_TRUE(made[1].expired());
    EXPECT_EQ(*newest.take(), 2);
    EXPECT_FALSE(newest.has_value());

    auto none = newest.pull_all(puller(0, false));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(newest.has_value());

    made.clear();
    auto broken = newest.pull_all(puller(2, true));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "decoder broke");
    EXPECT_FALSE(newest.has_value());
    EXPECT_TRUE(made[1].expired()) << "the held picture goes with the error";
}

}  // namespace
}  // namespace lumivane
