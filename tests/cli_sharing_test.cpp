// The companion tool as a person runs it, end to end on Xvfb and on a Wayland desktop (headless
// sway with xdg-desktop-portal): a relay process with a fresh certificate, `lumivane-cli host`
// sharing a window with a known pattern, and `lumivane-cli watch` decoding what arrives and saving
// it as PNG files, which must show the window's pictures.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/capture/linux/test_support/wayland_test.h"
#include "client/cli/test_support/read_png.h"
#include "tests/support/child_process.h"
#include "tests/support/cli_test.h"
#include "tests/support/pattern_psnr.h"
#include "tests/support/watch_line.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;

constexpr uint16_t WIDTH = 320, HEIGHT = 200;

// Luma PSNR of a saved picture against pattern step `step`. The picture went through BGRA → NV12,
// x264, decoding and back to RGB, so colour detail is lost in 4:2:0 and rounding, while the luma
// of the right picture stays close: 37 to 43 dB measured here. Another step of the pattern scores
// about 13 dB, so 24 dB tells the right picture from any other with room for encoder tuning.
constexpr double MIN_PSNR_DB = 24.0;
// The whole 720p screen at the same bitrate keeps less detail of the busy pattern: 24 to 29 dB
// measured here, while another step scores about 13 dB.
constexpr double MIN_720P_PSNR_DB = 20.0;

double luma_psnr(const test::DecodedPng& png, uint32_t step) {
    return test::pattern_luma_psnr(png, WIDTH, HEIGHT, step);
}

using test::parse_watch_second;

std::vector<fs::path> saved_pictures(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // frame-000001.png, frame-000002.png, …
    return files;
}

// Reads once-a-second lines until `decoded` frames have been decoded in all; false when `timeout`
// passes first.
bool decodes(ChildProcess& watch, int decoded, std::chrono::seconds timeout) {
    int total = 0;
    return watch
        .read_until(
            [&](const std::string& line) {
                const auto second = parse_watch_second(line);
                total += second ? second->decoded : 0;
                return total >= decoded;
            },
            timeout)
        .has_value();
}

class CliSharingTest : public test::CliTest {
  protected:
    void SetUp() override {
        test::CliTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        fs::create_directories(work_ / "frames");
    }

    // The index `lumivane-cli sources` gives the window titled "Pattern".
    std::string pattern_index() { return source_index("Pattern"); }

    // `lumivane-cli host` sharing a new window that shows pattern step 5; `code` is the first
    // line it prints (the Join Code when all goes well).
    std::unique_ptr<ChildProcess> host_sharing_pattern(uint32_t& window, std::string& code) {
        window = desktop().open_window(test::window_at(40, 30, WIDTH, HEIGHT));
        desktop().draw_pattern(window, 5);
        const std::string index = pattern_index();
        if (index.empty()) {
            return nullptr;
        }
        auto host = cli({"host", "--source", index, "--software-encoder"});
        code = host->read_line(15s).value_or("");
        return host;
    }
};

