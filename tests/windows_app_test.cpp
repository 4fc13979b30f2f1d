// The Windows desktop app under Wine as a user meets it, against a Linux Host through the Linux
// relay: the app starts on its start screen, lists the Wine desktop's monitor and windows to
// share, joins the Host's Session by its Join Code and shows the Host's picture in the Viewer
// window while its sound plays into the test's PulseAudio; F11 makes the window full screen, the
// statistics overlay shows, and the "Host reconnecting…" banner appears when the Host is gone.
//
// The app runs as client/app/win32/test_support/app_probe.cpp: the real application run against
// the test relay (whose certificate is pinned there instead of the built-in one), with a thread
// that acts on its windows through window messages, as this test asks through numbered command
// files. What the screen shows is taken from the X server Wine draws on, and saved as PNG files
// into $LUMIVANE_TEST_SCREENSHOTS when that is set.
//
// Run by scripts/windows/test.sh after the Windows build, with LUMIVANE_WINE (the emulator) and
// LUMIVANE_WINDOWS_APP_PROBE (the .exe) set. LUMIVANE_TEST_WATCH_SECONDS sets how long the
// picture and the sound are measured (10 s unless set).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/audio_in/test_support/tone_level.h"
#include "tests/support/child_process.h"
#include "tests/support/cli_test.h"
#include "tests/support/pattern_psnr.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tone_window.h"
#include "tests/support/x11_screenshot.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using test::ChildProcess;

constexpr uint16_t WIDTH = 320, HEIGHT = 200;
constexpr uint32_t STEP = 5;
constexpr double TONE_HZ = 660;
constexpr double TONE_AMPLITUDE = 0.25;
// As in windows_viewer_test: the right step scores about 27 dB through Wine's decoder, another
// about 13 dB.
constexpr double MIN_PSNR_DB = 20.0;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class WindowsAppTest : public test::CliTest {
  protected:
    void SetUp() override {
        wine_ = environment("LUMIVANE_WINE");
        probe_path_ = environment("LUMIVANE_WINDOWS_APP_PROBE");
        ASSERT_FALSE(wine_.empty() || probe_path_.empty())
            << "LUMIVANE_WINE and LUMIVANE_WINDOWS_APP_PROBE name the emulator and the probe";
        test::CliTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why_not;
        pulse_ = test::shared_pulse_daemon(&why_not);
        ASSERT_NE(pulse_, nullptr) << "no PulseAudio daemon: " << why_not;
        auto sink = pulse_->add_null_sink("app_out");
        ASSERT_TRUE(sink) << sink.error();
        commands_ = work_ / "commands";
        fs::create_directories(commands_);
    }

    void start_app() {
        probe_ = run_cli({wine_, probe_path_},
                         {relay_.server, relay_.fingerprint, "Z:" + commands_.string()},
                         {"WINEDEBUG=-all"});
        ASSERT_NE(probe_, nullptr);
        ASSERT_TRUE(wait_for([](const std::string& l) { return l == "ready"; }, 60s))
            << transcript();
    }

    // The probe's next lines until one satisfies `wanted`; every line is kept, and the measuring
    // lines are taken in as they pass.
    std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& wanted,
                                        Clock::duration timeout) {
        const auto give_up = Clock::now() + timeout;
        while (Clock::now() < give_up) {
            auto line = probe_->read_line(give_up - Clock::now());
            if (!line) {
                return std::nullopt;
            }
            if (!line->empty() && line->back() == '\r') {
                line->pop_back();
            }
            take_in(*line);
            if (wanted(*line)) {
                return line;
            }
        }
        return std::nullopt;
    }

    void take_in(const std::string& line) {
        log_ += line + "\n";
        std::smatch m;
        static const std::regex FIRST("^first-picture (-?[0-9]+) ms$");
        static const std::regex SECOND("^second presents ([0-9]+) longest-gap ([0-9]+) ms$");
        if (std::regex_match(line, m, FIRST)) {
            first_picture_ms_ = std::stol(m[1]);
        } else if (std::regex_match(line, m, SECOND) && measuring_) {
            seconds_.push_back({std::stoi(m[1]), std::stoi(m[2])});
        }
    }

    // Asks the probe to act and returns its reply.
    std::string command(const std::string& line) {
        const std::string n = std::to_string(++commands_sent_);
        const fs::path temporary = commands_ / (n + ".tmp");
        std::ofstream(temporary) << line << "\n";
        fs::rename(temporary, commands_ / (n + ".cmd"));
        const std::string prefix = "reply " + n + " ";
        auto reply = wait_for([&](const std::string& l) { return starts_with(l, prefix); }, 30s);
        EXPECT_TRUE(reply) << line << "\n" << transcript();
        return reply ? reply->substr(prefix.size()) : "";
    }

    // Asks again every 200 ms until the reply satisfies `wanted`; the last reply.
    std::string poll(const std::string& line, const std::function<bool(const std::string&)>& wanted,
                     Clock::duration timeout) {
        const auto give_up = Clock::now() + timeout;
        std::string reply;
        do {
            reply = command(line);
            if (wanted(reply)) {
                break;
            }
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < give_up);
        return reply;
    }

    test::DecodedPng screenshot(const std::string& name) {
        auto shot = test::grab_screen(display());
        EXPECT_TRUE(shot) << shot.error();
        if (!shot) {
            return {};
        }
        const std::string folder = environment("LUMIVANE_TEST_SCREENSHOTS");
        if (!folder.empty()) {
            const Status saved =
                test::write_rgb_png(*shot, folder + "/windows_app_" + name + ".png");
            EXPECT_TRUE(saved) << saved.error();
        }
        return std::move(*shot);
    }

    std::string transcript() const { return log_ + (probe_ ? probe_->errors() : ""); }

    struct Second {
        int presents;
        int longest_gap_ms;
    };

    std::string wine_, probe_path_;
    test::PulseDaemon* pulse_ = nullptr;
    fs::path commands_;
    std::unique_ptr<ChildProcess> probe_;
    int commands_sent_ = 0;
    std::string log_;
    std::optional<long> first_picture_ms_;
    bool measuring_ = false;
    std::vector<Second> seconds_;
};

