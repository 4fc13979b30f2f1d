// The Windows Viewer's picture path as a whole: the video thread with Media Foundation's decoder
// and the Direct3D 11 presenter on one GPU device, in a real window, fed a stream's frames as the
// session task would. Under Wine the decoder works in system memory and the presenter with a
// pixel shader; on a PC with a GPU the same test runs the Direct3D 11 decoding and the video
// processor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/gpu/win32/gpu_device.h"
#include "client/watch/video_thread.h"
#include "client/watch/win32/d3d11_presenter.h"
#include "client/watch/win32/mf_decoder.h"
#include "client/watch/win32/test_support/h264_stream.h"
#include "client/watch/win32/test_support/read_back.h"
#include "client/watch/win32/test_support/test_window.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// What came out: pictures decoded, how many were shown, and the last one's middle column, top to
// bottom.
struct Shown {
    std::mutex mutex;
    int decoded = 0;
    int presents = 0;
    std::vector<uint8_t> column;  // green channel of each row
};

// Counts the pictures the real decoder gives.
class CountingDecoder final : public H264Decoder {
  public:
    CountingDecoder(std::unique_ptr<H264Decoder> inner, std::shared_ptr<Shown> shown)
        : inner_(std::move(inner)), shown_(std::move(shown)) {}
    Result<std::optional<DecodedPicture>> decode(std::span<const uint8_t> access_unit,
                                                 std::chrono::nanoseconds timestamp,
                                                 bool keyframe) override {
        auto picture = inner_->decode(access_unit, timestamp, keyframe);
        if (picture && *picture) {
            std::lock_guard lock(shown_->mutex);
            ++shown_->decoded;
        }
        return picture;
    }
    bool hardware() const override { return inner_->hardware(); }

  private:
    std::unique_ptr<H264Decoder> inner_;
    std::shared_ptr<Shown> shown_;
};

// The window's thread handles its messages meanwhile, as the app's interface thread does: the
// swap chain's presents need that.
void pump_messages_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        std::this_thread::sleep_for(5ms);
    }
}

TEST(WindowsVideoThread, DecodesEveryFrameAndPresentsTheNewestLetterboxed) {
    const HWND window = test::create_test_window(640, 480);
    ASSERT_NE(window, nullptr);
    auto gpu = create_gpu_device();
    ASSERT_TRUE(gpu) << gpu.error();
    const auto units = test::access_units(test::read_stream_file("pattern-1280x720.h264"));
    ASSERT_EQ(units.size(), std::size_t(test::STREAM_FRAMES));

    auto shown = std::make_shared<Shown>();
    std::optional<std::string> failure;
    Channel<VideoMessage> channel;
    Sender<VideoMessage> sender = channel.sender();
    VideoThreadArguments arguments;
    arguments.receiver = std::move(channel);
    arguments.report_failure = [&](std::string text) { failure = std::move(text); };
    arguments.clock = std::make_shared<AudioClock>();  // no sound: pictures show as they arrive
    arguments.client_width = 640;
    arguments.client_height = 480;
    arguments.video_width = 1280;
    arguments.video_height = 720;
    arguments.frame_rate = 30;
    arguments.statistics_folder = std::nullopt;
    arguments.open_decoder = [&](uint16_t width, uint16_t height, uint16_t rate) {
        auto decoder = open_mf_h264_decoder(gpu->device.Get(), width, height, rate);
        if (!decoder) {
            return decoder;
        }
        return Result<std::unique_ptr<H264Decoder>>(
            std::make_unique<CountingDecoder>(std::move(*decoder), shown));
    };
    arguments.open_presenter = [&](uint32_t width, uint32_t height) {
        D3d11PresenterOptions options;
        options.frame_rate = 30;
        options.before_present = [&, shown](ID3D11Texture2D& back_buffer) {
            const test::Shown image =
                test::read_back(*gpu->device.Get(), *gpu->context.Get(), back_buffer);
            std::vector<uint8_t> column;
            for (int y = 0; y < int(image.height); ++y) {
                column.push_back(uint8_t(image.at(int(image.width) / 2, y).g));
            }
            std::lock_guard lock(shown->mutex);
            ++shown->presents;
            shown->column = std::move(column);
        };
        return open_d3d11_presenter(*gpu, window, width, height, std::move(options));
    };
    std::jthread thread = start_video_thread(std::move(arguments));

    for (int i = 0; i < test::STREAM_FRAMES; ++i) {
        sender.send(
            VideoMessage{VideoMessage::Frame{units[i].bytes, test::stream_timestamp(i),
                                             units[i].keyframe, std::chrono::steady_clock::now()}});
        pump_messages_for(33ms);
    }
    // Every picture is decoded (Wine's decoder holds the last one back). Frames that fall due
    // together are all decoded and only the newest shown: the first present under Wine, which
    // compiles the shaders, lets several pile up.
    const auto counts = [&] {
        std::lock_guard lock(shown->mutex);
        return std::pair(shown->decoded, shown->presents);
    };
    for (const auto give_up = std::chrono::steady_clock::now() + 10s;
         counts().first < test::STREAM_FRAMES - 1 && std::chrono::steady_clock::now() < give_up;) {
        pump_messages_for(50ms);
    }
    pump_messages_for(200ms);  // the last picture's present
    const auto [decoded, presents] = counts();
    EXPECT_GE(decoded, test::STREAM_FRAMES - 1);
    EXPECT_GE(presents, 2);
    std::printf("%d pictures decoded, %d shown\n", decoded, presents);
    sender.send(VideoMessage{VideoMessage::Stop{}});
    thread.join();
    DestroyWindow(window);
    EXPECT_FALSE(failure) << *failure;

    // 1280 × 720 in 640 × 480: the picture fills rows 60 to 419, black bands above and below.
    ASSERT_EQ(shown->column.size(), 480u);
    for (const int row : {0, 30, 58, 421, 450, 479}) {
        EXPECT_LT(shown->column[row], 8) << "row " << row << " is a band";
    }
    int lit = 0;
    for (int row = 62; row < 418; ++row) {
        lit += shown->column[row] > 24;
    }
    EXPECT_GT(lit, 200) << "the picture shows between the bands";
}

}  // namespace
}  // namespace lumivane