TEST_F(CliSharingTest, AViewerDecodesAndSavesTheSharedWindowAndTheHostEndsPolitely) {
    uint32_t window = 0;
    std::string code;
    auto host = host_sharing_pattern(window, code);
    ASSERT_TRUE(host);
    ASSERT_TRUE(std::regex_match(code, std::regex("^[A-Z0-9]{3}-[A-Z0-9]{3}$")))
        << host->transcript();

    // A Viewer that saves every picture: the first ones show step 5, then the window changes.
    auto watch = cli({"watch", code, "--frames", work_ / "frames"});
    const auto joined = watch->read_line(15s);
    ASSERT_TRUE(joined.value_or("").starts_with("Joined: 320 \u00d7 200 at 30 fps, "))
        << watch->transcript();
    ASSERT_TRUE(host->read_until([](const std::string& l) { return l == "Viewers: 1"; }, 10s))
        << host->transcript();
    ASSERT_TRUE(decodes(*watch, 1, 10s)) << watch->transcript();
    desktop().draw_pattern(window, 9);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(decodes(*watch, 1, 10s)) << watch->transcript();

    // Leaving: the Viewer exits 0 and the Host sees the count fall.
    watch->signal(SIGINT);
    ASSERT_EQ(watch->wait(10s), 0) << watch->transcript();
    ASSERT_TRUE(host->read_until([](const std::string& l) { return l == "Viewers: 0"; }, 10s))
        << host->transcript();

    const std::vector<fs::path> pictures = saved_pictures(work_ / "frames");
    ASSERT_GE(pictures.size(), 2u);
    const test::DecodedPng first = test::read_png(pictures.front());
    const test::DecodedPng last = test::read_png(pictures.back());
    ASSERT_EQ(first.width, WIDTH);
    ASSERT_EQ(first.height, HEIGHT);
    const double first_psnr = luma_psnr(first, 5);
    const double last_psnr = luma_psnr(last, 9);
    EXPECT_GT(first_psnr, MIN_PSNR_DB) << pictures.front();
    EXPECT_GT(last_psnr, MIN_PSNR_DB) << pictures.back();
    EXPECT_LT(luma_psnr(last, 5), MIN_PSNR_DB - 8) << "the threshold tells steps apart";
    RecordProperty("first_psnr_db", std::to_string(first_psnr));
    RecordProperty("last_psnr_db", std::to_string(last_psnr));
    std::printf("PSNR of the first and last saved pictures: %.1f dB, %.1f dB (%zu pictures)\n",
                first_psnr, last_psnr, pictures.size());

    // A second Viewer decodes without saving; the window closes; then the Host ends the Session.
    auto second = cli({"watch", code});
    ASSERT_TRUE(
        second->read_until([](const std::string& l) { return l.starts_with("Joined: "); }, 15s))
        << second->transcript();
    ASSERT_TRUE(decodes(*second, 1, 10s)) << second->transcript();
    desktop().destroy(window);
    EXPECT_TRUE(host->read_until(
        [](const std::string& l) {
            return l == "The shared window closed. Choose another Source to keep sharing.";
        },
        10s))
        << host->transcript();
    host->signal(SIGINT);
    EXPECT_EQ(host->wait(10s), 0) << host->transcript();
    EXPECT_TRUE(second->read_until([](const std::string& l) { return l == "Session ended."; }, 10s))
        << second->transcript();
    EXPECT_EQ(second->wait(10s), 0) << second->transcript();
}

// With the relay gone nobody answers the goodbye: both programs still end soon after SIGTERM.
TEST_F(CliSharingTest, HostAndViewerEndPromptlyWhenTheRelayIsGone) {
    uint32_t window = 0;
    std::string code;
    auto host = host_sharing_pattern(window, code);
    ASSERT_TRUE(host);
    ASSERT_FALSE(code.empty()) << host->transcript();
    auto watch = cli({"watch", code, "--mute"});
    ASSERT_TRUE(watch->read_line(15s).value_or("").starts_with("Joined: ")) << watch->transcript();

    relay_.process->signal(SIGKILL);
    ASSERT_TRUE(relay_.process->wait(5s));
    for (auto* program : {watch.get(), host.get()}) {
        const auto asked = std::chrono::steady_clock::now();
        program->signal(SIGTERM);
        EXPECT_TRUE(program->wait(5s)) << program->transcript();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << program->transcript();
    }
}

