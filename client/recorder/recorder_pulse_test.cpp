// The sound start-up and the recording thread on a real PulseAudio daemon, with tone players as
// separate processes: a copy of the player named like the chat app (with a child playing a second
// tone), an ordinary application (also with a child), and a player feeding the microphone. Each
// case decodes the Opus packets and measures every tone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "client/audio_in/linux/processes.h"
#include "client/audio_in/linux/pulse_capture.h"
#include "client/audio_in/linux/test_support/tone.h"
#include "client/clock/clock.h"
#include "client/recorder/sound_starter.h"
#include "tests/support/pulse_daemon.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

constexpr double CHAT_HZ = 440, CHAT_CHILD_HZ = 660, APP_HZ = 880, APP_CHILD_HZ = 1000,
                 MIC_HZ = 523;
constexpr double AMPLITUDE = 0.25;
constexpr const char* APP_NAME = "Tone App";  // the others are "tone player"
// Window handles the fake window owner knows.
constexpr uint64_t APP_WINDOW = 1, CHAT_WINDOW = 2;

class SoundCapture : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why_not;
        if (!test::shared_pulse_daemon(&why_not)) {
            skip_ = "no PulseAudio daemon: " + why_not;
            return;
        }
        auto copy =
            test::RenamedPlayer::make("DiscordDevelopment");  // longer than /proc cuts names
        if (!copy) {
            skip_ = copy.error();
            return;
        }
        chat_copy_ = std::move(*copy).release();
        auto chat = test::TonePlayer::start(
            {CHAT_HZ, AMPLITUDE, std::nullopt, CHAT_CHILD_HZ, chat_copy_->path()});
        test::ToneOptions app_options{APP_HZ, AMPLITUDE, std::nullopt, APP_CHILD_HZ};
        app_options.application_name = APP_NAME;
        auto app = test::TonePlayer::start(app_options);
        auto mic = test::TonePlayer::start({MIC_HZ, AMPLITUDE, "mic_feed", std::nullopt});
        if (!chat || !app || !mic) {
            skip_ = !chat ? chat.error() : !app ? app.error() : mic.error();
            return;
        }
        chat_ = std::move(*chat).release();
        app_ = std::move(*app).release();
        mic_ = std::move(*mic).release();
        // Wait until both sinks carry the tones, so that a player slow to start on a loaded
        // machine is not taken for a capture fault.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!heard("speakers.monitor", APP_HZ) || !heard("mic", MIC_HZ)) {
            if (std::chrono::steady_clock::now() > deadline) {
                skip_ = "the tone players are not heard on the daemon's sinks";
                return;
            }
        }
    }
    static bool heard(const std::string& source, double hz) {
        std::string why_not;
        auto recorded = test::shared_pulse_daemon(&why_not)->record(source, 100ms);
        return recorded && test::tone_level(test::left_channel(*recorded), hz) > AMPLITUDE / 2;
    }
    static void TearDownTestSuite() {
        delete chat_;
        delete app_;
        delete mic_;
        delete chat_copy_;
    }
    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
    }

    static SoundStarterParts parts(CaptureSystemFactory capture = {}) {
        return {capture ? capture : pulse_capture(list_processes), list_processes,
                [](uint64_t window) -> std::optional<uint32_t> {
                    if (window == APP_WINDOW) {
                        return app_->pid();
                    }
                    if (window == CHAT_WINDOW) {
                        return chat_->pid();
                    }
                    return std::nullopt;
                },
                static_cast<uint32_t>(getpid())};
    }

    static inline std::string skip_;
    static inline test::RenamedPlayer* chat_copy_ = nullptr;
    static inline test::TonePlayer* chat_ = nullptr;
    static inline test::TonePlayer* app_ = nullptr;
    static inline test::TonePlayer* mic_ = nullptr;
};

struct Collected {
    std::mutex mutex;
    std::vector<AudioPacket> packets;

