// The sound tests stand on this fixture: a tone played into the microphone's sink must come back
// from the default source, and what is played on the default sink from its monitor.
#include "tests/support/pulse_daemon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace lumivane::test {
namespace {

double rms(const std::vector<float>& samples, size_t skip) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = skip; i < samples.size(); ++i, ++n) {
        sum += double(samples[i]) * samples[i];
    }
    return n ? std::sqrt(sum / double(n)) : 0;
}

TEST(PulseDaemon, DefaultsRouteSoundAndSilenceStaysSilent) {
    std::string why_not;
    PulseDaemon* daemon = shared_pulse_daemon(&why_not);
    if (daemon == nullptr) {
        GTEST_SKIP() << why_not;
    }
    auto info = daemon->pactl({"info"});
    ASSERT_TRUE(info) << info.error();
    EXPECT_NE(info->find("Default Sink: speakers"), std::string::npos) << *info;
    EXPECT_NE(info->find("Default Source: mic"), std::string::npos) << *info;

    auto quiet = daemon->record("mic", std::chrono::milliseconds(200));
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_LT(rms(*quiet, 0), 1e-4);

    // A second of a 440 Hz tone at half scale into the microphone's sink, recorded from "mic".
    const std::string wav = std::string(testing::TempDir()) + "/tone.wav";
    int status = 0;
    run_and_capture({"sox", "-n", "-r", "48000", "-c", "2", wav, "synth", "1", "sine", "440",
                     "vol", "0.5"},
                    &status);
    ASSERT_EQ(status, 0);
    std::thread player([&] {
        int play_status = 0;
        run_and_capture({"paplay", "--device=mic_feed", wav}, &play_status);
    });
    auto heard = daemon->record("mic", std::chrono::milliseconds(600));
    player.join();
    ASSERT_TRUE(heard) << heard.error();
    // A sine of amplitude 0.5 has an RMS of about 0.35; allow for the onset inside the window.
    EXPECT_GT(rms(*heard, heard->size() / 2), 0.25);
}

}  // namespace
}  // namespace lumivane::test
