// The sound end to end with the real programs: a tone player owns the window that
// `lumivane-cli host --audio app` shares, a relay process carries the Session, and
// `lumivane-cli watch` plays what arrives on the default sink, "speakers". The tone plays on a
// sink of its own, so whatever the speakers' monitor hears came through the Viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/cli_test.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tone_window.h"
#include "tests/support/watch_line.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;

constexpr double TONE_HZ = 660;
constexpr double TONE_AMPLITUDE = 0.25;
constexpr double OTHER_HZ = 1500;  // nothing plays here

// The median of the tone's level over 50 ms windows: short enough that the player's rate
// control (up to 0.5 % fast or slow, 3 Hz here) stays inside the filter's passband.
double median_level(const std::vector<float>& mono, double hz) {
    constexpr size_t WINDOW = 2400;
    std::vector<double> levels;
    for (size_t i = 0; i + WINDOW <= mono.size(); i += WINDOW) {
        levels.push_back(test::tone_level(std::span(mono).subspan(i, WINDOW), hz));
    }
    if (levels.empty()) {
        return 0;
    }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

class SoundEndToEndTest : public test::CliTest {
  protected:
    void SetUp() override {
        test::CliTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why_not;
        pulse_ = test::shared_pulse_daemon(&why_not);
        if (pulse_ == nullptr) {
            GTEST_SKIP() << "no PulseAudio daemon: " << why_not;
        }
        auto sink = pulse_->add_null_sink("app_out");
        ASSERT_TRUE(sink) << sink.error();
    }

    // Reads the Viewer's lines until one says sound is arriving and buffered.
    static bool sound_arrives(ChildProcess& watch) {
        return watch
            .read_until(
                [](const std::string& line) {
                    const auto second = test::parse_watch_second(line);
                    return second && second->sound_packets > 50 &&
                           second->sound_buffer_ms.value_or(0) > 0;
                },
                15s)
            .has_value();
    }

    // The amplitudes of the tone and of a frequency where nothing plays, in what the speakers
    // play over the next half second. (A null sink's monitor delivers only while something
    // plays on it.)
    std::pair<double, double> speakers_levels() {
        auto heard = pulse_->record("speakers.monitor", 500ms);
        EXPECT_TRUE(heard) << heard.error();
        if (!heard) {
            return {0, 0};
        }
        const std::vector<float> left = test::left_channel(*heard);
        return {median_level(left, TONE_HZ), median_level(left, OTHER_HZ)};
    }

    test::PulseDaemon* pulse_ = nullptr;
};

TEST_F(SoundEndToEndTest, TheHostsToneComesOutOfTheViewersSpeakersAndMuteSilencesIt) {
    auto tone = test::start_tone_window(TONE_HZ, TONE_AMPLITUDE, "Tone");
    ASSERT_TRUE(tone) << tone.error();
    desktop().open_window(tone->spec);
    desktop().sync();
    const std::string index = source_index("Tone");
    ASSERT_FALSE(index.empty());

    auto host = cli({"host", "--source", index, "--software-encoder", "--audio", "app"});
    const auto code = host->read_line(15s);
    ASSERT_TRUE(code && std::regex_match(*code, std::regex("^[A-Z0-9]{3}-[A-Z0-9]{3}$")))
        << host->transcript();

    auto watch = cli({"watch", *code});
    ASSERT_EQ(watch->read_line(15s).value_or(""), "Joined: 320 \u00d7 200 at 30 fps, with sound")
        << watch->transcript() << host->transcript();
    ASSERT_TRUE(sound_arrives(*watch)) << watch->transcript();
    // The Host's capture picks the player's stream up a moment after going live.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (speakers_levels().first < TONE_AMPLITUDE / 2 &&
           std::chrono::steady_clock::now() < give_up) {
    }
    const auto [heard, other] = speakers_levels();
    EXPECT_NEAR(heard, TONE_AMPLITUDE, TONE_AMPLITUDE * 0.15);
    EXPECT_LT(other, 0.01);
    std::printf("tone level on the Viewer's speakers: %.3f (played at %.3f)\n", heard,
                TONE_AMPLITUDE);

    // A muted Viewer receives the same sound and plays silence.
    watch->signal(SIGINT);
    ASSERT_EQ(watch->wait(10s), 0) << watch->transcript();
    auto muted = cli({"watch", *code, "--mute"});
    ASSERT_EQ(muted->read_line(15s).value_or(""), "Joined: 320 \u00d7 200 at 30 fps, with sound")
        << muted->transcript();
    ASSERT_TRUE(sound_arrives(*muted)) << muted->transcript();
    auto silence = pulse_->record("speakers.monitor", 300ms);
    ASSERT_TRUE(silence) << silence.error();
    float peak = 0;
    for (float sample : *silence) {
        peak = std::max(peak, std::abs(sample));
    }
    EXPECT_EQ(peak, 0.0f);
    muted->signal(SIGINT);
    EXPECT_EQ(muted->wait(10s), 0) << muted->transcript();
    host->signal(SIGINT);
    EXPECT_EQ(host->wait(10s), 0) << host->transcript();
}

}  // namespace
}  // namespace lumivane