    AudioPacketSink sink() {
        return [this](AudioPacket p) {
            std::lock_guard lock(mutex);
            packets.push_back(std::move(p));
        };
    }
    std::vector<AudioPacket> take() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

// A tone's level over the whole stretch, for telling that it is absent, and in most of it
// (steady_tone_level), for telling that it is there.
struct ToneLevels {
    double whole = 0;
    double steady = 0;
};

// Every tone's levels in `left`.
std::map<double, ToneLevels> tone_levels(std::span<const float> left) {
    std::map<double, ToneLevels> out;
    for (double hz : {CHAT_HZ, CHAT_CHILD_HZ, APP_HZ, APP_CHILD_HZ, MIC_HZ}) {
        out[hz] = {test::tone_level(left, hz), test::steady_tone_level(left, hz)};
    }
    return out;
}

// One packet every 10 ms of media time, none missing.
void expect_contiguous(const std::vector<AudioPacket>& packets) {
    for (size_t k = 0; k < packets.size(); ++k) {
        EXPECT_EQ(packets[k].timestamp, packets[0].timestamp + k * 10ms) << k;
    }
}

// The left channel of what the packets carry.
std::vector<float> decoded_left(const std::vector<AudioPacket>& packets) {
    std::vector<std::vector<uint8_t>> payloads;
    for (const AudioPacket& packet : packets) {
        payloads.push_back(packet.opus);
    }
    auto decoded = test::decode_opus(payloads);
    EXPECT_TRUE(decoded);
    return test::left_channel(decoded ? *decoded : std::vector<float>{});
}

// The tone levels in what the packets carry from `skip` on; checks the timestamps on the way.
std::map<double, ToneLevels> levels(const std::vector<AudioPacket>& packets,
                                    std::chrono::milliseconds skip) {
    expect_contiguous(packets);
    const std::vector<float> left = decoded_left(packets);
    const size_t skipped = static_cast<size_t>(skip / 10ms) * 480;
    if (left.size() < skipped + 9600) {
        ADD_FAILURE() << "only " << packets.size() << " packets";
        return {};
    }
    return tone_levels(std::span<const float>(left.begin() + skipped, left.end()));
}

// Waits until the last `stretch` recorded (its left channel) satisfies `holds`, and at least
// `at_least`, and returns that stretch: a new stream's sound takes its time to come, longer on a
// loaded machine (up to seconds on PipeWire), and so does a stream's end. None after 15 s.
template <class Holds>
std::optional<std::vector<float>> wait_for_last(Collected& collected,
                                                std::chrono::milliseconds stretch, Holds holds,
                                                std::chrono::milliseconds at_least = 0ms) {
    const auto start = std::chrono::steady_clock::now();
    const auto samples = static_cast<ptrdiff_t>(stretch / 10ms) * 480;
    while (std::chrono::steady_clock::now() < start + 15s) {
        std::this_thread::sleep_for(100ms);
        if (std::chrono::steady_clock::now() < start + at_least) {
            continue;
        }
        const std::vector<float> left = decoded_left(collected.take());
        if (static_cast<ptrdiff_t>(left.size()) >= samples) {
            std::vector<float> last(left.end() - samples, left.end());
            if (holds(std::span<const float>(last))) {
                return last;
            }
        }
    }
    return std::nullopt;
}

// Whether every tone of `tones` is there.
auto all_heard(std::vector<double> tones) {
    return [tones = std::move(tones)](std::span<const float> left) {
        return std::all_of(tones.begin(), tones.end(), [&](double hz) {
            return test::steady_tone_level(left, hz) > AMPLITUDE * 0.6;
        });
    };
}

TEST_F(SoundCapture, EachChoiceCapturesItsProcessesOnly) {
    struct Case {
        const char* what;
        SoundChoices choices;
        uint64_t window;
        std::vector<double> heard;  // every other tone must be absent
    };
    const Case cases[] = {
        {"this app only: the window's process and its child",
         {AudioMode::ThisAppOnly, false, false},
         APP_WINDOW,
         {APP_HZ, APP_CHILD_HZ}},
        {"this app only on the chat app, box unticked: silence",
         {AudioMode::ThisAppOnly, false, false},
         CHAT_WINDOW,
         {}},
        {"this app only on the chat app, box ticked",
         {AudioMode::ThisAppOnly, false, true},
         CHAT_WINDOW,
         {CHAT_HZ, CHAT_CHILD_HZ}},
        {"all system audio leaves the chat app's tree out",
         {AudioMode::AllSystemAudio, false, false},
         APP_WINDOW,
         {APP_HZ, APP_CHILD_HZ, MIC_HZ}},
        {"all system audio with the chat app",
         {AudioMode::AllSystemAudio, false, true},
         APP_WINDOW,
         {CHAT_HZ, CHAT_CHILD_HZ, APP_HZ, APP_CHILD_HZ, MIC_HZ}},
        {"the microphone alone", {AudioMode::None, true, false}, APP_WINDOW, {MIC_HZ}},
        {"an app and the microphone add up",
         {AudioMode::ThisAppOnly, true, false},
         APP_WINDOW,
         {APP_HZ, APP_CHILD_HZ, MIC_HZ}},
    };
    auto starter = make_sound_starter(parts());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Collected collected;
        const int64_t origin = now_100ns();
        auto recording =
            starter->start(c.choices, {SourceKind::Window, c.window}, origin, collected.sink());
        ASSERT_TRUE(recording) << recording.error();
        ASSERT_TRUE(*recording);
        const auto began = std::chrono::steady_clock::now();
        const auto heard = wait_for_last(collected, 500ms, all_heard(c.heard),
                                         test::record_start_allowance() + 500ms);
        recording->reset();
        const auto ran = std::chrono::steady_clock::now() - began;
        const std::vector<AudioPacket> packets = collected.take();
        // One packet per 10 ms, less the 20 ms the mix trails and a round or so.
        EXPECT_LE(packets.size(), ran / 10ms);
        EXPECT_GE(packets.size() + 6, ran / 10ms);
        expect_contiguous(packets);
        ASSERT_TRUE(heard) << "not every tone came within 15 s";
        for (const auto& [hz, level] : tone_levels(*heard)) {
            const bool heard = std::find(c.heard.begin(), c.heard.end(), hz) != c.heard.end();
            if (heard) {
                // Whole, give or take a break-up of a player on a loaded machine; the mix's exact
                // sum is checked without a sound server in recorder_test.
                EXPECT_GT(level.steady, AMPLITUDE * 0.6) << hz << " Hz";
                EXPECT_LT(level.steady, AMPLITUDE * 1.1) << hz << " Hz";
            } else {
                EXPECT_LT(level.whole, 0.01) << hz << " Hz";
            }
        }
    }
}

