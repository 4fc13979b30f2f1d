// The picture thread end to end on a real X server with the real x264 encoder: the encoded stream
// is decoded again and compared with the pattern the test window draws.
#include "client/host/picture_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "client/annexb/annexb.h"
#include "client/capture/converter.h"
#include "client/capture/linux/test_support/x11_test.h"
#include "client/capture/linux/x11_capture.h"
#include "client/clock/clock.h"
#include "client/watch/h264_decoder.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace pe = picture_event;
namespace pc = picture_command;
using Clock = std::chrono::steady_clock;

// Luma PSNR of a decoded picture against the pattern converted by our own converter, so only the
// codec's loss counts. A picture of another pattern step, or shifted by a pixel, scores below 15 dB
// (checked below); x264 at 2.5 Mbit/s on a small still window reaches 40 dB and more, so 32 dB
// leaves room for encoder tuning while catching any geometry or colour fault.
constexpr double MIN_PSNR_DB = 32.0;
// A 640 × 360 window of the pattern shown last as a keyframe re-encoded at the rate buffer's limit:
// one of x264's slices may run short of bits (one band of rows at 20+ levels off, 25-27 dB over
// the frame; how often depends on the exact input, e.g. the converter's chroma filter). Still far
// above a wrong picture's 15 dB.
constexpr double MIN_RATE_LIMITED_PSNR_DB = 24.0;

// `content` is the window's size and `frame` the encoder's; the whole frame is compared, so the
// picture must sit where placement() puts it with black around it.
double luma_psnr(const DecodedPicture& picture, PixelSize content, uint32_t step,
                 std::optional<PixelSize> encoder_size = std::nullopt) {
    const PixelSize frame = encoder_size.value_or(content);
    if (picture.crop.width() != int32_t(frame.width) ||
        picture.crop.height() != int32_t(frame.height)) {
        ADD_FAILURE() << "a picture of " << picture.crop.width() << " × " << picture.crop.height()
                      << " where " << frame.width << " × " << frame.height << " was expected";
        return 0;
    }
    std::vector<uint8_t> bgra(size_t{content.width} * content.height * 4);
    for (uint32_t y = 0; y < content.height; ++y) {
        for (uint32_t x = 0; x < content.width; ++x) {
            test::TestDesktop::pattern_pixel(x, y, step,
                                             &bgra[(size_t{y} * content.width + x) * 4]);
        }
    }
    const Placement place = placement(content, content, frame, 720);
    auto converter = Converter::create(converter_key(content, place));
    EXPECT_TRUE(converter);
    Nv12Frame expected(frame);
    EXPECT_TRUE(
        converter->convert({bgra.data(), int(content.width * 4), content}, expected.view()));
    double error = 0;
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* row = picture.planes[0].data +
                             size_t(picture.crop.top + y) * picture.planes[0].stride +
                             picture.crop.left;
        const uint8_t* want = expected.view().y + size_t{y} * expected.stride();
        for (uint32_t x = 0; x < frame.width; ++x) {
            const double d = double(row[x]) - double(want[x]);
            error += d * d;
        }
    }
    const double mse = error / (double(frame.width) * frame.height);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class PictureThreadTest : public test::X11Test {
  protected:
    Result<std::pair<PictureThread, PictureReady>> start(
        uint64_t window, uint32_t frame_rate = 30,
        std::optional<std::string> statistics_folder = std::nullopt) {
        PictureThreadArgs args;
        args.source = {SourceKind::Window, window};
        args.settings = {720, frame_rate, 2'500'000, true};
        args.stream_origin = now_100ns();
        args.statistics_folder = std::move(statistics_folder);
        args.events = [sender = events_.sender()](PictureEvent e) { sender.send(std::move(e)); };
        args.capturer = std::make_shared<X11ScreenCapturer>(display());
        args.start_encoder = start_encoder;
        return PictureThread::start(std::move(args));
    }

    std::optional<PictureEvent> next(std::chrono::milliseconds timeout = 3s) {
        return events_.receive_until(Clock::now() + timeout);
    }

    // Decodes every frame up to the first event that is not a frame (returned) or the time-out.
    std::optional<PictureEvent> decode_until_other(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (auto event = events_.receive_until(deadline)) {
            auto* frame = std::get_if<pe::EncodedFrame>(&*event);
            if (!frame) {
                return event;
            }
            decode(*frame);
        }
        return std::nullopt;
    }

    void decode(const pe::EncodedFrame& frame) {
        if (frame.keyframe) {
            ++keyframes_;
            EXPECT_TRUE(has_parameter_sets(frame.data)) << "a keyframe without SPS and PPS";
        }
        ASSERT_TRUE(decoder_);
        auto picture = decoder_->decode(frame.data, frame.timestamp, frame.keyframe);
        ASSERT_TRUE(picture) << picture.error();
        if (*picture) {
            last_picture_ = std::move(**picture);
        }
    }

    void open_decoder(PixelSize size) {
        auto decoder = open_h264_decoder(uint16_t(size.width), uint16_t(size.height), 30);
        ASSERT_TRUE(decoder) << decoder.error();
        decoder_ = std::move(*decoder);
    }

    Channel<PictureEvent> events_;
    std::unique_ptr<H264Decoder> decoder_;
    std::optional<DecodedPicture> last_picture_;
    int keyframes_ = 0;
};

