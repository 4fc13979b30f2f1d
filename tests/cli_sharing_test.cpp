// The companion tool as a person runs it, end to end on Xvfb: a relay process with a fresh
// certificate, `lumivane-cli host` sharing a window with a known pattern, and `lumivane-cli watch`
// decoding what arrives and saving it as PNG files, which must show the window's pictures.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/capture/linux/test_support/x11_test.h"
#include "client/cli/test_support/read_png.h"
#include "tests/support/child_process.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;

constexpr uint16_t WIDTH = 320, HEIGHT = 200;

// Luma PSNR of a saved picture against pattern step `step`, luma taken with BT.709's weights from
// the RGB of both. The picture went through BGRA → NV12, x264, decoding and back to RGB, so colour
// detail is lost in 4:2:0 and rounding, while the luma of the right picture stays close: 37 to
// 43 dB measured here. Another step of the pattern scores about 13 dB, so 24 dB tells the right
// picture from any other with room for encoder tuning.
constexpr double MIN_PSNR_DB = 24.0;

double luma_psnr(const test::DecodedPng& png, uint32_t step) {
    if (png.width != WIDTH || png.height != HEIGHT) {
        return 0;
    }
    auto luma = [](double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    double error = 0;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            uint8_t bgr[3];
            test::TestDesktop::pattern_pixel(x, y, step, bgr);
            const test::Rgb got = png.at(x, y);
            const double d = luma(got.r, got.g, got.b) - luma(bgr[2], bgr[1], bgr[0]);
            error += d * d;
        }
    }
    const double mse = error / (double(WIDTH) * HEIGHT);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// "30 frames, 29 decoded (1.25 ms each), 0 sound packets, 812 kbit/s", where a Session with sound
// adds what the sound output says before the bitrate.
struct SecondLine {
    int frames = 0, decoded = 0;
};
std::optional<SecondLine> parse_second(const std::string& line) {
    static const std::regex pattern(
        R"(^(\d+) frames, (\d+) decoded \(\d+\.\d\d ms each\), \d+ sound packets(, .*)?, \d+ kbit/s$)");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) {
        return std::nullopt;
    }
    return SecondLine{std::stoi(m[1]), std::stoi(m[2])};
}

std::vector<fs::path> saved_pictures(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // frame-000001.png, frame-000002.png, …
    return files;
}

class CliSharingTest : public test::X11Test {
  protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        work_ = fs::temp_directory_path() / ("cli_sharing_test." + std::to_string(getpid()));
        fs::remove_all(work_);
        fs::create_directories(work_ / "frames");

        auto cert =
            ChildProcess::start({LUMIVANE_RELAY_PATH, "generate-cert", "--out", work_ / "certs"});
        ASSERT_TRUE(cert) << cert.error();
        const auto fingerprint = (*cert)->read_line(10s);
        ASSERT_EQ((*cert)->wait(10s), 0) << (*cert)->transcript();
        ASSERT_TRUE(fingerprint);
        fingerprint_ = *fingerprint;

        auto relay =
            ChildProcess::start({LUMIVANE_RELAY_PATH, "--listen", "127.0.0.1:0", "--cert",
                                 work_ / "certs/cert.pem", "--key", work_ / "certs/key.pem"});
        ASSERT_TRUE(relay) << relay.error();
        relay_ = std::move(*relay);
        static const std::regex listening(R"(listening on 127\.0\.0\.1 port (\d+))");
        for (int i = 0; i < 100 && server_.empty(); ++i) {
            std::smatch m;
            const std::string log = relay_->errors();
            if (std::regex_search(log, m, listening)) {
                server_ = "127.0.0.1:" + m[1].str();
            } else {
                std::this_thread::sleep_for(50ms);
            }
        }
        ASSERT_FALSE(server_.empty()) << relay_->transcript();
    }

    void TearDown() override {
        if (!work_.empty()) {
            fs::remove_all(work_);
        }
    }

    // The companion tool with the relay's address and pin, on the test's X display.
    std::unique_ptr<ChildProcess> cli(std::vector<std::string> args,
                                      std::vector<std::string> environment = {}) {
        std::vector<std::string> argv{LUMIVANE_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        if (args[0] == "host" || args[0] == "watch") {
            argv.insert(argv.end(), {"--server", server_, "--fingerprint", fingerprint_});
        }
        environment.push_back("DISPLAY=" + display());
        auto child = ChildProcess::start(std::move(argv), std::move(environment));
        EXPECT_TRUE(child) << child.error();
        return child ? std::move(*child) : nullptr;
    }

    // The index `lumivane-cli sources` gives the window titled "Pattern".
    std::string pattern_index() {
        auto sources = cli({"sources"});
        auto line =
            sources->read_until([](const std::string& l) { return l.ends_with("  Pattern"); }, 10s);
        EXPECT_EQ(sources->wait(10s), 0) << sources->transcript();
        if (!line) {
            ADD_FAILURE() << "no Pattern window in the Share list\n" << sources->transcript();
            return "";
        }
        return line->substr(0, line->find(' '));
    }

    // Reads once-a-second lines until `decoded` frames have been decoded in all; false when
    // `timeout` passes first.
    static bool decodes(ChildProcess& watch, int decoded, std::chrono::seconds timeout) {
        int total = 0;
        return watch
            .read_until(
                [&](const std::string& line) {
                    const auto second = parse_second(line);
                    total += second ? second->decoded : 0;
                    return total >= decoded;
                },
                timeout)
            .has_value();
    }

    fs::path work_;
    std::string fingerprint_;
    std::string server_;
    std::unique_ptr<ChildProcess> relay_;
};

TEST_F(CliSharingTest, AViewerDecodesAndSavesTheSharedWindowAndTheHostEndsPolitely) {
    const uint32_t window = desktop().open_window(test::window_at(40, 30, WIDTH, HEIGHT));
    desktop().draw_pattern(window, 5);
    const std::string index = pattern_index();
    ASSERT_FALSE(index.empty());

    auto host = cli({"host", "--source", index, "--software-encoder"});
    const auto code = host->read_line(15s);
    ASSERT_TRUE(code && std::regex_match(*code, std::regex("^[A-Z0-9]{3}-[A-Z0-9]{3}$")))
        << host->transcript();

    // A Viewer that saves every picture: the first ones show step 5, then the window changes.
    auto watch = cli({"watch", *code, "--frames", work_ / "frames"});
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
    auto second = cli({"watch", *code});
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

}  // namespace
}  // namespace lumivane