// A Host killed outright: its Viewer hears within seconds that the Host is reconnecting (the
// issue's limit is 5 s). Then the relay is stopped: the Viewer says so at once (limit 2 s) and the
// relay exits cleanly. The limits are asserted at twice their size for a loaded machine; the
// times measured are printed.
TEST_F(CliSharingTest, AViewerHearsOfAKilledHostAndOfTheRelayStopping) {
    uint32_t window = 0;
    std::string code;
    auto host = host_sharing_pattern(window, code);
    ASSERT_TRUE(host);
    ASSERT_FALSE(code.empty()) << host->transcript();
    auto watch = cli({"watch", code, "--mute"});
    ASSERT_TRUE(watch->read_line(15s).value_or("").starts_with("Joined: ")) << watch->transcript();
    ASSERT_TRUE(decodes(*watch, 1, 10s)) << watch->transcript();

    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    host->signal(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(
        watch->read_until([](const std::string& l) { return l == "HostReconnecting"; }, 20s))
        << watch->transcript();
    const auto reconnecting = Clock::now() - killed;
    std::printf("HostReconnecting %.2f s after the Host was killed\n", seconds(reconnecting));
    EXPECT_LT(reconnecting, 10s);

    relay_.process->signal(SIGTERM);
    const auto stopped = Clock::now();
    const auto end =
        watch->read_until([](const std::string& l) { return !parse_watch_second(l); }, 10s);
    const auto told = Clock::now() - stopped;
    ASSERT_TRUE(end) << watch->transcript();
    std::printf("\"%s\" %.2f s after the relay was sent SIGTERM\n", end->c_str(), seconds(told));
    EXPECT_TRUE(*end == "Session ended." ||
                end->starts_with("Talking to the server failed: the peer closed the connection"))
        << watch->transcript();
    EXPECT_LT(told, 4s);
    EXPECT_EQ(relay_.process->wait(5s), 0) << relay_.process->transcript();
    EXPECT_TRUE(watch->wait(5s)) << watch->transcript();
}

TEST_F(CliSharingTest, RefusalsSayWhyAndExitOne) {
    auto watch = cli({"watch", "ZZZ-ZZZ"});
    EXPECT_EQ(watch->read_line(15s).value_or(""),
              "There's no Session with that code. Check it with the Host.");
    EXPECT_EQ(watch->wait(10s), 1) << watch->transcript();

    desktop().open_window(test::window_at(0, 0, WIDTH, HEIGHT));
    const std::string index = pattern_index();
    ASSERT_FALSE(index.empty());
    auto host = cli({"host", "--source", index}, {"LUMIVANE_NO_HARDWARE_ENCODER=1"});
    EXPECT_TRUE(host->read_line(15s).value_or("").starts_with(
        "This PC has no hardware video encoder Lumivane can use."))
        << host->transcript();
    EXPECT_EQ(host->wait(10s), 1) << host->transcript();

    auto gone = cli({"host", "--source", "999", "--software-encoder"});
    EXPECT_EQ(gone->wait(10s), 2) << gone->transcript();
    EXPECT_NE(gone->errors().find("there is no Source 999"), std::string::npos)
        << gone->transcript();
}

// On Wayland the Share list has the portal's entry, and the desktop's portal (set to pick the one
// output without a dialog) says what is shared: here a full-screen window of the pattern.
class CliSharingOnWaylandTest : public test::CliTestOn<test::PortalDesktopTest> {};

TEST_F(CliSharingOnWaylandTest, AViewerDecodesTheScreenTheHostSharesThroughThePortal) {
    fs::create_directories(work_ / "frames");
    test::PatternWindow window(session(), 5);
    ASSERT_EQ(source_index("Choose what to share\u2026"), "0");

    auto host = cli({"host", "--source", "portal", "--software-encoder"});
    const auto code = host->read_line(20s);
    ASSERT_TRUE(code && std::regex_match(*code, std::regex("^[A-Z0-9]{3}-[A-Z0-9]{3}$")))
        << host->transcript();
    auto watch = cli({"watch", *code, "--frames", work_ / "frames"});
    const auto joined = watch->read_line(15s);
    ASSERT_TRUE(joined.value_or("").starts_with("Joined: 1280 \u00d7 720 at 30 fps, "))
        << watch->transcript();
    // The portal's backend sends a picture only when the screen changes, so the window draws its
    // step again until one is decoded.
    auto shows = [&](uint32_t step) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            window.show(step);
            if (decodes(*watch, 1, 2s)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(shows(5)) << watch->transcript();
    ASSERT_TRUE(shows(9)) << watch->transcript();
    // The last picture saved must be a settled one of step 9: the first after the change may be
    // rough (caught while the window redrew, or encoded at a bitrate just lowered on a busy
    // machine), and only more of the same screen lets the encoder refine it, as a still screen
    // does on X11.
    for (int redraw = 0; redraw < 10; ++redraw) {
        window.show(9);
        std::this_thread::sleep_for(150ms);
    }
    watch->signal(SIGINT);
    ASSERT_EQ(watch->wait(10s), 0) << watch->transcript();
    host->signal(SIGINT);
    EXPECT_EQ(host->wait(10s), 0) << host->transcript();

    const std::vector<fs::path> pictures = saved_pictures(work_ / "frames");
    ASSERT_GE(pictures.size(), 2u);
    // The Viewer starts from the relay's newest keyframe, which may be older than step 5 (the
    // screen as the Host went live), and decodes its way to the present: step 5 is among the
    // pictures before step 9.
    double first_psnr = 0;
    for (const fs::path& picture : pictures) {
        first_psnr =
            std::max(first_psnr, test::pattern_luma_psnr(test::read_png(picture), 1280, 720, 5));
    }
    const test::DecodedPng last = test::read_png(pictures.back());
    const double last_psnr = test::pattern_luma_psnr(last, 1280, 720, 9);
    const double other_psnr = test::pattern_luma_psnr(last, 1280, 720, 5);
    EXPECT_GT(first_psnr, MIN_720P_PSNR_DB) << "no picture of step 5";
    EXPECT_GT(last_psnr, MIN_720P_PSNR_DB) << pictures.back();
    EXPECT_LT(other_psnr, MIN_720P_PSNR_DB - 4) << "the threshold tells steps apart";
    std::printf(
        "PSNR of the best picture of step 5 and the last on Wayland: %.1f dB, %.1f dB (%.1f dB "
        "against the other step)\n",
        first_psnr, last_psnr, other_psnr);
}

}  // namespace
}  // namespace lumivane