using test::window_at;

TEST_F(PictureThreadTest, StreamsTheWindowAndAnswersKeyframeRequestsOnAStillScreen) {
    const uint32_t window = desktop().open_window(window_at(40, 40, 320, 200));
    const std::filesystem::path stats =
        std::filesystem::temp_directory_path() / ("picture-stats-" + std::to_string(getpid()));
    std::filesystem::remove_all(stats);
    std::filesystem::create_directories(stats);
    auto started = start(window, 30, stats.string());
    ASSERT_TRUE(started) << started.error();
    auto& [thread, ready] = *started;
    EXPECT_EQ(ready.width, 320);
    EXPECT_EQ(ready.height, 200);
    EXPECT_EQ(ready.frame_rate, 30);
    open_decoder({320, 200});

    // A second of animation, then a still picture.
    for (uint32_t step = 1; step <= 20; ++step) {
        desktop().draw_pattern(window, step);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(decode_until_other(1500ms)) << "only frames were expected";
    ASSERT_TRUE(last_picture_);
    EXPECT_EQ(last_picture_->crop.width(), 320);
    EXPECT_EQ(last_picture_->crop.height(), 200);
    const double psnr = luma_psnr(*last_picture_, {320, 200}, 20);
    EXPECT_GT(psnr, MIN_PSNR_DB);
    EXPECT_LT(luma_psnr(*last_picture_, {320, 200}, 19), 15.0) << "the threshold tells steps apart";
    EXPECT_EQ(keyframes_, 1) << "only the first picture is a keyframe";
    RecordProperty("psnr_db", std::to_string(psnr));

    // Nothing changes on screen; a request still yields a keyframe, re-encoded from the last
    // picture, within a second.
    const auto asked = Clock::now();
    thread.send(pc::RequestKeyframe{});
    bool keyframe = false;
    while (!keyframe && Clock::now() - asked < 1s) {
        auto event = next(1s);
        ASSERT_TRUE(event) << "no frame after a keyframe request";
        auto* frame = std::get_if<pe::EncodedFrame>(&*event);
        ASSERT_TRUE(frame);
        decode(*frame);
        keyframe = frame->keyframe;
    }
    EXPECT_TRUE(keyframe);
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_GT(luma_psnr(*last_picture_, {320, 200}, 20), MIN_PSNR_DB);

    // The statistics file: a row per second, counting what happened above.
    thread.stop();
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(stats), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("host-", 0), 0u);
    std::ifstream file(files[0]);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line.rfind("second,captured,", 0), 0u);
    uint64_t captured = 0, keyframe_requests = 0, rows = 0;
    while (std::getline(file, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');)
            cells.push_back(cell);
        ASSERT_GE(cells.size(), 12u) << line;
        EXPECT_EQ(cells[0], std::to_string(rows++));
        captured += std::stoull(cells[1]);
        keyframe_requests += std::stoull(cells[cells.size() - 2]);
        EXPECT_EQ(cells.back(), "2500") << "the bitrate carries over between seconds";
    }
    EXPECT_GE(rows, 3u);
    EXPECT_GE(captured, 15u);
    EXPECT_EQ(keyframe_requests, 1u);
    std::filesystem::remove_all(stats);
}

