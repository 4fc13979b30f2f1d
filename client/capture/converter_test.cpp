#include "client/capture/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/capture/test_support/nv12_checks.h"

namespace lumivane {
namespace {

using test::expect_near;
using test::kBlack;
using test::sample;
using test::Yuv;

struct Bgra {
    uint8_t b, g, r;
};

// A BGRA picture of one colour; the fourth byte is garbage on purpose (it is not alpha).
struct Picture {
    PixelSize size;
    std::vector<uint8_t> bytes;
    Picture(PixelSize s, Bgra colour) : size(s), bytes(size_t{s.width} * s.height * 4) {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            bytes[i] = colour.b;
            bytes[i + 1] = colour.g;
            bytes[i + 2] = colour.r;
            bytes[i + 3] = static_cast<uint8_t>(i * 7);
        }
    }
    BgraView view() const { return {bytes.data(), static_cast<int>(size.width * 4), size}; }
};


Converter make(PixelSize texture, const Placement& p,
               ConverterEngine engine = ConverterEngine::Fast) {
    Result<Converter> c = Converter::create(converter_key(texture, p), engine);
    EXPECT_TRUE(c) << c.error();
    return std::move(c).value();
}

const char* engine_name(ConverterEngine engine) {
    switch (engine) {
        case ConverterEngine::Fast:
            return "Fast";
        case ConverterEngine::Swscale:
            return "Swscale";
        case ConverterEngine::Portable:
            return "Portable";
    }
    return "?";
}

// Every engine keeps to the same colours, layout and bounds.
class EveryEngine : public testing::TestWithParam<ConverterEngine> {
  protected:
    Converter make(PixelSize texture, const Placement& p) {
        return lumivane::make(texture, p, GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Converter, EveryEngine,
                         testing::Values(ConverterEngine::Fast, ConverterEngine::Swscale,
                                         ConverterEngine::Portable),
                         [](const auto& info) { return engine_name(info.param); });

TEST_P(EveryEngine, ProducesBt709LimitedRangeColours) {
    // Y = 16 + 219 E'y, Cb = 128 + 224 (E'b - E'y) / 1.8556, Cr = 128 + 224 (E'r - E'y) / 1.5748.
    struct Case {
        std::string name;
        Bgra colour;
        Yuv expected;
    };
    const std::vector<Case> cases = {
        {"white", {255, 255, 255}, {235, 128, 128}}, {"black", {0, 0, 0}, {16, 128, 128}},
        {"red", {0, 0, 255}, {63, 102, 240}},        {"green", {0, 255, 0}, {173, 42, 26}},
        {"blue", {255, 0, 0}, {32, 240, 118}},       {"grey", {128, 128, 128}, {126, 128, 128}},
    };
    const PixelSize size{320, 180};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placement p = placement(size, size, encoded_size(size, 720), 720);
        Converter converter = make(size, p);
        Nv12Frame frame(p.output_size);
        ASSERT_TRUE(converter.convert(Picture(size, c.colour).view(), frame.view()));
        for (uint32_t y : {0u, 91u, 179u}) {
            for (uint32_t x : {0u, 160u, 319u}) {
                expect_near(sample(frame.view(), x, y), c.expected,
                            std::to_string(x) + "," + std::to_string(y));
            }
        }
    }
}

// Checks that every pixel inside `picture` has `inside` and every other one is black. Pixels on
// the chroma grid's border row or column may be either.
void expect_layout(const Nv12View& v, Rect picture, Yuv inside) {
    int wrong = 0;
    for (uint32_t y = 0; y < v.size.height; ++y) {
        for (uint32_t x = 0; x < v.size.width; ++x) {
            const bool in =
                x >= picture.left && x < picture.right && y >= picture.top && y < picture.bottom;
            const bool edge = x + 1 == picture.left || x == picture.right || y + 1 == picture.top ||
                              y == picture.bottom;
            if (edge && (x % 2 == 0 ? x + 1 == picture.left : x == picture.right)) {
                continue;
            }
            if (edge && (y % 2 == 0 ? y + 1 == picture.top : y == picture.bottom)) {
                continue;
            }
            const Yuv s = sample(v, x, y);
            const Yuv want = in ? inside : kBlack;
            if (std::abs(s.y - want.y) > 2 || std::abs(s.cb - want.cb) > 2 ||
                std::abs(s.cr - want.cr) > 2) {
                if (++wrong <= 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << s.y << "/" << s.cb
                                  << "/" << s.cr << ", wanted " << want.y << "/" << want.cb << "/"
                                  << want.cr;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_P(EveryEngine, DrawsThePictureWherePlacementSaysAndBlackAround) {
    struct Case {
        std::string name;
        PixelSize content;
        PixelSize encoder;
        uint32_t limit;
    };
    const std::vector<Case> cases = {
        {"tiny window, odd top", {100, 50}, {256, 144}, 1080},
        {"pillarbox", {800, 900}, {1280, 720}, 720},
        {"letterbox", {2000, 800}, {1280, 720}, 720},
        {"odd sizes fill the frame", {801, 601}, {800, 600}, 720},
        {"odd window in the minimum frame", {131, 77}, {256, 144}, 720},
        {"one pixel", {1, 1}, {256, 144}, 720},
    };
    const Yuv white{235, 128, 128};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placement p = placement(c.content, c.content, c.encoder, c.limit);
        Converter converter = make(c.content, p);
        Nv12Frame frame(p.output_size);
        // The encoder hands out frames with old pictures in them: the bars must be drawn.
        std::fill_n(frame.view().y, frame.stride() * p.output_size.height, 99);
        std::fill_n(frame.view().uv, frame.stride() * p.output_size.height / 2, 99);
        ASSERT_TRUE(converter.convert(Picture(c.content, {255, 255, 255}).view(), frame.view()));
        expect_layout(frame.view(), p.destination, white);
    }
}

TEST_P(EveryEngine, UsesOnlyTheSourceRectangleOfALargerTexture) {
    // The texture is 200 × 100 but the content only its left 100 × 100 (white); the rest is red.
    Picture texture({200, 100}, {0, 0, 255});
    for (uint32_t y = 0; y < 100; ++y) {
        for (uint32_t x = 0; x < 100; ++x) {
            std::fill_n(&texture.bytes[(y * 200 + x) * 4], 3, 255);
        }
    }
    const Placement p = placement({100, 100}, texture.size, {256, 144}, 720);
    EXPECT_EQ(p.source, (Rect{0, 0, 100, 100}));
    Converter converter = make(texture.size, p);
    Nv12Frame frame(p.output_size);
    ASSERT_TRUE(converter.convert(texture.view(), frame.view()));
    expect_layout(frame.view(), p.destination, {235, 128, 128});
}

TEST_P(EveryEngine, StaysInsideOutputRowsWithoutPadding) {
    // 270 is no multiple of the scaler's 16-byte blocks; rows of exactly that width leave no room
    // for its spill (ASan catches a write past the last row).
    for (const PixelSize content : {PixelSize{270, 150}, PixelSize{540, 300}}) {
        SCOPED_TRACE(content.width);
        const Placement p = placement(content, content, {270, 150}, 150);
        Converter converter = make(content, p);
        const PixelSize out = p.output_size;
        std::vector<uint8_t> y(out.width * out.height);
        std::vector<uint8_t> uv(out.width * out.height / 2);
        const Nv12View view{y.data(), static_cast<int>(out.width), uv.data(),
                            static_cast<int>(out.width), out};
        ASSERT_TRUE(converter.convert(Picture(content, {0, 0, 255}).view(), view));
        ASSERT_TRUE(converter.convert(Picture(content, {0, 0, 255}).view(), view));  // reused
        expect_layout(view, p.destination, {63, 102, 240});
    }
}

TEST_P(EveryEngine, RefusesMismatchedFramesAndRectangles) {
    const Placement p = placement({640, 360}, {640, 360}, {640, 360}, 720);
    Converter converter = make({640, 360}, p);
    Nv12Frame right(p.output_size);
    Nv12Frame wrong({320, 180});
    EXPECT_FALSE(converter.convert(Picture({640, 361}, {}).view(), right.view()));
    EXPECT_FALSE(converter.convert(Picture({640, 360}, {}).view(), wrong.view()));
    EXPECT_TRUE(converter.convert(Picture({640, 360}, {}).view(), right.view()));

    ConverterKey outside = converter_key({640, 360}, p);
    outside.destination.right = 642;
    EXPECT_FALSE(Converter::create(outside, GetParam()));
    ConverterKey odd = converter_key({640, 360}, p);
    odd.output_size = {639, 360};
    EXPECT_FALSE(Converter::create(odd, GetParam()));
    ConverterKey source_outside = converter_key({640, 360}, p);
    source_outside.source.bottom = 361;
    EXPECT_FALSE(Converter::create(source_outside, GetParam()));
}

// A desktop-like picture: smooth gradients in every channel, with hard-edged blocks and one-pixel
// lines like text and window borders.
Picture desktop(PixelSize size) {
    Picture p(size, {});
    for (uint32_t y = 0; y < size.height; ++y) {
        for (uint32_t x = 0; x < size.width; ++x) {
            uint8_t* px = &p.bytes[(size_t{y} * size.width + x) * 4];
            px[0] = static_cast<uint8_t>(x * 255 / size.width);
            px[1] = static_cast<uint8_t>(y * 255 / size.height);
            px[2] = static_cast<uint8_t>((x + y) * 127 / (size.width + size.height) + 64);
            if ((x / 37 + y / 23) % 5 == 0) {
                px[0] = 250, px[1] = 40, px[2] = 30;  // saturated blocks
            }
            if (y % 29 == 0 || x % 41 == 0) {
                px[0] = px[1] = px[2] = 0;  // thin dark lines
            }
        }
    }
    return p;
}

double psnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, uint32_t width,
            uint32_t height) {
    double squares = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double d = a[y * a_stride + x] - b[y * b_stride + x];
            squares += d * d;
        }
    }
    const double mse = squares / (static_cast<double>(width) * height);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The engines filter differently (libyuv's box and our own area average against swscale's wider
// bilinear), which shows on one-pixel lines and block edges; unscaled luma differs only in
// rounding.
TEST(Converter, FastAndPortableEnginesMatchTheReferenceOverOddSizes) {
    struct Case {
        std::string name;
        PixelSize content;
        PixelSize encoder;
        uint32_t limit;
        double min_luma_db;
    };
    constexpr double kMinChromaDb = 35;
    const std::vector<Case> cases = {
        {"same size", {1280, 720}, {1280, 720}, 720, 60},
        {"odd window, one pixel wider", {1279, 719}, {1280, 720}, 720, 40},
        {"1080p down to 720p", {1920, 1080}, {1280, 720}, 720, 30},
        {"odd, shrunk", {1001, 777}, {1280, 720}, 720, 38},
        {"small odd window enlarged", {131, 77}, {256, 144}, 720, 45},
        {"letterbox", {2000, 801}, {1280, 720}, 720, 30},
    };
    for (const ConverterEngine engine : {ConverterEngine::Fast, ConverterEngine::Portable}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_name(engine)) + ", " + c.name);
            const Placement p = placement(c.content, c.content, c.encoder, c.limit);
            const Picture picture = desktop(c.content);
            Nv12Frame ours(p.output_size), reference(p.output_size);
            ASSERT_TRUE(make(c.content, p, engine).convert(picture.view(), ours.view()));
            ASSERT_TRUE(make(c.content, p, ConverterEngine::Swscale)
                            .convert(picture.view(), reference.view()));
            const PixelSize out = p.output_size;
            const double luma = psnr(ours.view().y, ours.stride(), reference.view().y,
                                     reference.stride(), out.width, out.height);
            const double chroma = psnr(ours.view().uv, ours.stride(), reference.view().uv,
                                       reference.stride(), out.width, out.height / 2);
            std::printf("%-8s %-28s luma %5.1f dB, chroma %5.1f dB\n", engine_name(engine),
                        c.name.c_str(), luma, chroma);
            EXPECT_GE(luma, c.min_luma_db);
            EXPECT_GE(chroma, kMinChromaDb);
        }
    }
}

}  // namespace
}  // namespace lumivane