// The Viewer window's client area in a screenshot, sampled down to the stream's size.
test::DecodedPng client_area(const test::DecodedPng& shot, const std::string& viewer) {
    std::smatch m;
    static const std::regex CLIENT("client (-?[0-9]+) (-?[0-9]+) ([0-9]+) ([0-9]+)");
    test::DecodedPng picture;
    if (!std::regex_search(viewer, m, CLIENT)) {
        return picture;
    }
    const int left = std::stoi(m[1]), top = std::stoi(m[2]);
    const int width = std::stoi(m[3]), height = std::stoi(m[4]);
    picture.width = WIDTH;
    picture.height = HEIGHT;
    picture.rgb.resize(size_t(WIDTH) * HEIGHT * 3);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            const int sx = std::clamp(left + (2 * x + 1) * width / (2 * WIDTH), 0, shot.width - 1);
            const int sy =
                std::clamp(top + (2 * y + 1) * height / (2 * HEIGHT), 0, shot.height - 1);
            const test::Rgb rgb = shot.at(sx, sy);
            uint8_t* p = &picture.rgb[(size_t(y) * WIDTH + x) * 3];
            p[0] = uint8_t(rgb.r);
            p[1] = uint8_t(rgb.g);
            p[2] = uint8_t(rgb.b);
        }
    }
    return picture;
}

