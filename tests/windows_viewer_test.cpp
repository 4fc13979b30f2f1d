// One Session across both systems: the Linux `lumivane-cli host` shares a window with a known
// pattern and a tone through the Linux relay, and the Windows build's `lumivane-cli.exe watch`
// runs under Wine, decoding with Media Foundation, playing through WASAPI into the test's
// PulseAudio and saving its pictures through the Windows Imaging Component. (The Windows probe's
// Welcome and pinning failure are client/cli/win32/cli_test.sh's.)
//
// Run by scripts/windows/test.sh after the Windows build, with LUMIVANE_WINDOWS_CLI (the .exe)
// and LUMIVANE_WINE (the emulator) set and a Wine prefix ready.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/cli/test_support/read_png.h"
#include "tests/support/child_process.h"
#include "tests/support/cli_test.h"
#include "tests/support/pattern_psnr.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tone_window.h"
#include "tests/support/watch_line.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;

constexpr uint16_t WIDTH = 320, HEIGHT = 200;
constexpr double TONE_HZ = 660;
constexpr double TONE_AMPLITUDE = 0.25;
// The pattern's steps tell apart by luma as in the Linux suite (the right one scores 37 to 43 dB,
// another about 13 dB). Wine's decoder also converts colours from BT.709 to BT.601 on the way
// out, which moves the luma of coloured areas: 27 dB measured here.
constexpr double MIN_PSNR_DB = 20.0;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class WindowsViewerTest : public test::CliTest {
  protected:
    void SetUp() override {
        wine_ = environment("LUMIVANE_WINE");
        windows_cli_ = environment("LUMIVANE_WINDOWS_CLI");
        ASSERT_FALSE(wine_.empty() || windows_cli_.empty())
            << "LUMIVANE_WINE and LUMIVANE_WINDOWS_CLI name the emulator and lumivane-cli.exe";
        test::CliTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why_not;
        pulse_ = test::shared_pulse_daemon(&why_not);
        ASSERT_NE(pulse_, nullptr) << "no PulseAudio daemon: " << why_not;
        auto sink = pulse_->add_null_sink("app_out");
        ASSERT_TRUE(sink) << sink.error();
        fs::create_directories(work_ / "frames");
    }

    // lumivane-cli.exe under Wine; its console ends lines with CR LF, which ChildProcess keeps.
    std::unique_ptr<ChildProcess> windows_cli(std::vector<std::string> args) {
        return run_cli({wine_, windows_cli_}, std::move(args), {"WINEDEBUG=-all"});
    }

    static std::string line_of(const std::optional<std::string>& line) {
        std::string text = line.value_or("");
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        return text;
    }

    // The tone's level in what the speakers play over the next second, piece by piece: a Viewer
    // that started with a backlog plays up to 0.5 % fast until its buffer is back at 40 ms, which
    // can take twenty seconds. That moves a 660 Hz tone by 3 Hz, out of reach of a half-second
    // filter but not of a 100 ms one.
    double speakers_level() {
        auto heard = pulse_->record("speakers.monitor", 1s);
        EXPECT_TRUE(heard) << heard.error();
        if (!heard || heard->empty()) {
            return 0;
        }
        const std::vector<float> left = test::left_channel(*heard);
        return test::steady_tone_level(left, TONE_HZ);
    }

    std::string wine_, windows_cli_;
    test::PulseDaemon* pulse_ = nullptr;
};

TEST_F(WindowsViewerTest, AWindowsViewerSeesAndHearsALinuxHost) {
    auto tone = test::start_tone_window(TONE_HZ, TONE_AMPLITUDE, "Pattern", WIDTH, HEIGHT);
    ASSERT_TRUE(tone) << tone.error();
    const uint32_t window = desktop().open_window(tone->spec);
    desktop().draw_pattern(window, 5);
    desktop().sync();
    const std::string index = source_index("Pattern");
    ASSERT_FALSE(index.empty());

    auto host = cli({"host", "--source", index, "--software-encoder", "--audio", "app"});
    const auto code = host->read_line(15s);
    ASSERT_TRUE(code && std::regex_match(*code, std::regex("^[A-Z0-9]{3}-[A-Z0-9]{3}$")))
        << host->transcript();

    // The window redraws its picture 30 times a second, so that the Host sends a stream.
    std::jthread redraw([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            desktop().draw_pattern(window, 5);
            desktop().sync();
            std::this_thread::sleep_for(33ms);
        }
    });
    auto watch = windows_cli({"watch", *code, "--frames", (work_ / "frames").string()});
    ASSERT_EQ(line_of(watch->read_line(30s)), "Joined: 320 \u00d7 200 at 30 fps, with sound")
        << watch->transcript() << host->transcript();

    // Five seconds of pictures and sound; the tone must reach the speakers meanwhile.
    int decoded = 0, seconds = 0;
    double decode_ms = 0;
    bool sound = false;
    ASSERT_TRUE(watch->read_until(
        [&](const std::string& text) {
            const auto second = test::parse_watch_second(text);
            if (second && second->frames > 0) {
                decoded += second->decoded;
                decode_ms += second->decode_ms;
                ++seconds;
                sound |= second->sound_packets > 50 && second->sound_buffer_ms.value_or(0) > 0;
            }
            return seconds >= 5;
        },
        30s))
        << watch->transcript();
    // Wine's decoder hands back 24 to 29 pictures of every 30 here, fewer on a busy machine:
    // 20 a second shows the pictures flowing without counting Wine's losses against the Viewer.
    EXPECT_GE(decoded, 5 * 20) << watch->transcript();
    EXPECT_TRUE(sound) << watch->transcript();
    double heard = 0;
    for (const auto give_up = std::chrono::steady_clock::now() + 10s;
         heard < TONE_AMPLITUDE / 2 && std::chrono::steady_clock::now() < give_up;) {
        heard = speakers_level();
    }
    EXPECT_NEAR(heard, TONE_AMPLITUDE, TONE_AMPLITUDE * 0.2) << watch->transcript();

    // The Host ends the Session: the Windows Viewer says so and exits 0.
    redraw.request_stop();
    redraw.join();
    host->signal(SIGINT);
    EXPECT_EQ(host->wait(10s), 0) << host->transcript();
    EXPECT_TRUE(
        watch->read_until([](const std::string& l) { return line_of(l) == "Session ended."; }, 15s))
        << watch->transcript();
    EXPECT_EQ(watch->wait(15s), 0) << watch->transcript();

    std::vector<fs::path> pictures;
    for (const auto& entry : fs::directory_iterator(work_ / "frames")) {
        pictures.push_back(entry.path());
    }
    std::sort(pictures.begin(), pictures.end());
    ASSERT_GE(pictures.size(), std::size_t(decoded / 2));
    const test::DecodedPng last = test::read_png(pictures.back());
    ASSERT_EQ(last.width, WIDTH);
    ASSERT_EQ(last.height, HEIGHT);
    const double psnr = test::pattern_luma_psnr(last, WIDTH, HEIGHT, 5);
    EXPECT_GT(psnr, MIN_PSNR_DB) << pictures.back();
    EXPECT_LT(test::pattern_luma_psnr(last, WIDTH, HEIGHT, 9), MIN_PSNR_DB - 5)
        << "the threshold tells steps apart";
    std::printf(
        "Windows Viewer under Wine: %d pictures decoded in %d s (%.2f ms each), tone at "
        "%.3f (played at %.3f), last picture %.1f dB\n",
        decoded, seconds, decode_ms / std::max(seconds, 1), heard, TONE_AMPLITUDE, psnr);
}

}  // namespace
}  // namespace lumivane
