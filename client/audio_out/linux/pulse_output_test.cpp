// The audio thread on a real PulseAudio daemon: a tone sent as Opus packets comes out of the
// default sink at the chosen volume, and a sink that goes away is replaced by the new default.
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

#include "client/audio_out/audio_output.h"
#include "tests/support/pulse_daemon.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

constexpr double TONE_HZ = 1000.0;
constexpr float TONE_AMPLITUDE = 0.5f;
// A sine's RMS is its amplitude over √2.
const double TONE_RMS = TONE_AMPLITUDE / std::numbers::sqrt2;
// The player's rate control may play up to 0.5 % fast or slow; the search steps by 10 Hz.
constexpr double FREQUENCY_TOLERANCE_HZ = 10.0;

// Sends a continuous tone as 10 ms Opus packets at the pace a Host sends them.
class ToneFeeder {
  public:
    explicit ToneFeeder(Sender<AudioMessage> sender)
        : thread_([this, sender = std::move(sender)](std::stop_token stop) { run(stop, sender); }) {
    }

  private:
    void run(std::stop_token stop, const Sender<AudioMessage>& sender) {
        int error = 0;
        OpusEncoder* encoder =
            opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
        std::vector<float> pcm(960);
        auto next = std::chrono::steady_clock::now();
        for (std::int64_t p = 0; !stop.stop_requested(); ++p) {
            for (int i = 0; i < 480; ++i) {
                const double t = static_cast<double>(p * 480 + i) / 48000.0;
                pcm[2 * i] = pcm[2 * i + 1] =
                    TONE_AMPLITUDE *
                    static_cast<float>(std::sin(2 * std::numbers::pi * TONE_HZ * t));
            }
            std::vector<std::uint8_t> packet(1000);
            packet.resize(opus_encode_float(encoder, pcm.data(), 480, packet.data(), 1000));
            sender.send(AudioMessage{AudioMessage::Packet{std::move(packet), 2s + p * 10ms}});
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        opus_encoder_destroy(encoder);
    }

    std::jthread thread_;
};

double rms(std::span<const float> interleaved) {
    double sum = 0;
    for (std::size_t i = 0; i < interleaved.size(); i += 2) {
        sum += double(interleaved[i]) * interleaved[i];
    }
    return interleaved.size() < 2 ? 0 : std::sqrt(sum / double(interleaved.size() / 2));
}

// The median of the left channel's RMS over 10 ms windows (ten whole cycles of the tone), so
// that a late packet on a busy machine does not move it.
double level(std::span<const float> interleaved) {
    constexpr std::size_t WINDOW = 2 * 480;
    std::vector<double> levels;
    for (std::size_t i = 0; i + WINDOW <= interleaved.size(); i += WINDOW) {
        levels.push_back(rms(interleaved.subspan(i, WINDOW)));
    }
    if (levels.empty()) {
        return 0;
    }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// The strongest frequency of the left channel between 200 Hz and 4 kHz, in 10 Hz steps.
double frequency_hz(std::span<const float> interleaved) {
    double best_hz = 0;
    double best_power = -1;
    for (double hz = 200; hz <= 4000; hz += 10) {
        const double w = 2 * std::numbers::pi * hz / 48000.0;
        double re = 0;
        double im = 0;
        for (std::size_t i = 0; i < interleaved.size(); i += 2) {
            re += interleaved[i] * std::cos(w * double(i / 2));
            im += interleaved[i] * std::sin(w * double(i / 2));
        }
        if (re * re + im * im > best_power) {
            best_power = re * re + im * im;
            best_hz = hz;
        }
    }
    return best_hz;
}

std::string module_of_sink(const std::string& modules, const std::string& sink) {
    std::istringstream lines(modules);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("sink_name=" + sink) != std::string::npos) {
            return line.substr(0, line.find('\t'));
        }
    }
    return {};
}

// The names of the sinks that the daemon's playback streams play on.
std::vector<std::string> sinks_playing(const test::PulseDaemon& daemon) {
    std::map<std::string, std::string> names;  // sink index -> name
    std::istringstream sinks(daemon.pactl({"list", "short", "sinks"}).value());
    for (std::string index, name, rest; sinks >> index >> name && std::getline(sinks, rest);) {
        names[index] = name;
    }
    std::vector<std::string> playing;
    std::istringstream inputs(daemon.pactl({"list", "short", "sink-inputs"}).value());
    for (std::string index, sink, rest; inputs >> index >> sink && std::getline(inputs, rest);) {
        playing.push_back(names[sink]);
    }
    return playing;
}

struct Playing {
    std::shared_ptr<AudioClock> clock = std::make_shared<AudioClock>();
    std::shared_ptr<AudioOutputStatus> status = std::make_shared<AudioOutputStatus>();
    Sender<AudioMessage> control;
    std::jthread thread;
    std::optional<ToneFeeder> feeder;