TEST_F(SoundCapture, TheApplicationSoundFollowsTheSharedWindow) {
    Collected collected;
    auto recording = make_sound_starter(parts())->start({AudioMode::ThisAppOnly, false, true},
                                                        {SourceKind::Window, APP_WINDOW},
                                                        now_100ns(), collected.sink());
    ASSERT_TRUE(recording && *recording);
    std::this_thread::sleep_for(500ms);
    (*recording)->switch_source({SourceKind::Monitor, CHAT_WINDOW});  // monitors change nothing
    (*recording)->switch_source({SourceKind::Window, CHAT_WINDOW});
    std::this_thread::sleep_for(test::record_start_allowance() + 400ms);
    recording->reset();
    const std::vector<AudioPacket> packets = collected.take();
    // The last 300 ms, well after the switch.
    const std::map<double, ToneLevels> heard = levels(packets, (packets.size() - 30) * 10ms);
    EXPECT_GT(heard.at(CHAT_HZ).steady, AMPLITUDE * 0.6);
    EXPECT_LT(heard.at(APP_HZ).whole, 0.01);
}

TEST_F(SoundCapture, StreamsAreFollowedAsTheyComeAndGoWhilePacketsKeepComing) {
    constexpr double LATE_HZ = 1200;
    Collected collected;
    auto recording =
        make_sound_starter(parts())->start({AudioMode::AllSystemAudio, false, true},
                                           {SourceKind::Monitor, 1}, now_100ns(), collected.sink());
    ASSERT_TRUE(recording && *recording);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(test::record_start_allowance() + 100ms);
    auto late = test::TonePlayer::start({LATE_HZ, AMPLITUDE, std::nullopt, std::nullopt});
    ASSERT_TRUE(late) << late.error();
    EXPECT_TRUE(wait_for_last(collected, 300ms, all_heard({LATE_HZ})).has_value())
        << "the new player is not heard";
    late->reset();  // the application quits
    auto quit_and_others_go_on = [](std::span<const float> last) {
        return test::tone_level(last, LATE_HZ) < 0.01 &&
               test::steady_tone_level(last, APP_HZ) > AMPLITUDE * 0.6;
    };
    EXPECT_TRUE(wait_for_last(collected, 300ms, quit_and_others_go_on).has_value())
        << "the player that quit is still heard, or the others are not";
    recording->reset();
    const auto ran = std::chrono::steady_clock::now() - began;

    const std::vector<AudioPacket> packets = collected.take();
    expect_contiguous(packets);
    EXPECT_LE(packets.size(), ran / 10ms);
    EXPECT_GE(packets.size() + 6, ran / 10ms);
}

TEST_F(SoundCapture, PlayingApplicationsAreListedByNameAndOneIsCapturedWithAnyPicture) {
    auto names = playing_applications(static_cast<uint32_t>(getpid()));
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{APP_NAME, "tone player"}));

    Collected collected;
    auto recording =
        make_sound_starter(parts())->start({AudioMode::OneApplication, false, false, APP_NAME},
                                           {SourceKind::Monitor, 1}, now_100ns(), collected.sink());
    ASSERT_TRUE(recording && *recording);
    const auto heard = wait_for_last(collected, 500ms, all_heard({APP_HZ, APP_CHILD_HZ}),
                                     test::record_start_allowance() + 500ms);
    recording->reset();
    expect_contiguous(collected.take());
    ASSERT_TRUE(heard) << "the program's tones did not come within 15 s";
    for (const auto& [hz, level] : tone_levels(*heard)) {
        if (hz == APP_HZ || hz == APP_CHILD_HZ) {
            EXPECT_GT(level.steady, AMPLITUDE * 0.6) << hz << " Hz";
        } else {
            EXPECT_LT(level.whole, 0.01) << hz << " Hz";
        }
    }
}

