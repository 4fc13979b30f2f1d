#include "client/watch/video_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "client/encode/test_support/encoder_harness.h"
#include "client/encode/test_support/nv12_pattern.h"
#include "client/watch/playout.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the fake presenter saw; pictures are measured against the drawn screen pattern while they
// are being presented, since the thread may release them afterwards.
struct PresenterLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, uint32_t>> resizes;
    std::vector<double> psnr_by_index;  // of the last presented picture, against each drawn index
    int presents = 0;
    Clock::time_point last_present{};
    std::optional<std::string> present_error;
    std::vector<std::string> overlay;  // the lines last handed over
    int overlay_updates = 0;

    template <class Done>
    bool wait(Done done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
};

class FakePresenter final : public Presenter {
  public:
    FakePresenter(std::shared_ptr<PresenterLog> log, int drawn)
        : log_(std::move(log)), drawn_(drawn) {}
    Status resize(uint32_t width, uint32_t height) override {
        std::lock_guard lock(log_->mutex);
        log_->resizes.emplace_back(width, height);
        log_->changed.notify_all();
        return {};
    }
    Status present(const DecodedPicture& picture) override {
        const Clock::time_point now = Clock::now();
        std::vector<double> psnr;
        for (int i = 0; i < drawn_; ++i) {
            test::Nv12Image expected(picture.crop.width(), picture.crop.height());
            test::draw_screen(expected.view(), i);
            psnr.push_back(test::psnr(expected.view(), picture));
        }
        std::lock_guard lock(log_->mutex);
        if (log_->present_error) {
            return fail(*log_->present_error);
        }
        ++log_->presents;
        log_->psnr_by_index = std::move(psnr);
        log_->last_present = now;
        log_->changed.notify_all();
        return {};
    }

    Status set_overlay(const std::vector<std::string>& lines) override {
        std::lock_guard lock(log_->mutex);
        log_->overlay = lines;
        ++log_->overlay_updates;
        log_->changed.notify_all();
        return {};
    }

  private:
    std::shared_ptr<PresenterLog> log_;
    int drawn_;
};

// `count` pictures of the screen pattern from the real software encoder.
std::vector<VideoMessage::Frame> encode_frames(int count) {
    test::EncoderHarness harness(encoder_config(320, 240, 30, 4'000'000));
    std::vector<VideoMessage::Frame> frames;
    for (int i = 0; i < count && harness.ok(); ++i) {
        for (auto& unit : harness.encode([&](const Nv12View& v) { test::draw_screen(v, i); },
                                         i * test::frame_ticks(30))) {
            frames.push_back({std::move(unit.data),
                              std::chrono::nanoseconds(unit.sample_time * 100), unit.keyframe,
                              Clock::now()});
        }
    }
    EXPECT_EQ(static_cast<int>(frames.size()), count);
    return frames;
}

// The summed columns of a viewer statistics file.
struct StatisticsTotals {
    uint64_t received = 0, keyframes = 0, decoded = 0, shown = 0, kbps_in = 0;
};

class VideoThreadTest : public ::testing::Test {
  public:
    static constexpr int DRAWN = 6;

    void SetUp() override {
        char folder[] = "/tmp/video_thread_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        static const std::vector<VideoMessage::Frame> encoded = encode_frames(DRAWN);
        frames_ = encoded;
        // Fresh for each run of SetUp: the failure tables run it once per case.
        log_ = std::make_shared<PresenterLog>();
        failures_.clear();
        clock_ = std::make_shared<AudioClock>();
        Channel<VideoMessage> channel;
        sender_ = channel.sender();
        arguments_ = VideoThreadArguments{};
        arguments_.receiver = std::move(channel);
        arguments_.report_failure = [this](std::string text) {
            std::lock_guard lock(log_->mutex);
            failures_.push_back(std::move(text));
        };
        arguments_.clock = clock_;
        arguments_.open_presenter = [this](uint32_t width,
                                           uint32_t height) -> Result<std::unique_ptr<Presenter>> {
            std::lock_guard lock(log_->mutex);
            log_->resizes.emplace_back(width, height);  // the opening size comes first
            return std::unique_ptr<Presenter>(std::make_unique<FakePresenter>(log_, DRAWN));
        };
        arguments_.client_width = 640;
        arguments_.client_height = 480;
        arguments_.video_width = 320;
        arguments_.video_height = 240;
        arguments_.frame_rate = 30;
        arguments_.statistics_folder = folder_;
    }

