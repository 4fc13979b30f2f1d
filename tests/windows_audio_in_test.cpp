// The Windows capture layer's microphone under Wine: a tone player speaks into the microphone of
// the test's PulseAudio, and the Windows build's wasapi_capture_test.exe, told the tone through
// LUMIVANE_TEST_MIC_TONE, records the default capture endpoint through WASAPI and measures it.
//
// Run by scripts/windows/test.sh after the Windows build, with LUMIVANE_WINDOWS_AUDIO_IN_TEST
// (the .exe) and LUMIVANE_WINE (the emulator) set and a Wine prefix ready.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/test_support/environment.h"
#include "client/audio_in/linux/test_support/tone.h"
#include "tests/support/pulse_daemon.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

constexpr double MIC_HZ = 660;
constexpr double AMPLITUDE = 0.25;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

TEST(WindowsAudioInTest, TheWindowsMicrophoneSourceHearsTheTone) {
    const std::string wine = environment("LUMIVANE_WINE");
    const std::string program = environment("LUMIVANE_WINDOWS_AUDIO_IN_TEST");
    ASSERT_FALSE(wine.empty() || program.empty())
        << "LUMIVANE_WINE and LUMIVANE_WINDOWS_AUDIO_IN_TEST name the emulator and the suite";
    std::string why_not;
    test::PulseDaemon* pulse = test::shared_pulse_daemon(&why_not);
    ASSERT_NE(pulse, nullptr) << "no PulseAudio daemon: " << why_not;
    auto mic = test::TonePlayer::start({MIC_HZ, AMPLITUDE, "mic_feed", std::nullopt});
    ASSERT_TRUE(mic) << mic.error();
    // A player slow to start on a loaded machine must not be taken for a capture fault.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto recorded = pulse->record("mic", 100ms);
        if (recorded && test::tone_level(test::left_channel(*recorded), MIC_HZ) > AMPLITUDE / 2) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the microphone carries no tone";
    }

    // Wine's sound driver finds the daemon through PULSE_SERVER, which the daemon set.
    ASSERT_TRUE(test::set_environment("LUMIVANE_TEST_MIC_TONE",
                                      std::to_string(MIC_HZ) + " " + std::to_string(AMPLITUDE)));
    ASSERT_TRUE(test::set_environment("WINEDEBUG", "-all"));
    // The output goes to a file: Wine's services inherit the program's descriptors and outlive
    // it, so a pipe would not end with the program.
    const std::filesystem::path folder = test::make_temporary_folder("windows-audio-in");
    const std::string log = (folder / "output").string();
    int status = -1;
    test::run_and_capture({"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log, wine, program,
                           "--gtest_filter=WasapiCaptureTest.Microphone*", "--gtest_color=no"},
                          &status);
    test::unset_environment("LUMIVANE_TEST_MIC_TONE");
    std::ifstream file(log);
    const std::string output{std::istreambuf_iterator<char>(file), {}};
    std::filesystem::remove_all(folder);
    EXPECT_EQ(status, 0) << output;
    // Passed, not skipped.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    const size_t heard = output.find("microphone under test:");
    if (heard != std::string::npos) {
        std::printf("%s\n", output.substr(heard, output.find('\n', heard) - heard).c_str());
    }
}

}  // namespace
}  // namespace lumivane
