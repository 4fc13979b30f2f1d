#include "client/recorder/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "client/audio_in/linux/test_support/tone.h"
#include "client/clock/clock.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// What the fake capture system saw and plays, shared with the recording thread.
struct Script {
    std::mutex mutex;
    std::vector<AudioSourceSpec> opened;
    std::vector<AudioSourceSpec> closed;
    std::optional<AudioSourceSpec> refuse;  // opening this spec fails
    std::map<uint32_t, double> tone_hz;     // by process id: a sine of amplitude 0.2
    bool fail_running = false;              // open sources report a read failure
};

class FakeSource final : public CaptureSource {
  public:
    FakeSource(std::shared_ptr<Script> script, AudioSourceSpec spec)
        : script_(std::move(script)), spec_(spec) {}
    ~FakeSource() override {
        std::lock_guard lock(script_->mutex);
        script_->closed.push_back(spec_);
    }
    bool failed() const override {
        std::lock_guard lock(script_->mutex);
        return script_->fail_running;
    }
    void mix_into(int64_t start, std::span<float> mix) override {
        double hz = 0;
        {
            std::lock_guard lock(script_->mutex);
            const auto tone = script_->tone_hz.find(spec_.process_id);
            if (tone == script_->tone_hz.end()) {
                return;
            }
            hz = tone->second;
        }
        for (size_t i = 0; i < mix.size() / 2; ++i) {
            const double t = static_cast<double>(start + static_cast<int64_t>(i)) / 48000;
            const float v = static_cast<float>(0.2 * std::sin(2 * M_PI * hz * t));
            mix[2 * i] += v;
            mix[2 * i + 1] += v;
        }
    }

  private:
    std::shared_ptr<Script> script_;
    AudioSourceSpec spec_;
};

class FakeSystem final : public CaptureSystem {
  public:
    explicit FakeSystem(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    Result<std::unique_ptr<CaptureSource>> open(const AudioSourceSpec& spec) override {
        std::lock_guard lock(script_->mutex);
        if (script_->refuse == spec) {
            return fail("Device or resource busy");
        }
        if (spec.kind == SILENT) {
            return std::unique_ptr<CaptureSource>();
        }
        script_->opened.push_back(spec);
        return std::unique_ptr<CaptureSource>(std::make_unique<FakeSource>(script_, spec));
    }
    void start_timeline(TimelineStart) override {}
    void wait(std::chrono::milliseconds bound) override { std::this_thread::sleep_for(bound); }

  private:
    std::shared_ptr<Script> script_;
};

// A recording thread over the fake system, collecting its packets.
class Running {
  public:
    Running(std::vector<AudioSourceSpec> sources, std::shared_ptr<Script> script,
            CaptureSystemFactory factory = {})
        : origin_(now_100ns() - 5'000'000) {  // the stream began half a second ago
        Channel<Status> answers;
        RecorderArguments args{
            answers.sender(),
            std::move(commands_),
            std::move(sources),
            [this](AudioPacket p) {
                std::lock_guard lock(mutex_);
                packets_.push_back(std::move(p));
            },
            origin_,
            true,
            7,
            factory ? factory : [script]() -> Result<std::unique_ptr<CaptureSystem>> {
                return std::unique_ptr<CaptureSystem>(std::make_unique<FakeSystem>(script));
            },
            [] { return std::vector<ProcessRecord>{}; },
            [](uint64_t window) { return std::optional<uint32_t>(window + 100); }};
        started_ = now_100ns();
        thread_ = std::thread(
            [this, args = std::move(args)]() mutable { result_ = run_recorder(std::move(args)); });
        answer_ = answers.receive().value_or(fail("no answer"));
    }
    ~Running() { stop(); }

    void send(RecorderCommand command) { sender_.send(std::move(command)); }
    void stop() {
        if (thread_.joinable()) {
            sender_.send({RecorderCommand::Stop{}});
            thread_.join();
        }
    }
    std::vector<AudioPacket> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }

    const Status& answer() const { return answer_; }
    const Status& result() const { return result_; }
    int64_t origin() const { return origin_; }
    int64_t started() const { return started_; }

  private:
    int64_t origin_;
    int64_t started_ = 0;
    Channel<RecorderCommand> commands_;
    Sender<RecorderCommand> sender_ = commands_.sender();
    std::mutex mutex_;
    std::vector<AudioPacket> packets_;
    Status answer_;
    Status result_;
    std::thread thread_;
};

std::vector<std::vector<uint8_t>> payloads(const std::vector<AudioPacket>& packets) {
    std::vector<std::vector<uint8_t>> out;
    for (const AudioPacket& p : packets) {
        out.push_back(p.opus);
    }
    return out;
}

TEST(Recorder, SilenceComesEveryTenMillisecondsWithExactTimestamps) {
    auto script = std::make_shared<Script>();
    Running running({{SILENT, 60}}, script);
    ASSERT_TRUE(running.answer());
    std::this_thread::sleep_for(500ms);
    running.stop();
    ASSERT_TRUE(running.result()) << running.result().error();
    const std::vector<AudioPacket> packets = running.packets();

    // 500 ms of timeline, less the 20 ms the mix trails and a round of slack.
    EXPECT_GE(packets.size(), 44u);
    EXPECT_LE(packets.size(), 50u);
    const auto started = std::chrono::nanoseconds((running.started() - running.origin()) * 100);
    EXPECT_GE(packets[0].timestamp, started);
    EXPECT_LT(packets[0].timestamp, started + 50ms);
    for (size_t k = 0; k < packets.size(); ++k) {
        EXPECT_EQ(packets[k].timestamp, packets[0].timestamp + k * 10ms) << k;
        EXPECT_GE(packets[k].opus.size(), 1u);
        EXPECT_LE(packets[k].opus.size(), 1000u);
    }
    auto decoded = test::decode_opus(payloads(packets));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), packets.size() * 960);
    EXPECT_TRUE(
        std::all_of(decoded->begin(), decoded->end(), [](float v) { return std::abs(v) < 1e-4; }));
}

