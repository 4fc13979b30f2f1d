// The picture thread's rules that a real desktop and encoder cannot be made to break on demand:
// stale generations, frames without content, refused bitrate changes and an encoder that reports
// output it does not have. A scripted capturer and encoder stand in for the real ones.
#include <gtest/gtest.h>

#include <mutex>

#include "client/clock/clock.h"
#include "client/encode/encoder_events.h"
#include "client/host/picture_thread.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace pe = picture_event;
namespace pc = picture_command;
using Clock = std::chrono::steady_clock;

// The only content size the scripted capturer reports besides the zero-width frame of the first
// test, so an encoder is replaced only when a bitrate change is refused.
constexpr PixelSize SIZE{320, 240};

// What the scripted parts were asked to do, and how they misbehave.
struct Script {
    // Guards every field below: the scripted capturer and encoder lock it when the thread under
    // test calls them, and the fixture locks it to read or change the script.
    std::mutex mutex;
    // Replaced only by a successful open_capture, so a switch that fails leaves the previous
    // capture's callback in place for the test to drive.
    CaptureCallback capture;              // the current capture's
    // Kept after an encoder is replaced, so index 0 can still deliver late messages from the first
    // encoder.
    std::vector<EncoderEventSink> sinks;  // one per encoder started
    std::vector<EncoderConfig> encoders;
    std::vector<uint32_t> bitrates_set;
    // When set, set_bitrate fails and bitrates_set stays unchanged.
    bool refuse_bitrate = false;
    // When set, take_output returns nothing even though submit queued a unit and posted
    // HAS_OUTPUT.
    bool no_output = false;
};

class MemoryFrame final : public FrameMemory {
  public:
    // Four bytes per pixel, matching the width * 4 stride that frame() gives its view; 320 × 240
    // gives 307,200 bytes, and a zero width gives an empty buffer.
    explicit MemoryFrame(PixelSize size) : pixels(size_t{size.width} * size.height * 4, 0x80) {}
    std::vector<uint8_t> pixels;
};

// The returned message owns the pixel memory through the CapturedFrame, and both of its size
// fields are the content size.
CaptureFrame frame(uint64_t generation, PixelSize content) {
    auto memory = std::make_unique<MemoryFrame>(content);
    const BgraView view{memory->pixels.data(), int(content.width * 4), content};
    return {generation, CapturedFrame(view, std::move(memory)), now_100ns(), content, content};
}

class ScriptedCapturer final : public ScreenCapturer {
  public:
    explicit ScriptedCapturer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    // Handle 0 fails before anything is stored, so the current capture stays current; any other
    // handle succeeds with SIZE.
    Result<OpenedCapture> open_capture(SourceId source, uint32_t, uint64_t generation,
                                       CaptureCallback callback) override {
        if (source.handle == 0) {
            return fail("that window is gone");
        }
        // Called before open_capture returns, so each newly opened capture already has a picture
        // for the thread to encode: the keyframe SetUp expects and the switched capture's first
        // picture.
        callback(frame(generation, SIZE));
        std::lock_guard lock(script_->mutex);
        script_->capture = std::move(callback);
        return OpenedCapture{std::make_unique<Capture>(), SIZE};
    }

  private:
    std::shared_ptr<Script> script_;
};

class ScriptedSurface final : public EncoderSurface {
  public:
    explicit ScriptedSurface(PixelSize size) : frame_(size) {}
    Nv12View view() const override { return frame_.view(); }

  private:
    Nv12Frame frame_;
};

// Encodes each picture into a fake access unit at once; the first one is a keyframe.
class ScriptedEncoder final : public Encoder {
  public:
    // Posting WANTS_INPUT from the constructor lets the thread submit a first picture without
    // waiting for a submission; the event thread is given the generation the encoder was started
    // with.
    ScriptedEncoder(std::shared_ptr<Script> script, EncoderConfig config, uint64_t generation,
                    EncoderEventSink sink)
        : script_(std::move(script)), config_(config), events_(generation, std::move(sink)) {
        events_.post(EncoderEvent::Kind::WANTS_INPUT);
    }
    const std::string& name() const override { return name_; }
    const EncoderConfig& config() const override { return config_; }
    Result<std::unique_ptr<EncoderSurface>> allocate_surface() override {
        return std::unique_ptr<EncoderSurface>(
            std::make_unique<ScriptedSurface>(PixelSize{config_.width, config_.height}));
    }
    // The surface is dropped and a five-byte unit is queued: a start code and an IDR slice header
    // byte for keyframes, a non-IDR one otherwise. The first submission is a keyframe whatever the
    // flag says, and HAS_OUTPUT is posted before WANTS_INPUT.
    Status submit(std::unique_ptr<EncoderSurface>, int64_t sample_time, bool keyframe) override {
        const bool key = keyframe || first_;
        first_ = false;
        outputs_.push_back({{0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)}, sample_time, key});
        events_.post(EncoderEvent::Kind::HAS_OUTPUT);
        events_.post(EncoderEvent::Kind::WANTS_INPUT);
        return {};
    }
    Result<std::optional<EncodedUnit>> take_output() override {
        std::lock_guard lock(script_->mutex);
        // With no_output set, this takes precedence over any queued units, so the queue only
        // grows.
        if (script_->no_output || outputs_.empty()) {
            return std::optional<EncodedUnit>();
        }
        // Units leave in the order submit queued them.
        EncodedUnit unit = std::move(outputs_.front());
        outputs_.erase(outputs_.begin());
        return std::optional<EncodedUnit>(std::move(unit));
    }
    Status set_bitrate(uint32_t bitrate_bps) override {
        std::lock_guard lock(script_->mutex);
        if (script_->refuse_bitrate) {
            return fail("the encoder cannot change its bitrate");
        }
        script_->bitrates_set.push_back(bitrate_bps);
        return {};
    }
    std::vector<uint8_t> output_parameter_sets() override { return {}; }

  private:
    std::shared_ptr<Script> script_;
    EncoderConfig config_;
    std::string name_ = "scripted encoder";
    std::vector<EncodedUnit> outputs_;
    bool first_ = true;
    EncoderEventThread events_;
};

