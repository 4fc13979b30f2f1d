// Media Foundation's decoder under Wine, which has it only in system memory (no Direct3D 11
// decoding): the GPU way is checked on a real Windows PC only.
#include "client/watch/win32/mf_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/watch/win32/test_support/h264_stream.h"

namespace lumivane {
namespace {

using test::access_units;
using test::read_stream_file;

constexpr int FRAMES = test::STREAM_FRAMES;

// The reference decoding's picture `index`, compared with `picture` over the visible part: the
// largest difference of any sample (H.264 decoding is exact, so any decoder gives 0).
int largest_difference(const DecodedPicture& picture, const std::vector<uint8_t>& reference,
                       int width, int height, int index) {
    const std::size_t frame = std::size_t(width) * height * 3 / 2;
    const uint8_t* y = reference.data() + frame * index;
    const uint8_t* uv = y + std::size_t(width) * height;
    int largest = 0;
    for (int row = 0; row < height; ++row) {
        const uint8_t* got = picture.planes[0].data + std::size_t(picture.planes[0].stride) * row;
        for (int x = 0; x < width; ++x) {
            largest = std::max(largest, std::abs(got[x] - y[std::size_t(row) * width + x]));
        }
    }
    for (int row = 0; row < height / 2; ++row) {
        const uint8_t* got = picture.planes[1].data + std::size_t(picture.planes[1].stride) * row;
        for (int x = 0; x < width; ++x) {
            largest = std::max(largest, std::abs(got[x] - uv[std::size_t(row) * width + x]));
        }
    }
    return largest;
}

// Pictures come out in order, none skipped, each exactly as the reference decodes it, with the
// visible part cropped from the coded size (1088 lines for a 1080-line stream). The streams are
// grey: Wine's decoder converts colours from BT.709 to BT.601 on the way out, which real Windows
// does not; grey is the same in both.
TEST(MfDecoder, DecodesEveryPictureExactly) {
    for (const auto& [name, width, height] :
         {std::tuple{"pattern-1280x720", 1280, 720}, std::tuple{"pattern-1920x1080", 1920, 1080}}) {
        SCOPED_TRACE(name);
        const auto units = access_units(read_stream_file(std::string(name) + ".h264"));
        const auto reference = read_stream_file(std::string(name) + ".nv12");
        ASSERT_EQ(units.size(), std::size_t(FRAMES));
        ASSERT_EQ(reference.size(), std::size_t(width) * height * 3 / 2 * FRAMES);

        auto decoder = open_mf_h264_decoder(nullptr, uint16_t(width), uint16_t(height), 30);
        ASSERT_TRUE(decoder) << decoder.error();
        EXPECT_FALSE((*decoder)->hardware());
        EXPECT_EQ((*decoder)->way(), "in system memory (Media Foundation)");
        int next = 0;  // the reference picture the next one must be
        for (int i = 0; i < FRAMES; ++i) {
            auto picture =
                (*decoder)->decode(units[i].bytes, test::stream_timestamp(i), units[i].keyframe);
            ASSERT_TRUE(picture) << "access unit " << i << ": " << picture.error();
            if (!*picture) {
                continue;
            }
            const DecodedPicture& p = **picture;
            ASSERT_EQ(p.format, PictureFormat::NV12);
            EXPECT_EQ(p.crop, (CropRect{0, 0, width, height}));
            EXPECT_GE(p.height, uint32_t(height));
            EXPECT_GE(p.planes[0].stride, width);
            ASSERT_LT(next, FRAMES);
            EXPECT_EQ(largest_difference(p, reference, width, height, next), 0)
                << "picture " << next << ", out of access unit " << i;
            ++next;
        }
        // Low latency: Windows' decoder holds no picture back; Wine's holds one.
        EXPECT_GE(next, FRAMES - 1);
    }
}

// A Viewer joining between keyframes gets no picture and no error until the next keyframe; then
// pictures come. Pictures outlive the decoder.
TEST(MfDecoder, JoinsBetweenKeyframesAndPicturesOutliveIt) {
    const auto units = access_units(read_stream_file("pattern-1280x720.h264"));
    ASSERT_EQ(units.size(), std::size_t(FRAMES));
    ASSERT_TRUE(units[12].keyframe);
    auto decoder = open_mf_h264_decoder(nullptr, 1280, 720, 30);
    ASSERT_TRUE(decoder) << decoder.error();
    for (int i = 5; i < 12; ++i) {
        auto picture = (*decoder)->decode(units[i].bytes, test::stream_timestamp(i), false);
        ASSERT_TRUE(picture) << picture.error();
        EXPECT_FALSE(*picture) << "access unit " << i << " before any keyframe";
    }
    std::optional<DecodedPicture> last;
    for (int i = 12; i < FRAMES; ++i) {
        auto picture =
            (*decoder)->decode(units[i].bytes, test::stream_timestamp(i), units[i].keyframe);
        ASSERT_TRUE(picture) << picture.error();
        if (*picture) {
            last = std::move(**picture);
        }
    }
    ASSERT_TRUE(last);
    decoder->reset();
    const auto reference = read_stream_file("pattern-1280x720.nv12");
    const int a = largest_difference(*last, reference, 1280, 720, FRAMES - 1);
    const int b = largest_difference(*last, reference, 1280, 720, FRAMES - 2);
    EXPECT_EQ(std::min(a, b), 0) << "one of the last two pictures (Wine's decoder holds one back)";
}

// Bytes that are no H.264 give a clear error or no picture, never a crash or a hang.
TEST(MfDecoder, RefusesGarbage) {
    auto decoder = open_mf_h264_decoder(nullptr, 1280, 720, 30);
    ASSERT_TRUE(decoder) << decoder.error();
    std::vector<uint8_t> garbage(5000);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = uint8_t(i * 7919 >> 3);
    }
    for (int i = 0; i < 3; ++i) {
        auto picture = (*decoder)->decode(garbage, test::stream_timestamp(i), true);
        if (!picture) {
            EXPECT_FALSE(picture.error().empty());
            break;
        }
        EXPECT_FALSE(*picture);
    }
    auto empty = (*decoder)->decode({}, test::stream_timestamp(4), true);
    EXPECT_TRUE(empty && !*empty);
}

}  // namespace
}  // namespace lumivane
