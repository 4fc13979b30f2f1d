// The Viewer's picture path, frame by frame: decode (FFmpeg, software here) and present (OpenGL
// through Qt) at 720p30 and 1080p60, beside `ffmpeg -i ... -f null -` decoding the same stream.
// Needs an X display, e.g. xvfb-run -s "-screen 0 1920x1080x24" viewer_pipeline.
#include <unistd.h>

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/linux/gl_presenter.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumivane::bench::children_cpu_seconds;
using lumivane::bench::cpu_seconds;
using lumivane::bench::Percentiles;
using lumivane::bench::percentiles;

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

bool run_case(const char* name, int width, int height, int rate, int frames) {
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

    auto decoder = lumivane::open_h264_decoder(
        static_cast<uint16_t>(width), static_cast<uint16_t>(height), static_cast<uint16_t>(rate));
    if (!decoder) {
        std::fprintf(stderr, "%s: %s\n", name, decoder.error().c_str());
        return false;
    }
    std::unique_ptr<QWindow> surface = lumivane::create_video_surface();
    surface->setGeometry(0, 0, width, height);
    surface->show();
    while (!surface->isExposed()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    auto presenter = lumivane::open_gl_presenter(*surface, width, height);
    if (!presenter) {
        std::fprintf(stderr, "%s: %s\n", name, presenter.error().c_str());
        return false;
    }

    std::vector<double> decode_ms, present_ms;
    double decode_cpu = 0, present_cpu = 0;
    for (const AccessUnit& unit : units) {
        double cpu = cpu_seconds();
        auto started = Clock::now();
        auto picture = (*decoder)->decode(unit.bytes, std::chrono::nanoseconds(0), unit.keyframe);
        decode_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        decode_cpu += cpu_seconds() - cpu;
        if (!picture) {
            std::fprintf(stderr, "%s: %s\n", name, picture.error().c_str());
            return false;
        }
        if (!*picture) {
            continue;
        }
        cpu = cpu_seconds();
        started = Clock::now();
        if (auto presented = (*presenter)->present(**picture); !presented) {
            std::fprintf(stderr, "%s: %s\n", name, presented.error().c_str());
            return false;
        }
        present_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        present_cpu += cpu_seconds() - cpu;
    }
    presenter->reset();

    const double ffmpeg_cpu = children_cpu_seconds();
    const auto ffmpeg_started = Clock::now();
    const std::string null_decode = "ffmpeg -loglevel error -i " + file + " -f null -";
    if (std::system(null_decode.c_str()) != 0) {
        std::fprintf(stderr, "%s: ffmpeg could not decode the stream\n", name);
        return false;
    }
    const double ffmpeg_wall_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - ffmpeg_started).count();
    const double ffmpeg_cpu_s = children_cpu_seconds() - ffmpeg_cpu;
    std::remove(file.c_str());

    const double n = static_cast<double>(units.size());
    const Percentiles d = percentiles(decode_ms), p = percentiles(present_ms);
    std::printf("%s, %zu frames, %zu presented\n", name, units.size(), present_ms.size());
    std::printf("  decode   p50 %6.2f ms  p99 %6.2f ms  cpu %6.2f ms/frame\n", d.p50_ms, d.p99_ms,
                decode_cpu * 1000 / n);
    std::printf("  present  p50 %6.2f ms  p99 %6.2f ms  cpu %6.2f ms/frame\n", p.p50_ms, p.p99_ms,
                present_cpu * 1000 / std::max<double>(1, present_ms.size()));
    std::printf("  ffmpeg -f null  wall %6.2f ms/frame      cpu %6.2f ms/frame (with start-up)\n",
                ffmpeg_wall_ms / n, ffmpeg_cpu_s * 1000 / n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    if (argc == 3 && std::string(argv[1]) == "--frames") {
        frames = std::max(10, std::atoi(argv[2]));
    }
    QGuiApplication application(argc, argv);
    const bool ok =
        run_case("720p30", 1280, 720, 30, frames) && run_case("1080p60", 1920, 1080, 60, frames);
    return ok ? 0 : 1;
}