    void TearDown() override { std::filesystem::remove_all(folder_); }

    void send(VideoMessage message) { ASSERT_TRUE(sender_.send(std::move(message))); }
    void send_frames(int first, int end) {
        for (int i = first; i < end; ++i) {
            frames_[i].arrival = Clock::now();
            send({frames_[i]});
        }
    }

    void start() { thread_ = start_video_thread(std::move(arguments_)); }
    void stop_and_join() {
        if (sender_) {
            sender_.send({VideoMessage::Stop{}});
        }
        sender_ = {};
        thread_.join();
    }

    StatisticsTotals statistics() {
        StatisticsTotals totals;
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            ++files;
            std::ifstream file(entry.path());
            std::string line;
            std::getline(file, line);  // header
            while (std::getline(file, line)) {
                std::vector<std::string> cells;
                std::stringstream row(line);
                for (std::string cell; std::getline(row, cell, ',');) {
                    cells.push_back(cell);
                }
                cells.resize(10);
                auto number = [&](int i) { return cells[i].empty() ? 0 : std::stoull(cells[i]); };
                totals.received += number(1);
                totals.kbps_in += number(4);
                totals.keyframes += number(5);
                totals.decoded += number(8);
                totals.shown += number(9);
            }
        }
        EXPECT_EQ(files, 1);
        return totals;
    }

    std::string folder_;
    std::vector<VideoMessage::Frame> frames_;
    std::shared_ptr<PresenterLog> log_;
    std::vector<std::string> failures_;
    std::shared_ptr<AudioClock> clock_;
    Sender<VideoMessage> sender_;
    VideoThreadArguments arguments_;
    std::jthread thread_;
};

// Without sound every frame is due on arrival. The first picture is shown as soon as it is
// decoded (a Viewer who joins gets a keyframe and the frames after it at once); then frames that
// arrived together are all decoded in one pass and only the newest picture is presented.
TEST_F(VideoThreadTest,
       ShowsTheFirstPictureAtOnceThenDecodesEveryWaitingFrameAndPresentsOnlyTheNewest) {
    send_frames(0, DRAWN);
    start();
    ASSERT_TRUE(log_->wait([&] { return log_->presents == 1; }));
    {
        std::lock_guard lock(log_->mutex);
        ASSERT_EQ(log_->psnr_by_index.size(), size_t{DRAWN});
        EXPECT_GT(log_->psnr_by_index.front(), 30.0) << "the first picture was presented first";
    }
    ASSERT_TRUE(log_->wait([&] { return log_->presents == 2; }));
    send_frames(DRAWN, DRAWN);  // nothing; the thread now waits without limit
    stop_and_join();

    EXPECT_EQ(log_->presents, 2);
    ASSERT_EQ(log_->psnr_by_index.size(), size_t{DRAWN});
    EXPECT_GT(log_->psnr_by_index.back(), 30.0) << "the last picture was presented";
    EXPECT_LT(log_->psnr_by_index[DRAWN - 2], 25.0);
    EXPECT_TRUE(failures_.empty());
    const StatisticsTotals totals = statistics();
    EXPECT_EQ(totals.received, uint64_t{DRAWN});
    EXPECT_EQ(totals.keyframes, 1u);
    EXPECT_EQ(totals.decoded, uint64_t{DRAWN});
    EXPECT_EQ(totals.shown, 2u);
    EXPECT_GT(totals.kbps_in, 0u);
}

