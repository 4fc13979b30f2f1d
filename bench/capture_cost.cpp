// The capture's cost per frame at 720p30 on both desktops: the X11 capture of an Xvfb screen and
// the PipeWire stream of a headless mutter's monitor (taken from mutter's own screen cast service,
// the stream a portal would hand over), each with a full-screen pattern animated at 30 fps. Beside
// ours, ffmpeg's x11grab reads the same Xvfb screen (it has no PipeWire input to compare with).
// Prints the frames delivered per second, this process's CPU per frame (the capture thread's
// work), the display server's CPU per frame, and how old a frame is when the callback gets it.
//
// Starts its own Xvfb and headless Wayland desktop.
//   capture_cost [--seconds 10]
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bench/bench_support.h"
#include "bench/x11_animation.h"
#include "client/capture/linux/pipewire_capture.h"
#include "client/capture/linux/test_support/wayland_test.h"
#include "client/capture/linux/x11_capture.h"
#include "client/capture/linux/x11_sources.h"
#include "client/clock/clock.h"

namespace {

using namespace lumivane;
using Clock = std::chrono::steady_clock;

constexpr PixelSize kSize{1280, 720};
constexpr uint32_t kFrameRate = 30;

struct Figures {
    uint64_t frames = 0;
    double seconds = 0, cpu_s = 0, server_cpu_s = 0;
    std::vector<double> age_ms;
};

void print(const char* who, const Figures& f) {
    const double n = static_cast<double>(f.frames);
    const auto age = bench::percentiles(f.age_ms);
    std::printf("  %-22s %5llu frames (%5.1f/s) | cpu %5.2f ms/frame | server %5.2f ms/frame", who,
                static_cast<unsigned long long>(f.frames), n / f.seconds, f.cpu_s * 1000 / n,
                f.server_cpu_s * 1000 / n);
    if (!f.age_ms.empty()) {
        std::printf(" | age p50 %.2f ms p99 %.2f ms", age.p50_ms, age.p99_ms);
    }
    std::printf("\n");
}

// Counts what an opened capture delivers for `seconds`, dropping each frame at once as the Host
// video thread would after converting it.
template <class Open>
std::optional<Figures> measure(Open open, pid_t server, double seconds) {
    Channel<std::pair<CaptureMessage, int64_t>> delivered;
    auto opened = open([sender = delivered.sender()](CaptureMessage m) {
        sender.send({std::move(m), now_100ns()});
    });
    if (!opened) {
        std::fprintf(stderr, "cannot capture: %s\n", opened.error().c_str());
        return std::nullopt;
    }
    // The first second settles the animation and the stream.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    while (delivered.try_receive()) {
    }
    Figures f;
    const double cpu_before = bench::cpu_seconds();
    const double server_before = bench::process_cpu_seconds(server);
    const auto started = Clock::now();
    const auto end = started + std::chrono::duration<double>(seconds);
    while (auto m = delivered.receive_until(end)) {
        auto* frame = std::get_if<CaptureFrame>(&m->first);
        if (!frame) {
            std::fprintf(stderr, "the capture ended\n");
            return std::nullopt;
        }
        ++f.frames;
        f.age_ms.push_back(static_cast<double>(m->second - frame->capture_time) / 1e4);
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    f.cpu_s = bench::cpu_seconds() - cpu_before;
    f.server_cpu_s = bench::process_cpu_seconds(server) - server_before;
    opened->capture.reset();
    return f.frames ? std::optional(f) : std::nullopt;
}

bool x11_case(double seconds) {
    auto server = test::Xvfb::start(kSize);
    if (!server) {
        std::fprintf(stderr, "Xvfb: %s\n", server.error().c_str());
        return false;
    }
    const auto animation = bench::start_animation((*server)->display(), kSize, kFrameRate);
    if (!animation) {
        std::fprintf(stderr, "the X11 animation did not start\n");
        return false;
    }
    X11SourceEnumerator sources((*server)->display(), 0);
    const std::vector<Source> monitors = sources.list_monitors();
    X11ScreenCapturer capturer((*server)->display());
    auto ours = monitors.empty() ? std::nullopt
                                 : measure(
                                       [&](CaptureCallback callback) {
                                           return capturer.open_capture(monitors[0].id(),
                                                                        kFrameRate, 1, callback);
                                       },
                                       (*server)->pid(), seconds);
    if (ours) {
        print("X11 (ours)", *ours);
    }
    // ffmpeg reads the screen and throws the pictures away: capture alone.
    const double before = bench::children_cpu_seconds();
    const double server_before = bench::process_cpu_seconds((*server)->pid());
    const std::string command =
        "ffmpeg -hide_banner -loglevel fatal -nostdin -f x11grab -framerate 30 -video_size "
        "1280x720 -i " +
        (*server)->display() + " -t " + std::to_string(seconds) +
        " -progress pipe:1 -f null -y /dev/null";
    const auto started = Clock::now();
    Figures f;
    if (FILE* progress = popen(command.c_str(), "r")) {
        // The last "frame=" line counts the whole run.
        char line[256];
        while (std::fgets(line, sizeof line, progress)) {
            if (std::strncmp(line, "frame=", 6) == 0) {
                f.frames = std::strtoull(line + 6, nullptr, 10);
            }
        }
        pclose(progress);
    }
    if (f.frames > 0) {
        f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        f.cpu_s = bench::children_cpu_seconds() - before;
        f.server_cpu_s = bench::process_cpu_seconds((*server)->pid()) - server_before;
        print("X11 (ffmpeg x11grab)", f);
    }
    kill(*animation, SIGKILL);
    waitpid(*animation, nullptr, 0);
    return ours.has_value();
}

bool wayland_case(double seconds) {
    auto session = test::WaylandSession::start(test::Compositor::Mutter);
    if (!session) {
        std::fprintf(stderr, "headless Wayland desktop: %s\n", session.error().c_str());
        return false;
    }
    test::PatternWindow window(**session, 0);
    window.animate(kFrameRate);
    auto cast = (*session)->cast_monitor(test::CursorMode::Embedded);
    if (!cast) {
        std::fprintf(stderr, "cast: %s\n", cast.error().c_str());
        return false;
    }
    auto ours = measure(
        [&](CaptureCallback callback) -> Result<OpenedCapture> {
            auto node = (*cast)->node();
            if (!node) {
                return fail(node.error());
            }
            return open_pipewire_capture(*node, kFrameRate, 1, callback);
        },
        (*session)->compositor_pid(), seconds);
    if (ours) {
        print("PipeWire (ours)", *ours);
    }
    return ours.has_value();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::stod(argv[i + 1]);
        }
    }
    std::printf("capture of a 1280 × 720 screen animated at 30 fps, %.0f s each\n", seconds);
    const bool x11 = x11_case(seconds);
    const bool wayland = wayland_case(seconds);
    return x11 && wayland ? 0 : 1;
}
