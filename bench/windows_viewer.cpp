// The Windows Viewer under Wine beside the Linux one, on the same 720p30 Session: a full-screen
// animation whose owner plays a tone, shared by `lumivane-cli host --quality 720 --fps 30
// --audio app` through a local relay, watched for the given time first by `lumivane-cli watch`
// and then by `lumivane-cli.exe watch` under Wine. For each: frames received and decoded (every
// one must be; the last second's may still be decoding when it stops), the decode time per frame,
// and the sound as played on the speakers after the first seconds (10 ms stretches where the
// tone was missing). Run it with a Wine prefix (WINEPREFIX) that has been started once.
//
//   windows_viewer WINE LUMIVANE-CLI.EXE [seconds, default 30]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/x11_animation.h"
#include "client/audio_in/linux/test_support/tone.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/relay_process.h"
#include "tests/support/watch_line.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;

constexpr double TONE_HZ = 660;
constexpr double TONE_AMPLITUDE = 0.25;

struct Watched {
    long frames = 0, decoded = 0, seconds = 0;
    double decode_ms_sum = 0;  // of the per-second means
    long gaps = 0, stretches = 0;
};

// Counts 10 ms stretches of the speakers' left channel where the tone is below a quarter of its
// level: the sound's gaps.
void count_gaps(const std::vector<float>& stereo, Watched& watched) {
    const std::vector<float> left = test::left_channel(stereo);
    constexpr std::size_t STRETCH = 480;
    for (std::size_t i = 0; i + STRETCH <= left.size(); i += STRETCH) {
        double sum = 0;
        for (std::size_t j = i; j < i + STRETCH; ++j) {
            sum += double(left[j]) * left[j];
        }
        ++watched.stretches;
        if (std::sqrt(sum / STRETCH) < TONE_AMPLITUDE / std::sqrt(2.0) / 4) {
            ++watched.gaps;
        }
    }
}

Watched watch(std::vector<std::string> command, const std::string& code,
              const test::RelayProcess& relay, test::PulseDaemon& pulse, int seconds) {
    command.insert(command.end(),
                   {"watch", code, "--server", relay.server, "--fingerprint", relay.fingerprint});
    Watched watched;
    auto viewer = ChildProcess::start(std::move(command), {"WINEDEBUG=-all"});
    if (!viewer || !(*viewer)->read_until(
                       [](const std::string& l) { return l.starts_with("Joined: "); }, 60s)) {
        std::fprintf(stderr, "the Viewer did not join: %s\n",
                     viewer ? (*viewer)->transcript().c_str() : viewer.error().c_str());
        return watched;
    }
    // Every line counts; the sound is recorded once the first seconds have settled (Wine's
    // decoder and sound start).
    constexpr int SETTLE = 3;
    std::thread recorder;
    const auto counted = [&](const std::string& text) {
        const auto second = test::parse_watch_second(text);
        if (!second) {
            return false;
        }
        watched.frames += second->frames;
        watched.decoded += second->decoded;
        watched.decode_ms_sum += second->decode_ms;
        if (++watched.seconds == SETTLE) {
            recorder = std::thread([&] {
                auto heard =
                    pulse.record("speakers.monitor", std::chrono::seconds(seconds - SETTLE - 1));
                if (heard) {
                    count_gaps(*heard, watched);
                }
            });
        }
        return watched.seconds >= seconds;
    };
    (void)(*viewer)->read_until(counted, std::chrono::seconds(seconds + 30));
    if (recorder.joinable()) {
        recorder.join();
    }
    (*viewer)->signal(SIGKILL);
    (*viewer)->wait(10s);
    return watched;
}

void print(const char* name, const Watched& w) {
    std::printf("  %-34s %7ld %8ld %8ld %10.2f %9ld of %ld\n", name, w.frames, w.decoded,
                w.frames - w.decoded, w.seconds ? w.decode_ms_sum / double(w.seconds) : 0.0, w.gaps,
                w.stretches);
}

}  // namespace
}  // namespace lumivane

int main(int argc, char** argv) {
    using namespace lumivane;
    if (argc < 3) {
        std::fprintf(stderr, "usage: windows_viewer WINE LUMIVANE-CLI.EXE [seconds]\n");
        return 2;
    }
    const std::string wine = argv[1], exe = fs::absolute(argv[2]).string();
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
    const fs::path work =
        fs::temp_directory_path() / ("windows_viewer." + std::to_string(getpid()));
    fs::create_directories(work);

    auto pulse = test::PulseDaemon::start();
    if (!pulse) {
        std::fprintf(stderr, "no PulseAudio daemon: %s\n", pulse.error().c_str());
        return 1;
    }
    (void)(*pulse)->add_null_sink("app_out");
    test::ToneOptions tone;
    tone.frequency = TONE_HZ;
    tone.amplitude = TONE_AMPLITUDE;
    tone.sink = "app_out";
    auto player = test::TonePlayer::start(tone);
    if (!player) {
        std::fprintf(stderr, "the tone did not start: %s\n", player.error().c_str());
        return 1;
    }
    const PixelSize size{1280, 720};
    auto xvfb = test::Xvfb::start(size);
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
        return 1;
    }
    const std::string display = (*xvfb)->display();
    const auto animation = bench::start_animation(
        display, size, 30, static_cast<uint32_t>((*player)->pid()), "Animation");
    if (!animation) {
        std::fprintf(stderr, "the animation did not start\n");
        return 1;
    }
    auto relay = test::start_relay_process(LUMIVANE_RELAY_PATH, work);
    if (!relay) {
        std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
        return 1;
    }
    const std::vector<std::string> display_env{"DISPLAY=" + display};
    std::string index;
    if (auto sources = ChildProcess::start({LUMIVANE_CLI_PATH, "sources"}, display_env)) {
        const auto line = (*sources)->read_until(
            [](const std::string& l) { return l.ends_with("  Animation"); }, 10s);
        index = line ? line->substr(0, line->find(' ')) : "";
    }
    auto host =
        ChildProcess::start({LUMIVANE_CLI_PATH, "host", "--source", index, "--quality", "720",
                             "--fps", "30", "--software-encoder", "--audio", "app", "--server",
                             relay->server, "--fingerprint", relay->fingerprint},
                            display_env);
    const auto code = host ? (*host)->read_line(15s) : std::nullopt;
    if (!code) {
        std::fprintf(stderr, "the Host did not go live: %s\n",
                     host ? (*host)->transcript().c_str() : host.error().c_str());
        return 1;
    }

    std::printf("A 1280 x 720 animation at 30 fps with a %.0f Hz tone, watched %d s by each:\n",
                TONE_HZ, seconds);
    std::printf("  %-34s %7s %8s %8s %10s %15s\n", "Viewer", "frames", "decoded", "dropped",
                "decode ms", "sound gaps/10ms");
    print("lumivane-cli watch (Linux, FFmpeg)",
          watch({LUMIVANE_CLI_PATH}, *code, *relay, **pulse, seconds));
    print("lumivane-cli.exe watch (Wine, MF)", watch({wine, exe}, *code, *relay, **pulse, seconds));
    (*host)->signal(SIGINT);
    (*host)->wait(10s);
    kill(*animation, SIGKILL);
    fs::remove_all(work);
    return 0;
}
