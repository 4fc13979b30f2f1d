// The converter with the Windows engines: BT.709 limited-range colours, the picture scaled into its
// rectangle and black around it. Wine's Direct3D device has no video processor, so there the CPU
// engine draws; the video processor itself runs only on a real PC.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/capture/converter.h"
#include "client/capture/nv12_frame.h"
#include "client/capture/picture_drawer.h"
#include "client/capture/test_support/nv12_checks.h"
#include "client/capture/win32/video_processor_drawer.h"

namespace lumivane {
namespace {

using test::expect_near;
using test::kBlack;
using test::sample;
using test::Yuv;

struct Bgr {
    uint8_t b, g, r;
};

// A BGRX picture; the fourth byte is garbage on purpose (it is not alpha).
struct Picture {
    PixelSize size;
    std::vector<uint8_t> bytes;
    Picture(PixelSize s, Bgr colour) : size(s), bytes(size_t{s.width} * s.height * 4) {
        for (uint32_t y = 0; y < s.height; ++y) {
            for (uint32_t x = 0; x < s.width; ++x) {
                set(x, y, colour);
            }
        }
    }
    void set(uint32_t x, uint32_t y, Bgr c) {
        uint8_t* p = &bytes[(size_t{y} * size.width + x) * 4];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = static_cast<uint8_t>(x * 7 + y);
    }
    BgraView view() const { return {bytes.data(), static_cast<int>(size.width * 4), size}; }
};


Converter make(PixelSize texture, const Placement& p) {
    Result<Converter> c = Converter::create(converter_key(texture, p));
    EXPECT_TRUE(c) << c.error();
    return std::move(c).value();
}

TEST(ConverterWindows, ProducesBt709LimitedRangeColoursInsideBlack) {
    // Y = 16 + 219 E'y, Cb = 128 + 224 (E'b - E'y) / 1.8556, Cr = 128 + 224 (E'r - E'y) / 1.5748.
    struct Case {
        const char* name;
        Bgr colour;
        Yuv expected;
    };
    const std::vector<Case> cases = {
        {"white", {255, 255, 255}, {235, 128, 128}}, {"black", {0, 0, 0}, {16, 128, 128}},
        {"red", {0, 0, 255}, {63, 102, 240}},        {"green", {0, 255, 0}, {173, 42, 26}},
        {"blue", {255, 0, 0}, {32, 240, 118}},       {"grey", {128, 128, 128}, {126, 128, 128}},
    };
    // A 100 × 50 window in the smallest frame: centred at (78, 47), black around it.
    const PixelSize content{100, 50};
    const Placement p = placement(content, content, encoded_size(content, 720), 720);
    ASSERT_EQ(p.destination, (Rect{78, 47, 178, 97}));
    Converter converter = make(content, p);
    Nv12Frame frame(p.output_size);
    for (const Case& c : cases) {
        const Picture picture(content, c.colour);
        ASSERT_TRUE(converter.convert(picture.view(), frame.view()));
        expect_near(sample(frame.view(), 128, 72), c.expected, c.name);
        expect_near(sample(frame.view(), 78, 48), c.expected, std::string(c.name) + " corner");
        expect_near(sample(frame.view(), 0, 0), kBlack, std::string(c.name) + " outside");
        expect_near(sample(frame.view(), 200, 72), kBlack, std::string(c.name) + " right");
        expect_near(sample(frame.view(), 128, 120), kBlack, std::string(c.name) + " below");
    }
}

TEST(ConverterWindows, ScalesThePictureIntoItsRectangle) {
    // 3840 × 2160, left half red and right half blue, with a one-pixel black and white checker in
    // the top-left corner that shrinking must average to grey.
    const PixelSize content{3840, 2160};
    Picture picture(content, {0, 0, 255});
    for (uint32_t y = 0; y < content.height; ++y) {
        for (uint32_t x = content.width / 2; x < content.width; ++x) {
            picture.set(x, y, {255, 0, 0});
        }
    }
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t v = (x + y) % 2 ? 255 : 0;
            picture.set(x, y, {v, v, v});
        }
    }
    const Placement p = placement(content, content, encoded_size(content, 1080), 1080);
    ASSERT_EQ(p.output_size, (PixelSize{1920, 1080}));
    Converter converter = make(content, p);
    Nv12Frame frame(p.output_size);
    ASSERT_TRUE(converter.convert(picture.view(), frame.view()));
    expect_near(sample(frame.view(), 400, 540), {63, 102, 240}, "left");
    expect_near(sample(frame.view(), 1500, 540), {32, 240, 118}, "right");
    expect_near(sample(frame.view(), 10, 10), {126, 128, 128}, "checker");
}

TEST(ConverterWindows, RejectsPicturesOfAnotherSize) {
    const PixelSize content{640, 360};
    const Placement p = placement(content, content, encoded_size(content, 720), 720);
    Converter converter = make(content, p);
    Nv12Frame frame(p.output_size);
    const Picture wrong({320, 180}, {0, 0, 0});
    EXPECT_FALSE(converter.convert(wrong.view(), frame.view()));
}

// Wine's device has no video processor: opening one fails with the system's message. On a PC
// with one, it draws the colours the CPU engine draws.
TEST(ConverterWindows, TheVideoProcessorDrawsTheSameColoursOrSaysWhyNot) {
    const PixelSize size{64, 36};
    auto drawer = open_video_processor_drawer(size, size);
    if (!drawer) {
        EXPECT_FALSE(drawer.error().empty());
        std::printf("No video processor here: %s\n", drawer.error().c_str());
        return;
    }
    const Picture picture(size, {0, 0, 255});
    Nv12Frame frame(size);
    ASSERT_TRUE((*drawer)->draw(picture.bytes.data(), static_cast<int>(size.width * 4),
                                frame.view(), size.width));
    expect_near(sample(frame.view(), 32, 18), {63, 102, 240}, "red");
}

}  // namespace
}  // namespace lumivane