// A Resize redraws the current picture, also with a zero or unchanged size; before the first
// picture there is nothing to redraw.
TEST_F(VideoThreadTest, ResizePresentsTheCurrentPictureAgain) {
    send({VideoMessage::Resize{800, 600}});
    send_frames(0, 1);
    start();
    ASSERT_TRUE(log_->wait([&] { return log_->presents == 1; }));
    for (auto [width, height] :
         {std::pair{0u, 0u}, std::pair{800u, 600u}, std::pair{1024u, 768u}}) {
        const int expected = log_->presents + 1;
        send({VideoMessage::Resize{width, height}});
        ASSERT_TRUE(log_->wait([&] { return log_->presents == expected; })) << width;
    }
    stop_and_join();
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {640, 480}, {800, 600}, {0, 0}, {800, 600}, {1024, 768}};
    EXPECT_EQ(log_->resizes, expected);
    EXPECT_EQ(log_->presents, 4);
    EXPECT_EQ(statistics().shown, 1u) << "redraws are not new pictures";
}

// With the sound playing, a frame waits until its timestamp comes up on the sound's clock; the
// thread wakes up for it without any further message. (The frame "arrives" late enough that the
// 250 ms cap cannot be what releases it.)
TEST_F(VideoThreadTest, WaitsForTheSoundsClockAndWakesUpByItself) {
    const Clock::time_point sent = Clock::now();
    clock_->publish({frames_[0].timestamp, sent + 150ms});
    frames_[0].arrival = sent + 5s;
    send({frames_[0]});
    start();
    ASSERT_TRUE(log_->wait([&] { return log_->presents == 1; }));
    stop_and_join();
    const auto waited = log_->last_present - sent;
    // Pictures go half a capture interval before their sound (playout.h).
    EXPECT_GE(waited, 150ms - half_capture_interval(30));
    EXPECT_LT(waited, 2s);
}

// Frames still pending when the thread ends are dropped undecoded, without a message.
TEST_F(VideoThreadTest, EndsQuietlyOnStopOrAClosedChannelDroppingPendingFrames) {
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "Stop" : "closed channel");
        TearDown();
        SetUp();
        // The frames would wait for the sound far longer than the test.
        clock_->publish({frames_[0].timestamp, Clock::now() + 10s});
        send_frames(0, 3);
        if (stop) {
            send({VideoMessage::Stop{}});
        }
        sender_ = {};
        start();
        thread_.join();
        EXPECT_EQ(log_->presents, 0);
        EXPECT_TRUE(failures_.empty());
        const StatisticsTotals totals = statistics();
        EXPECT_EQ(totals.received, 3u);
        EXPECT_EQ(totals.decoded, 0u);
    }
}

// Every failure reports one text and ends the thread while the channel is still open.
TEST_F(VideoThreadTest, EachFailureReportsOneTextAndEndsTheThread) {
    struct Case {
        const char* name;
        std::function<void(VideoThreadTest&)> arrange;
        const char* expected;
    };
    const Case cases[] = {
        {"decoder cannot open",
         [](VideoThreadTest& t) {
             t.arguments_.open_decoder = [](uint16_t, uint16_t,
                                            uint16_t) -> Result<std::unique_ptr<H264Decoder>> {
                 return fail("the H.264 decoder cannot decode on the GPU");
             };
         },
         "Cannot show the picture: the H.264 decoder cannot decode on the GPU"},
        {"presenter cannot open",
         [](VideoThreadTest& t) {
             t.arguments_.open_presenter = [](uint32_t,
                                              uint32_t) -> Result<std::unique_ptr<Presenter>> {
                 return fail("the OpenGL context cannot be created");
             };
         },
         "Cannot show the picture: the OpenGL context cannot be created"},
        {"decoding fails",
         [](VideoThreadTest& t) {
             t.frames_[0].access_unit.assign(4000, 0xA5);
             t.send_frames(0, 2);
         },
         "Cannot show the picture: Invalid data found when processing input"},
        {"presenting fails",
         [](VideoThreadTest& t) {
             t.log_->present_error = "OpenGL error 0x0505";
             t.send_frames(0, 2);
         },
         "Cannot show the picture: OpenGL error 0x0505"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        start();
        thread_.join();  // the sender is still held: the thread ended by itself
        EXPECT_EQ(failures_, std::vector<std::string>{c.expected});
        EXPECT_EQ(log_->presents, 0);
    }
}

}  // namespace
}  // namespace lumivane