TEST(Recorder, TwoSourcesMixAsTheirSum) {
    auto script = std::make_shared<Script>();
    script->tone_hz = {{60, 440.0}, {MICROPHONE, 1000.0}};
    Running running({{INCLUDE_TREE, 60}, {MICROPHONE, MICROPHONE}}, script);
    ASSERT_TRUE(running.answer());
    std::this_thread::sleep_for(400ms);
    running.stop();
    auto decoded = test::decode_opus(payloads(running.packets()));
    ASSERT_TRUE(decoded);
    ASSERT_GE(decoded->size(), 2u * 9600 + 2 * 960);
    const std::vector<float> left = test::left_channel(*decoded);
    const std::span<const float> tail(left.end() - 9600, left.end());  // skip the codec's start
    EXPECT_NEAR(test::tone_level(tail, 440), 0.2, 0.02);
    EXPECT_NEAR(test::tone_level(tail, 1000), 0.2, 0.02);
    EXPECT_LT(test::tone_level(tail, 700), 0.01);
}

TEST(Recorder, AStartFailureIsTheAnswerAndClosesWhatWasOpen) {
    auto script = std::make_shared<Script>();
    script->refuse = AudioSourceSpec{MICROPHONE, MICROPHONE};
    Running running({{INCLUDE_TREE, 60}, {MICROPHONE, MICROPHONE}}, script);
    ASSERT_FALSE(running.answer());
    EXPECT_EQ(running.answer().error(), "Device or resource busy");
    running.stop();
    EXPECT_EQ(script->closed, (std::vector<AudioSourceSpec>{{INCLUDE_TREE, 60}}));
    EXPECT_TRUE(running.packets().empty());

    Running broken({{SILENT, 1}}, script, [] {
        return Result<std::unique_ptr<CaptureSystem>>(fail("Connection refused"));
    });
    ASSERT_FALSE(broken.answer());
    EXPECT_EQ(broken.answer().error(), "Connection refused");
}

TEST(Recorder, WindowChangesRetargetTheApplicationSource) {
    auto script = std::make_shared<Script>();
    // The fake window owner is the window's number plus 100.
    Running running({{INCLUDE_TREE, 160}, {MICROPHONE, MICROPHONE}}, script);
    ASSERT_TRUE(running.answer());
    running.send({RecorderCommand::WindowChanged{60}});  // the same process: nothing changes
    running.send({RecorderCommand::WindowChanged{70}});  // another one
    std::this_thread::sleep_for(100ms);
    running.stop();
    const std::vector<AudioSourceSpec> expected_open = {
        {INCLUDE_TREE, 160}, {MICROPHONE, MICROPHONE}, {INCLUDE_TREE, 170}};
    EXPECT_EQ(script->opened, expected_open);
    ASSERT_FALSE(script->closed.empty());
    EXPECT_EQ(script->closed[0], (AudioSourceSpec{INCLUDE_TREE, 160}));
}

TEST(Recorder, AFailedSourceIsReopenedAboutASecondLaterAndPacketsKeepComing) {
    auto script = std::make_shared<Script>();
    Running running({{INCLUDE_TREE, 60}}, script);
    ASSERT_TRUE(running.answer());
    {
        std::lock_guard lock(script->mutex);
        script->fail_running = true;
    }
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->closed.size(), 1u);
        EXPECT_EQ(script->opened.size(), 1u);  // not yet: one second between attempts
        script->fail_running = false;
    }
    std::this_thread::sleep_for(1100ms);
    running.stop();
    EXPECT_EQ(script->opened.size(), 2u);
    const std::vector<AudioPacket> packets = running.packets();
    EXPECT_GE(packets.size(), 110u);
    for (size_t k = 1; k < packets.size(); ++k) {
        ASSERT_EQ(packets[k].timestamp - packets[k - 1].timestamp, 10ms);
    }
}

TEST(Recorder, AClosedCommandChannelEndsTheThread) {
    Channel<Status> answers;
    Channel<RecorderCommand> commands;
    auto script = std::make_shared<Script>();
    RecorderArguments args{
        answers.sender(),
        std::move(commands),
        {{SILENT, 1}},
        {},
        now_100ns(),
        false,
        7,
        [script]() -> Result<std::unique_ptr<CaptureSystem>> {
            return std::unique_ptr<CaptureSystem>(std::make_unique<FakeSystem>(script));
        },
        [] { return std::vector<ProcessRecord>{}; },
        {}};
    // No sender of the command channel is left: the thread must end on its own.
    std::thread thread(
        [args = std::move(args)]() mutable { EXPECT_TRUE(run_recorder(std::move(args))); });
    EXPECT_TRUE(answers.receive().value_or(fail("no answer")));
    thread.join();
}

}  // namespace
}  // namespace lumivane