    Playing() {
        Channel<AudioMessage> channel;
        control = channel.sender();
        feeder.emplace(channel.sender());
        thread = start_audio_output(AudioOutputArguments{std::move(channel), clock, status});
    }
    ~Playing() {
        feeder.reset();
        control.send(AudioMessage{AudioMessage::Stop{}});
        thread.join();
        EXPECT_FALSE(clock->snapshot());
    }
    void set_volume(std::uint8_t percent, bool muted) {
        control.send(AudioMessage{AudioMessage::Volume{percent, muted}});
    }
    // Waits until the thread plays received sound.
    bool wait_until_playing() {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!clock->snapshot() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
        }
        return clock->snapshot().has_value();
    }
};

TEST(PulseOutput, PlaysTheToneAtTheChosenVolume) {
    std::string why_not;
    test::PulseDaemon* daemon = test::shared_pulse_daemon(&why_not);
    if (daemon == nullptr) {
        GTEST_SKIP() << why_not;
    }
    Playing playing;
    ASSERT_TRUE(playing.wait_until_playing());
    EXPECT_TRUE(playing.status->device_open);

    struct Case {
        std::uint8_t percent;
        bool muted;
        double gain;
    };
    for (const Case c : {Case{100, false, 1.0}, Case{50, false, 0.25}, Case{100, true, 0.0},
                         Case{50, false, 0.25}}) {
        SCOPED_TRACE(testing::Message() << int(c.percent) << "% muted " << c.muted);
        playing.set_volume(c.percent, c.muted);
        // The 20 ms queue and the sink's own delay play out at the old volume.
        std::this_thread::sleep_for(150ms);
        auto heard = daemon->record("speakers.monitor", 300ms);
        ASSERT_TRUE(heard) << heard.error();
        const double heard_level = level(*heard);
        if (c.gain == 0) {
            EXPECT_EQ(rms(*heard), 0.0);
            continue;
        }
        EXPECT_NEAR(heard_level, TONE_RMS * c.gain, TONE_RMS * c.gain * 0.1);
        EXPECT_NEAR(frequency_hz(*heard), TONE_HZ, FREQUENCY_TOLERANCE_HZ);
        // Playing on keeps the clock published.
        EXPECT_TRUE(playing.clock->snapshot());
    }
}

// The stream stays on the sink it opened when only the default changes; when that sink goes, the
// thread opens the new default a second later, with the volume chosen before.
TEST(PulseOutput, ASinkThatGoesAwayIsReplacedByTheNewDefault) {
    std::string why_not;
    test::PulseDaemon* daemon = test::shared_pulse_daemon(&why_not);
    if (daemon == nullptr) {
        GTEST_SKIP() << why_not;
    }
    ASSERT_TRUE(daemon->pactl({"load-module", "module-null-sink", "sink_name=desk", "rate=48000"}));
    ASSERT_TRUE(daemon->pactl({"set-default-sink", "desk"}));
    struct Restore {
        test::PulseDaemon* daemon;
        ~Restore() {
            (void)daemon->pactl({"set-default-sink", "speakers"});
            for (const char* sink : {"desk", "headphones"}) {
                if (auto modules = daemon->pactl({"list", "short", "modules"})) {
                    if (auto module = module_of_sink(*modules, sink); !module.empty()) {
                        (void)daemon->pactl({"unload-module", module});
                    }
                }
            }
        }
    } restore{daemon};

    Playing playing;
    playing.set_volume(50, false);
    ASSERT_TRUE(playing.wait_until_playing());

    ASSERT_TRUE(
        daemon->pactl({"load-module", "module-null-sink", "sink_name=headphones", "rate=48000"}));
    ASSERT_TRUE(daemon->pactl({"set-default-sink", "headphones"}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sinks_playing(*daemon), std::vector<std::string>{"desk"});

    auto modules = daemon->pactl({"list", "short", "modules"});
    ASSERT_TRUE(modules);
    const std::string desk = module_of_sink(*modules, "desk");
    ASSERT_FALSE(desk.empty()) << *modules;
    ASSERT_TRUE(daemon->pactl({"unload-module", desk}));
    const auto unloaded = std::chrono::steady_clock::now();
    // The failure closes the device and empties the clock at once; the new default opens a
    // second later and plays once 40 ms have arrived again.
    while ((playing.status->device_open || playing.clock->snapshot()) &&
           std::chrono::steady_clock::now() - unloaded < 1s) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(playing.status->device_open);
    EXPECT_FALSE(playing.clock->snapshot());
    while (!playing.status->device_open && std::chrono::steady_clock::now() - unloaded < 3s) {
        std::this_thread::sleep_for(1ms);
    }
    const auto reopened = std::chrono::steady_clock::now() - unloaded;
    EXPECT_GT(reopened, 950ms);
    EXPECT_LT(reopened, 1500ms);
    ASSERT_TRUE(playing.wait_until_playing());
    EXPECT_EQ(sinks_playing(*daemon), std::vector<std::string>{"headphones"});

    std::this_thread::sleep_for(100ms);
    auto heard = daemon->record("headphones.monitor", 300ms);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_NEAR(level(*heard), TONE_RMS * 0.25, TONE_RMS * 0.25 * 0.1);
    EXPECT_NEAR(frequency_hz(*heard), TONE_HZ, FREQUENCY_TOLERANCE_HZ);
}

}  // namespace
}  // namespace lumivane