TEST_F(PictureThreadTest, RebuildsTheEncoderOnceASettledResizeNeedsIt) {
    const uint32_t window = desktop().open_window(window_at(0, 0, 320, 200));
    auto started = start(window, 60);
    ASSERT_TRUE(started) << started.error();
    open_decoder({320, 200});
    EXPECT_FALSE(decode_until_other(300ms));

    // Three quick resizes: while they settle the pictures stay at 320 × 200, letterboxed.
    const auto resized = Clock::now();
    for (uint16_t width : {400, 480, 481}) {
        desktop().resize(window, width, 301);
        desktop().draw_pattern(window, width);
        std::this_thread::sleep_for(60ms);
    }
    auto event = decode_until_other(3s);
    ASSERT_TRUE(event);
    EXPECT_GE(Clock::now() - resized, 300ms);
    ASSERT_TRUE(std::holds_alternative<pe::FormatChanged>(*event)) << event->index();
    const auto format = std::get<pe::FormatChanged>(*event);
    EXPECT_EQ(format.width, 480);  // rounded down to even
    EXPECT_EQ(format.height, 300);
    EXPECT_EQ(format.frame_rate, 60);
    ASSERT_TRUE(last_picture_);
    EXPECT_EQ(last_picture_->crop.width(), 320) << "frames before the format change keep the size";

    // The new encoder starts with a keyframe of the new size; no second rebuild follows.
    open_decoder({480, 300});
    auto first = next();
    ASSERT_TRUE(first && std::holds_alternative<pe::EncodedFrame>(*first));
    EXPECT_TRUE(std::get<pe::EncodedFrame>(*first).keyframe);
    decode(std::get<pe::EncodedFrame>(*first));
    desktop().draw_pattern(window, 7);
    EXPECT_FALSE(decode_until_other(1500ms)) << "the encoder was rebuilt twice";
    ASSERT_TRUE(last_picture_);
    EXPECT_EQ(last_picture_->crop.width(), 480);
    EXPECT_EQ(last_picture_->crop.height(), 300);
}

TEST_F(PictureThreadTest, PlacesATinyOddWindowAndLetterboxesItWhileAResizeSettles) {
    // 91 × 51 is below the smallest encoded size: the picture keeps its size, centred in black.
    const PixelSize tiny{91, 51};
    const uint32_t window = desktop().open_window(window_at(0, 0, 91, 51));
    auto started = start(window);
    ASSERT_TRUE(started) << started.error();
    const PixelSize first{started->second.width, started->second.height};
    EXPECT_EQ(first, encoded_size(tiny, 720));
    open_decoder(first);
    desktop().draw_pattern(window, 4);
    EXPECT_FALSE(decode_until_other(1s));
    ASSERT_TRUE(last_picture_);
    const double tiny_psnr = luma_psnr(*last_picture_, tiny, 4, first);
    EXPECT_GT(tiny_psnr, MIN_PSNR_DB);
    RecordProperty("tiny_psnr_db", std::to_string(tiny_psnr));

    // Wider than the frame until the encoder is rebuilt: scaled into it, black above and below.
    const PixelSize wide{301, 67};
    desktop().resize(window, 301, 67);
    desktop().draw_pattern(window, 6);
    auto event = decode_until_other(3s);
    ASSERT_TRUE(event && std::holds_alternative<pe::FormatChanged>(*event));
    ASSERT_TRUE(last_picture_);
    const double letterbox_psnr = luma_psnr(*last_picture_, wide, 6, first);
    EXPECT_GT(letterbox_psnr, MIN_PSNR_DB);
    EXPECT_LT(luma_psnr(*last_picture_, wide, 5, first), MIN_PSNR_DB)
        << "the black bands alone do not pass";
    RecordProperty("letterbox_psnr_db", std::to_string(letterbox_psnr));

    // The new encoder's size is the odd window's encoded size, and the picture sits as placed.
    const auto format = std::get<pe::FormatChanged>(*event);
    const PixelSize rebuilt{format.width, format.height};
    EXPECT_EQ(rebuilt, encoded_size(wide, 720));
    open_decoder(rebuilt);
    desktop().draw_pattern(window, 8);
    EXPECT_FALSE(decode_until_other(1s));
    ASSERT_TRUE(last_picture_);
    EXPECT_GT(luma_psnr(*last_picture_, wide, 8, rebuilt), MIN_PSNR_DB);
}