class PictureThreadRules : public ::testing::Test {
  protected:
    // The encoder factory records each config and a copy of each sink before building the encoder,
    // which lets tests inspect the configs and inject encoder messages. SetUp consumes the
    // keyframe made from open_capture's first frame, so every test starts with nothing waiting in
    // the channel.
    void SetUp() override {
        PictureThreadArgs args;
        args.source = {SourceKind::Window, 1};
        // At 30 frames per second the pacer's interval is a thirtieth of a second, which
        // fresh_frame's 40 ms sleep exceeds.
        args.settings = {720, 30, 2'500'000, true};
        args.stream_origin = now_100ns();
        args.events = [sender = events_.sender()](PictureEvent e) { sender.send(std::move(e)); };
        args.capturer = std::make_shared<ScriptedCapturer>(script_);
        args.start_encoder = [script = script_](
                                 const EncoderConfig& config, bool, uint64_t generation,
                                 EncoderEventSink sink) -> Result<std::unique_ptr<Encoder>> {
            {
                std::lock_guard lock(script->mutex);
                script->encoders.push_back(config);
                // Copied here because the sink is moved into the encoder just below.
                script->sinks.push_back(sink);
            }
            return std::unique_ptr<Encoder>(
                std::make_unique<ScriptedEncoder>(script, config, generation, std::move(sink)));
        };
        auto started = PictureThread::start(std::move(args));
        ASSERT_TRUE(started) << started.error();
        // The PictureReady half of the pair is not used by these tests.
        thread_.emplace(std::move(started->first));
        // The first picture, a keyframe.
        auto first = next();
        ASSERT_TRUE(first && std::holds_alternative<pe::EncodedFrame>(*first));
        EXPECT_TRUE(std::get<pe::EncodedFrame>(*first).keyframe);
    }