TEST(PlayingApplications, AnUnreachableServerIsAnError) {
    auto names = playing_applications(0, "unix:/nonexistent/native");
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), "Connection refused");
}

// The sink input of process `pid`, from `pactl list sink-inputs`; empty when there is none.
std::string sink_input_of(pid_t pid) {
    std::string why_not;
    auto listing = test::shared_pulse_daemon(&why_not)->pactl({"list", "sink-inputs"});
    std::istringstream lines(listing ? *listing : "");
    std::string line, current;
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    while (std::getline(lines, line)) {
        if (line.starts_with("Sink Input #")) {
            current = line.substr(12);
        } else if (line.find(owner) != std::string::npos) {
            return current;
        }
    }
    return {};
}

TEST_F(SoundCapture, AStreamMovedToAnotherSinkStaysCaptured) {
    constexpr double MOVED_HZ = 1400;
    std::string why_not;
    test::PulseDaemon& daemon = *test::shared_pulse_daemon(&why_not);
    ASSERT_TRUE(daemon.add_null_sink("elsewhere"));
    auto moved = test::TonePlayer::start({MOVED_HZ, AMPLITUDE, std::nullopt, std::nullopt});
    ASSERT_TRUE(moved) << moved.error();
    Collected collected;
    auto recording =
        make_sound_starter(parts())->start({AudioMode::AllSystemAudio, false, true},
                                           {SourceKind::Monitor, 1}, now_100ns(), collected.sink());
    ASSERT_TRUE(recording && *recording);
    std::this_thread::sleep_for(test::record_start_allowance() + 100ms);
    const std::string input = sink_input_of((*moved)->pid());
    ASSERT_FALSE(input.empty());
    ASSERT_TRUE(daemon.pactl({"move-sink-input", input, "elsewhere"}));
    // The moved tone in the newest 300 ms captured so far.
    auto newest_level = [&]() -> double {
        const std::vector<AudioPacket> packets = collected.take();
        if (packets.size() < 30) {
            return 0;
        }
        std::vector<std::vector<uint8_t>> payloads;
        for (const AudioPacket& p : packets) {
            payloads.push_back(p.opus);
        }
        auto decoded = test::decode_opus(payloads);
        EXPECT_TRUE(decoded);
        const std::vector<float> left =
            test::left_channel(decoded ? *decoded : std::vector<float>{});
        if (left.size() < 14400) {
            return 0;
        }
        return test::tone_level(std::span<const float>(left.end() - 14400, left.end()), MOVED_HZ);
    };
    // A sink that wakes for a newcomer may first render a long block, and a loaded machine
    // delivers its monitor late: wait for the tone rather than for a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + test::record_start_allowance() + 5s;
    double level = 0;
    do {
        std::this_thread::sleep_for(200ms);
        level = newest_level();
    } while (level <= AMPLITUDE * 0.6 && std::chrono::steady_clock::now() < deadline);
    recording->reset();
    EXPECT_GT(level, AMPLITUDE * 0.6);
}

TEST_F(SoundCapture, AnUnopenableMicrophoneIsTheStartError) {
    // The default source as libpulse finds it: PULSE_SOURCE names one that does not exist.
    setenv("PULSE_SOURCE", "no_such_source", 1);
    Collected collected;
    auto recording = make_sound_starter(parts())->start({AudioMode::ThisAppOnly, true, false},
                                                        {SourceKind::Window, APP_WINDOW},
                                                        now_100ns(), collected.sink());
    unsetenv("PULSE_SOURCE");
    if (test::test_sound_server() == test::SoundServer::PipeWire) {
        // pipewire-pulse records the default source instead of refusing a missing one.
        EXPECT_TRUE(recording) << recording.error();
        return;
    }
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(), "No such entity");
    EXPECT_TRUE(collected.take().empty());
}

TEST_F(SoundCapture, AnUnreachableServerIsTheStartError) {
    auto recording =
        make_sound_starter(parts(pulse_capture(list_processes, "unix:/nonexistent/native")))
            ->start({AudioMode::AllSystemAudio, false, false}, {SourceKind::Monitor, 1},
                    now_100ns(), {});
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(), "Connection refused");
}

}  // namespace
}  // namespace lumivane
