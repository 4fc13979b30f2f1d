// The Viewer's picture path, frame by frame: decode (FFmpeg, software here) and present at 720p30
// and 1080p60 into a 960 × 540 window (the Viewer window's size), with each presenter (OpenGL
// through Qt, and the software one), each also with the statistics panel shown; beside
// `ffmpeg -i ... -f null -` decoding the same stream and ffplay showing it in a window of the same
// size. Prints our CPU per presented frame and per second of watching (decode and present, and
// the X server's share) beside ffplay's, and what the panel costs per frame with each presenter:
// its text changes twice a second, as the video thread hands it over.
//
// Starts its own Xvfb.  viewer_pipeline [--frames 300] [--wayland]
// With --wayland, on a headless mutter of its own instead, with Qt's Wayland platform (the software
// presenter then draws into wl_shm buffers), mutter's CPU as the display server's share.
#include <unistd.h>

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/capture/linux/test_support/wayland_session.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/linux/gl_presenter.h"
#include "client/watch/linux/software_presenter.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumivane::bench::children_cpu_seconds;
using lumivane::bench::cpu_seconds;
using lumivane::bench::Percentiles;
using lumivane::bench::percentiles;
using lumivane::bench::process_cpu_seconds;

constexpr int WINDOW_WIDTH = 960, WINDOW_HEIGHT = 540;

bool on_wayland = false;
// The display server whose CPU counts as part of showing the picture.
const char* server_name() {
    return on_wayland ? "mutter" : "X server";
}

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
};

// Splits an Annex B stream at its access unit delimiters.
std::vector<AccessUnit> split_access_units(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
            (stream[i + 3] & 0x1F) == 9) {
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
        }
    }
    std::vector<AccessUnit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        AccessUnit unit{{stream.begin() + starts[k], stream.begin() + end}, false};
        for (size_t i = 0; i + 3 < unit.bytes.size(); ++i) {
            if (unit.bytes[i] == 0 && unit.bytes[i + 1] == 0 && unit.bytes[i + 2] == 1 &&
                (unit.bytes[i + 3] & 0x1F) == 5) {
                unit.keyframe = true;
            }
        }
        units.push_back(std::move(unit));
    }
    return units;
}

struct Way {
    const char* name;
    bool software;
    bool panel;
};

struct Cost {
    double per_second = 0;      // CPU seconds per second of watching, ours and the X server's
    double present_ms = 0;      // our CPU per frame for presenting (and the panel's text)
    double with_server_ms = 0;  // the same with the X server's CPU per frame
};

// The panel's lines as the video thread makes them; `update` changes the numbers.
std::vector<std::string> panel_lines(int update) {
    return {"Stream: 1280 × 720 at 30 fps",
            "Frames/s: 30 received, 30 decoded, 30 presented",
            "Dropped: 0 in the last second, " + std::to_string(update) + " in all",
            "Bitrate: 2.5" + std::to_string(update % 10) + " Mbit/s",
            "Decode: 1.0 ms mean, 1.5 ms p95",
            "Present: 1.0 ms mean, 1.5 ms p95",
            "Sound buffer: 42 ms",
            "A/V offset: none",
            "Last frame: " + std::to_string(10 + update % 20) + " ms ago"};
}