    // Returns nothing on time-out; tests pass 300 ms to assert that a message had no effect.
    std::optional<PictureEvent> next(std::chrono::milliseconds timeout = 2s) {
        return events_.receive_until(Clock::now() + timeout);
    }
    // The callback is copied under the lock and called outside it, so nothing the call sets off
    // can wait on the script's mutex while the test thread holds it.
    void capture(CaptureMessage message) {
        CaptureCallback callback;
        {
            std::lock_guard lock(script_->mutex);
            callback = script_->capture;
        }
        callback(std::move(message));
    }
    // Sinks are indexed in the order encoders were started; at() throws for an index no encoder
    // has had.
    void encoder_message(size_t encoder, EncoderMessage message) {
        EncoderEventSink sink;
        {
            std::lock_guard lock(script_->mutex);
            sink = script_->sinks.at(encoder);
        }
        sink(std::move(message));
    }
    // A frame of the current capture, spaced by the frame interval so the pacer takes it.
    void fresh_frame(uint64_t generation = 1) {
        // 40 ms is longer than the 33.3 ms interval, so the frame is not early even without the
        // quarter-interval tolerance.
        std::this_thread::sleep_for(40ms);
        capture(frame(generation, SIZE));
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    Channel<PictureEvent> events_;
    std::optional<PictureThread> thread_;
};

// None of the six messages may produce an event within 300 ms; a later frame of generation 1 then
// shows the thread still encodes.
TEST_F(PictureThreadRules, IgnoresStaleGenerationsAndFramesWithoutContent) {
    fresh_frame(7);               // a capture that is not the current one
    capture(frame(1, {0, 240}));  // a minimised window's frame
    capture(SourceClosed{7});
    capture(CaptureFailed{7, "an old capture failed"});
    encoder_message(0, EncoderFailed{99, "an old encoder failed"});
    encoder_message(0, EncoderEvent{99, EncoderEvent::Kind::HAS_OUTPUT});
    EXPECT_FALSE(next(300ms)) << "a stale or empty message had an effect";

    fresh_frame();
    auto encoded = next();
    ASSERT_TRUE(encoded && std::holds_alternative<pe::EncodedFrame>(*encoded));

    capture(CaptureFailed{1, "the capture broke"});
    auto failed = next();
    ASSERT_TRUE(failed && std::holds_alternative<pe::PictureFailed>(*failed));
    EXPECT_EQ(std::get<pe::PictureFailed>(*failed).text, "the capture broke");
}

TEST_F(PictureThreadRules, ChangesTheBitrateOrReplacesAnEncoderThatRefuses) {
    // Accepted in place: the next frame is not a keyframe, so no new encoder was started.
    thread_->send(pc::SetBitrate{1'500'000});
    fresh_frame();
    auto encoded = next();
    ASSERT_TRUE(encoded && std::holds_alternative<pe::EncodedFrame>(*encoded));
    EXPECT_FALSE(std::get<pe::EncodedFrame>(*encoded).keyframe);
    {
        std::lock_guard lock(script_->mutex);
        EXPECT_EQ(script_->bitrates_set, std::vector<uint32_t>{1'500'000});
        script_->refuse_bitrate = true;
    }

    // Refused: a new encoder of the same size, and the last picture again as its keyframe even
    // though the screen is still.
    thread_->send(pc::SetBitrate{750'000});
    // A refusal yields FormatChanged with the unchanged size, then a keyframe, and the second
    // encoder's config carries the refused rate.
    auto format = next();
    ASSERT_TRUE(format && std::holds_alternative<pe::FormatChanged>(*format)) << format->index();
    EXPECT_EQ(std::get<pe::FormatChanged>(*format).width, SIZE.width);
    EXPECT_EQ(std::get<pe::FormatChanged>(*format).height, SIZE.height);
    auto restarted = next();
    ASSERT_TRUE(restarted && std::holds_alternative<pe::EncodedFrame>(*restarted));
    EXPECT_TRUE(std::get<pe::EncodedFrame>(*restarted).keyframe);
    {
        std::lock_guard lock(script_->mutex);
        ASSERT_EQ(script_->encoders.size(), 2u);
        EXPECT_EQ(script_->encoders[1].bitrate_bps, 750'000u);
    }

    // The replaced encoder's late events count for nothing.
    encoder_message(0, EncoderFailed{1, "the old encoder shut down"});
    EXPECT_FALSE(next(300ms));
}

TEST_F(PictureThreadRules, OutputThatIsNotThereIsFatal) {
    {
        std::lock_guard lock(script_->mutex);
        // Set before the frame, so the HAS_OUTPUT that submit posts finds no unit; only a
        // non-empty failure text is checked.
        script_->no_output = true;
    }
    fresh_frame();
    auto failed = next();
    ASSERT_TRUE(failed && std::holds_alternative<pe::PictureFailed>(*failed));
    EXPECT_FALSE(std::get<pe::PictureFailed>(*failed).text.empty());
}

TEST_F(PictureThreadRules, SwitchFailuresLeaveTheSourceAndAClosedSourceCanBeReplaced) {
    // Handle 0 makes ScriptedCapturer fail, and SwitchFailed carries that text unchanged.
    thread_->send(pc::SwitchSource{{SourceKind::Window, 0}});
    auto refused = next();
    ASSERT_TRUE(refused && std::holds_alternative<pe::SwitchFailed>(*refused));
    EXPECT_EQ(std::get<pe::SwitchFailed>(*refused).text, "that window is gone");
    fresh_frame();  // the first capture still counts
    auto encoded = next();
    ASSERT_TRUE(encoded && std::holds_alternative<pe::EncodedFrame>(*encoded));

    // Generation 1 is still current here, so the close is reported as SourceLost.
    capture(SourceClosed{1});
    auto lost = next();
    ASSERT_TRUE(lost && std::holds_alternative<pe::SourceLost>(*lost));
    // The failed attempt took generation 2: the new capture is 3, and 1 stays stale.
    std::this_thread::sleep_for(50ms);
    thread_->send(pc::SwitchSource{{SourceKind::Window, 5}});
    auto switched = next();
    ASSERT_TRUE(switched && std::holds_alternative<pe::SourceSwitched>(*switched));
    EXPECT_EQ(std::get<pe::SourceSwitched>(*switched).source.handle, 5u);
    // The new capture reports the same SIZE, so no FormatChanged comes before its first picture.
    auto first = next();  // the new capture's first picture; same size, same encoder
    ASSERT_TRUE(first && std::holds_alternative<pe::EncodedFrame>(*first)) << first->index();
    // Generation 1 is stale after the switch, so its frame yields nothing, while generation 3 is
    // encoded.
    fresh_frame(1);
    EXPECT_FALSE(next(300ms));
    fresh_frame(3);
    EXPECT_TRUE(next());
}

}  // namespace
}  // namespace lumivane