TEST_F(WindowsAppTest, TheAppJoinsALinuxHostAndShowsAndPlaysItsSession) {
    auto tone = test::start_tone_window(TONE_HZ, TONE_AMPLITUDE, "Pattern", WIDTH, HEIGHT);
    ASSERT_TRUE(tone) << tone.error();
    const uint32_t window = desktop().open_window(tone->spec);
    desktop().draw_pattern(window, STEP);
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
            desktop().draw_pattern(window, STEP);
            desktop().sync();
            std::this_thread::sleep_for(33ms);
        }
    });

    // A Windows program of the Wine desktop, to be offered in the Share list.
    auto notepad = ChildProcess::start({wine_, "notepad"}, [&] {
        std::vector<std::string> env = desktop_environment();
        env.push_back("WINEDEBUG=-all");
        return env;
    }());
    ASSERT_TRUE(notepad) << notepad.error();

    // The start screen.
    ASSERT_NO_FATAL_FAILURE(start_app());
    const std::string start = poll(
        "main", [](const std::string& r) { return contains(r, "Join with code"); }, 10s);
    EXPECT_TRUE(starts_with(start, "visible")) << start;
    for (const char* text :
         {"Button: Start Session", "Static: Or watch a Session with its Join Code:", "Edit: ",
          "Button: Join with code", "Static: Server: "}) {
        EXPECT_TRUE(contains(start, text)) << text << " not in " << start;
    }
    std::this_thread::sleep_for(500ms);  // let it paint
    screenshot("start");

    // The share screen lists the Wine desktop's monitor and its windows (after the prompt, where
    // Windows offers no hardware encoder). Notepad may still be starting: the screen is entered
    // again until its window is listed, as a user would.
    std::string shown, sources;
    for (const auto give_up = Clock::now() + 30s; Clock::now() < give_up;) {
        command("click 100");
        shown = poll(
            "main",
            [](const std::string& r) {
                return contains(r, "Go live") || contains(r, "Use software encoder");
            },
            10s);
        if (contains(shown, "Use software encoder")) {
            screenshot("prompt");
            command("click 109");
            shown = poll(
                "main", [](const std::string& r) { return contains(r, "Go live"); }, 10s);
        }
        sources = command("items 104");
        if (contains(sources, "Notepad")) {
            break;
        }
        command("click 107");
        std::this_thread::sleep_for(1s);
    }
    std::printf("Share list: %s\n", sources.c_str());
    EXPECT_TRUE(contains(shown, "Static: Share:")) << shown;
    EXPECT_TRUE(contains(sources, "Notepad")) << sources;
    std::this_thread::sleep_for(300ms);
    screenshot("share");
    command("click 107");
    poll(
        "main", [](const std::string& r) { return contains(r, "Join with code"); }, 10s);

    // Joining opens the Viewer window with the Host's picture, and its sound plays.
    command("join " + *code);
    ASSERT_TRUE(wait_for([](const std::string& l) { return starts_with(l, "first-picture"); }, 30s))
        << transcript() << host->transcript();
    const std::string viewer = command("viewer");
    EXPECT_TRUE(starts_with(viewer, "title Lumivane | full-screen 0")) << viewer;
    EXPECT_TRUE(starts_with(command("main"), "hidden"));
    std::this_thread::sleep_for(1s);
    const test::DecodedPng watching = screenshot("viewer");
    const double psnr = test::pattern_luma_psnr(client_area(watching, viewer), WIDTH, HEIGHT, STEP);
    EXPECT_GT(psnr, MIN_PSNR_DB) << viewer;

    // Picture and sound over the measured time: every second shows pictures, and the tone
    // plays in every tenth of a second.
    const int asked_seconds = std::atoi(environment("LUMIVANE_TEST_WATCH_SECONDS").c_str());
    const int watch_seconds = asked_seconds > 0 ? asked_seconds : 10;
    measuring_ = true;
    auto heard = pulse_->record("speakers.monitor", std::chrono::seconds(watch_seconds));
    ASSERT_TRUE(heard) << heard.error();
    wait_for([](const std::string&) { return false; }, 1500ms);  // the last second's line
    measuring_ = false;
    const std::vector<float> left = test::left_channel(*heard);
    constexpr size_t PIECE = 4800;  // 100 ms at 48 kHz
    int pieces = 0, quiet = 0;
    double loudest = 0;
    std::string tenths;  // '#' where the tone plays, '.' where it does not
    for (size_t at = 0; at + PIECE <= left.size(); at += PIECE, ++pieces) {
        const double level =
            test::steady_tone_level(std::span<const float>(left).subspan(at, PIECE), TONE_HZ);
        loudest = std::max(loudest, level);
        quiet += level < TONE_AMPLITUDE / 2;
        tenths += level < TONE_AMPLITUDE / 2 ? '.' : '#';
    }
    int fewest = seconds_.empty() ? 0 : seconds_.front().presents, longest_gap = 0;
    for (const Second& s : seconds_) {
        fewest = std::min(fewest, s.presents);
        longest_gap = std::max(longest_gap, s.longest_gap_ms);
    }
    std::printf(
        "Windows app under Wine: first picture %ld ms after Join; over %d s: %zu seconds of "
        "pictures, fewest %d pictures in a second, longest wait between two %d ms; the tone in %d "
        "of %d tenths of a second (loudest %.3f, played at %.3f): %s; picture %.1f dB\n",
        first_picture_ms_.value_or(-1), watch_seconds, seconds_.size(), fewest, longest_gap,
        pieces - quiet, pieces, loudest, TONE_AMPLITUDE, tenths.c_str(), psnr);
    // Wine's decoder and sound on a shared, busy build machine fall far short of a PC's figures
    // (printed above, not judged here): what is checked is that pictures keep coming and that the
    // tone reaches the speakers at the Host's level.
    EXPECT_GE(seconds_.size(), size_t(watch_seconds / 2)) << transcript();
    EXPECT_NEAR(loudest, TONE_AMPLITUDE, TONE_AMPLITUDE * 0.2);
    EXPECT_LT(quiet, pieces) << "the tone never played";

    // Full screen on F11, back on Escape.
    command("key F11");
    const std::string full = poll(
        "viewer", [](const std::string& r) { return contains(r, "full-screen 1"); }, 10s);
    EXPECT_TRUE(contains(full, "full-screen 1")) << full;
    std::this_thread::sleep_for(1s);
    screenshot("full_screen");
    command("key ESCAPE");
    const std::string windowed = poll(
        "viewer", [](const std::string& r) { return contains(r, "full-screen 0"); }, 10s);
    EXPECT_TRUE(contains(windowed, "full-screen 0")) << windowed;

    // The statistics overlay, switched on from the menu.
    command("menu 4");
    std::this_thread::sleep_for(1500ms);
    screenshot("statistics");

    // The Host is gone: the banner says it is reconnecting, and so does the title.
    redraw.request_stop();
    redraw.join();
    host->signal(SIGKILL);
    const std::string reconnecting = poll(
        "viewer", [](const std::string& r) { return contains(r, "banner 1"); }, 30s);
    EXPECT_TRUE(starts_with(reconnecting, "title Lumivane: Host reconnecting\u2026"))
        << reconnecting;
    EXPECT_TRUE(contains(reconnecting, "banner 1 Host reconnecting\u2026")) << reconnecting;
    std::this_thread::sleep_for(500ms);
    screenshot("reconnecting");

    // Leaving returns to the start screen; closing the main window ends the app.
    command("leave");
    const std::string back = poll(
        "main", [](const std::string& r) { return starts_with(r, "visible"); }, 15s);
    EXPECT_TRUE(contains(back, "Button: Join with code")) << back;
    EXPECT_EQ(command("viewer"), "none");
    command("close");
    EXPECT_TRUE(wait_for([](const std::string& l) { return l == "ended"; }, 30s)) << transcript();
    EXPECT_EQ(probe_->wait(15s), 0) << transcript();
    (*notepad)->signal(SIGKILL);
}

}  // namespace
}  // namespace lumivane