// Decodes and presents every unit with one presenter at the stream's frame rate at most, as a
// Viewer watching it does (a compositor composes at most once a frame: pictures presented faster
// would share its work); prints a line and returns its costs, none on failure.
std::optional<Cost> present_all(const char* name, const Way& way,
                                const std::vector<AccessUnit>& units, int width, int height,
                                int rate, pid_t server) {
    auto decoder = lumivane::open_h264_decoder(
        static_cast<uint16_t>(width), static_cast<uint16_t>(height), static_cast<uint16_t>(rate));
    if (!decoder) {
        std::fprintf(stderr, "%s: %s\n", name, decoder.error().c_str());
        return std::nullopt;
    }
    std::unique_ptr<QWindow> surface = lumivane::create_video_surface();
    surface->setGeometry(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    surface->show();
    while (!surface->isExposed()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    auto presenter = way.software
                         ? lumivane::open_software_presenter(*surface, WINDOW_WIDTH, WINDOW_HEIGHT)
                         : lumivane::open_gl_presenter(*surface, WINDOW_WIDTH, WINDOW_HEIGHT);
    if (!presenter) {
        std::fprintf(stderr, "%s: %s\n", name, presenter.error().c_str());
        return std::nullopt;
    }
    std::vector<double> present_ms;
    int shown = 0;
    const double cpu_before = cpu_seconds(), server_before = process_cpu_seconds(server);
    double present_cpu = 0;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto due = Clock::now();
    for (const AccessUnit& unit : units) {
        std::this_thread::sleep_until(due);
        due += period;
        auto picture = (*decoder)->decode(unit.bytes, std::chrono::nanoseconds(0), unit.keyframe);
        if (!picture) {
            std::fprintf(stderr, "%s: %s\n", name, picture.error().c_str());
            return std::nullopt;
        }
        if (!*picture) {
            continue;
        }
        const double cpu = cpu_seconds();
        const auto started = Clock::now();
        // Twice a second of the stream, new text, as the video thread's overlay updates.
        if (way.panel && shown++ % std::max(1, rate / 2) == 0) {
            (void)(*presenter)->set_overlay(panel_lines(shown));
        }
        if (auto presented = (*presenter)->present(**picture); !presented) {
            std::fprintf(stderr, "%s: %s\n", name, presented.error().c_str());
            return std::nullopt;
        }
        present_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        present_cpu += cpu_seconds() - cpu;
    }
    presenter->reset();  // waits for the last picture
    const double ours_cpu = cpu_seconds() - cpu_before;
    const double server_cpu = process_cpu_seconds(server) - server_before;
    const double n = std::max<double>(1, static_cast<double>(present_ms.size()));
    const Percentiles p = percentiles(present_ms);
    std::printf(
        "  %-20s present p50 %6.2f ms p99 %6.2f | cpu/frame: present %5.2f ms, all ours %5.2f "
        "ms, %s %5.2f ms | %4.0f ms cpu per second of watching\n",
        way.name, p.p50_ms, p.p99_ms, present_cpu * 1000 / n, ours_cpu * 1000 / n, server_name(),
        server_cpu * 1000 / n, (ours_cpu + server_cpu) * 1000 / n * rate);
    return Cost{(ours_cpu + server_cpu) / n * rate, present_cpu * 1000 / n,
                (present_cpu + server_cpu) * 1000 / n};
}

bool run_case(const char* name, int width, int height, int rate, int frames, pid_t server) {
    const std::string file =
        "/tmp/viewer_pipeline_" + std::to_string(getpid()) + "_" + std::to_string(height) + ".h264";
    // A screen-like test source, coded as the Host's software encoder codes it.
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=" + std::to_string(rate) + " -frames:v " +
        std::to_string(frames) +
        " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 "
        "-pix_fmt yuv420p -x264-params aud=1 -g " +
        std::to_string(rate * 10) + " " + file;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "%s: ffmpeg could not make the stream\n", name);
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
    const std::vector<AccessUnit> units = split_access_units(stream);
    std::printf("%s, %zu frames into a %d × %d window\n", name, units.size(), WINDOW_WIDTH,
                WINDOW_HEIGHT);

    const double n = static_cast<double>(units.size());
    double cpu = children_cpu_seconds();
    const auto started = Clock::now();
    const std::string null_decode = "ffmpeg -loglevel error -i " + file + " -f null -";
    if (std::system(null_decode.c_str()) != 0) {
        std::fprintf(stderr, "%s: ffmpeg could not decode the stream\n", name);
        return false;
    }
    const double null_wall_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::printf("  ffmpeg -f null       wall %6.2f ms/frame, cpu %5.2f ms/frame (with start-up)\n",
                null_wall_ms / n, (children_cpu_seconds() - cpu) * 1000 / n);

    // ffplay shows the stream at its frame rate in a window of the same size. It goes first, on a
    // fresh display server: after a while headless mutter starts redrawing on its own (some 650 ms
    // of CPU a second with no client drawing at all), which then counts against ours, not ffplay.
    cpu = children_cpu_seconds();
    const double server_before = process_cpu_seconds(server);
    const std::string play = "ffplay -loglevel error -autoexit -an -sn -x " +
                             std::to_string(WINDOW_WIDTH) + " -y " + std::to_string(WINDOW_HEIGHT) +
                             " -framerate " + std::to_string(rate) + " " + file;
    if (std::system(play.c_str()) != 0) {
        std::fprintf(stderr, "%s: ffplay could not show the stream\n", name);
        return false;
    }
    const double ffplay_cpu = children_cpu_seconds() - cpu;
    const double ffplay_server = process_cpu_seconds(server) - server_before;
    const double ffplay_per_second = (ffplay_cpu + ffplay_server) / n * rate;
    std::printf(
        "  ffplay               cpu/frame %5.2f ms, %s %5.2f ms | %4.0f ms cpu per second "
        "of watching (with start-up)\n",
        ffplay_cpu * 1000 / n, server_name(), ffplay_server * 1000 / n, ffplay_per_second * 1000);

    const Way ways[] = {{"opengl", false, false},
                        {"opengl + panel", false, true},
                        {"software", true, false},
                        {"software + panel", true, true}};
    const int way_count = static_cast<int>(std::size(ways));
    std::vector<Cost> costs(way_count);
    for (int i = 0; i < way_count; ++i) {
        auto cost = present_all(name, ways[i], units, width, height, rate, server);
        if (!cost) {
            return false;
        }
        costs[i] = *cost;
    }
    for (int i = 0; i < way_count; i += 2) {
        std::printf(
            "  the panel's cost per frame, %-8s %5.2f ms presenting, %5.2f ms with the %s's "
            "share\n",
            ways[i].name, costs[i + 1].present_ms - costs[i].present_ms,
            costs[i + 1].with_server_ms - costs[i].with_server_ms, server_name());
    }

    std::remove(file.c_str());
    for (int i = 0; i < way_count; ++i) {
        std::printf("  %s / ffplay: %.2f\n", ways[i].name, costs[i].per_second / ffplay_per_second);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            frames = std::max(10, std::atoi(argv[++i]));
        } else if (arg == "--wayland") {
            on_wayland = true;
        }
    }
    std::unique_ptr<lumivane::test::Xvfb> xvfb;
    pid_t pid = -1;
    if (on_wayland) {
        auto desktop = lumivane::test::put_qt_on_headless_wayland();
        if (!desktop) {
            std::fprintf(stderr, "%s\n", desktop.error().c_str());
            return 1;
        }
        pid = (*desktop)->compositor_pid();
        setenv("SDL_VIDEODRIVER", "wayland", 1);  // ffplay on the same desktop
    } else {
        auto server = lumivane::test::Xvfb::start({1920, 1080});
        if (!server) {
            std::fprintf(stderr, "%s\n", server.error().c_str());
            return 1;
        }
        xvfb = std::move(*server);
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        pid = xvfb->pid();
    }
    QGuiApplication application(argc, argv);
    const bool ok = run_case("720p30", 1280, 720, 30, frames, pid) &&
                    run_case("1080p60", 1920, 1080, 60, frames, pid);
    return ok ? 0 : 1;
}