TEST_F(PictureThreadTest, ReportsAClosedSourceAndSwitchesToAnother) {
    const uint32_t first = desktop().open_window(window_at(0, 0, 320, 200));
    const uint32_t second = desktop().open_window(window_at(400, 0, 640, 360));
    const uint32_t doomed = desktop().open_window(window_at(0, 400, 200, 100));
    desktop().destroy(doomed);
    auto started = start(first);
    ASSERT_TRUE(started) << started.error();
    auto& thread = started->first;
    open_decoder({320, 200});
    EXPECT_FALSE(decode_until_other(300ms));

    thread.send(pc::SwitchSource{{SourceKind::Window, doomed}});
    auto failed = decode_until_other(3s);
    ASSERT_TRUE(failed && std::holds_alternative<pe::SwitchFailed>(*failed));
    EXPECT_FALSE(std::get<pe::SwitchFailed>(*failed).text.empty());

    desktop().destroy(first);
    auto lost = decode_until_other(5s);
    ASSERT_TRUE(lost && std::holds_alternative<pe::SourceLost>(*lost)) << lost->index();
    // A keyframe request without a capture is answered from the last picture: not an error.
    thread.send(pc::RequestKeyframe{});

    thread.send(pc::SwitchSource{{SourceKind::Window, second}});
    auto switched = decode_until_other(3s);
    ASSERT_TRUE(switched && std::holds_alternative<pe::SourceSwitched>(*switched));
    EXPECT_EQ(std::get<pe::SourceSwitched>(*switched).source.handle, second);
    auto format = decode_until_other(3s);
    ASSERT_TRUE(format && std::holds_alternative<pe::FormatChanged>(*format));
    EXPECT_EQ(std::get<pe::FormatChanged>(*format).width, 640);
    EXPECT_EQ(std::get<pe::FormatChanged>(*format).height, 360);

    open_decoder({640, 360});
    desktop().draw_pattern(second, 3);
    EXPECT_FALSE(decode_until_other(1s));
    ASSERT_TRUE(last_picture_);
    EXPECT_GT(luma_psnr(*last_picture_, {640, 360}, 3), MIN_RATE_LIMITED_PSNR_DB);
    EXPECT_LT(luma_psnr(*last_picture_, {640, 360}, 2), 15.0);
}

TEST_F(PictureThreadTest, SetBitrateChangesTheProducedBitrate) {
    const uint32_t window = desktop().open_window(window_at(0, 0, 640, 360));
    auto started = start(window);
    ASSERT_TRUE(started) << started.error();
    uint32_t step = 0;
    // Bytes produced while the picture changes at the frame rate, which x264 cannot compress
    // below the target.
    auto bytes_during = [&](std::chrono::milliseconds span) {
        size_t bytes = 0;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            desktop().draw_pattern(window, ++step);
            while (auto event = events_.try_receive()) {
                if (auto* frame = std::get_if<pe::EncodedFrame>(&*event)) {
                    bytes += frame->data.size();
                }
            }
            std::this_thread::sleep_for(30ms);
        }
        return bytes;
    };
    bytes_during(500ms);
    const size_t high = bytes_during(1500ms);
    started->first.send(pc::SetBitrate{500'000});
    bytes_during(500ms);
    const size_t low = bytes_during(1500ms);
    RecordProperty("kbps_at_2500", std::to_string(high * 8 / 1500));
    RecordProperty("kbps_at_500", std::to_string(low * 8 / 1500));
    EXPECT_LT(low * 3, high) << high << " bytes before, " << low << " after";
}

TEST_F(PictureThreadTest, AnswersAStartErrorForASourceThatIsGone) {
    const uint32_t window = desktop().open_window(window_at(0, 0, 100, 100));
    desktop().destroy(window);
    auto started = start(window);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().empty());
}

}  // namespace
}  // namespace lumivane
