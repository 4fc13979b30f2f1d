// The Host's picture path on Xvfb, beside ffmpeg: the same animated screen captured and encoded at
// 720p30 and 1080p60, by our pipeline (X11 capture of the monitor, BGRA → NV12 into an encoder
// surface, libx264 as the software encoder sets it up) once with each converter engine, and by
// `ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency` at the same bitrate.
// Prints both engines' conversion time side by side (also for the 1080p → 720p scaling the
// software encoder needs), our per-frame capture, convert and encode times (p50/p99), how many
// pictures were captured, converted and encoded, the CPU seconds per encoded frame of each run and
// the ratios, and the X server's CPU per frame during each run. ffmpeg runs a second time with
// CABAC and the 8x8 transform, the High profile tools our encoder uses.
//
// Starts its own Xvfb; a child process animates a full-screen window at the frame rate.
//   host_pipeline [--seconds 10]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bench/bench_support.h"
#include "bench/x11_animation.h"
#include "client/capture/capture.h"
#include "client/capture/converter.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/capture/platform.h"
#include "client/clock/clock.h"
#include "client/encode/encoder.h"
#include "client/host/host_session_driver.h"

namespace {

using namespace lumivane;
using Clock = std::chrono::steady_clock;
using bench::children_cpu_seconds;
using bench::cpu_seconds;
using bench::percentiles;
using bench::process_cpu_seconds;

struct Case {
    const char* name;
    PixelSize size;
    uint32_t frame_rate;
    uint32_t bitrate_bps;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* engine_name(ConverterEngine engine) {
    return engine == ConverterEngine::Fast ? "libyuv+ours" : "swscale";
}

// Both engines converting the same desktop-like picture from `from` into `to`, side by side.
void compare_engines(PixelSize from, PixelSize to) {
    std::vector<uint8_t> pixels(size_t{from.width} * from.height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>((i / 4 % from.width) * 255 / from.width + (i % 4) * 60 +
                                         (i / 4 / from.width / 16 % 2) * 90);
    }
    const BgraView view{pixels.data(), static_cast<int>(from.width * 4), from};
    const Placement place = placement(from, from, to, to.height);
    std::printf("  convert %u × %u → %u × %u:", from.width, from.height, to.width, to.height);
    double first_p50 = 0;
    for (const ConverterEngine engine : {ConverterEngine::Swscale, ConverterEngine::Fast}) {
        auto converter = Converter::create(converter_key(from, place), engine);
        if (!converter) {
            std::printf(" %s: %s", engine_name(engine), converter.error().c_str());
            continue;
        }
        Nv12Frame frame(place.output_size);
        std::vector<double> ms;
        for (int i = 0; i < 200; ++i) {
            const auto at = Clock::now();
            (void)converter->convert(view, frame.view());
            ms.push_back(ms_since(at));
        }
        const auto p = percentiles(ms);
        std::printf(" %s p50 %5.2f ms p99 %5.2f |", engine_name(engine), p.p50_ms, p.p99_ms);
        if (first_p50 == 0) {
            first_p50 = p.p50_ms;
        } else {
            std::printf(" %.1f× faster", first_p50 / p.p50_ms);
        }
    }
    std::printf("\n");
}

struct Run {
    uint64_t frames = 0;
    uint64_t captured = 0;   // ours: pictures the capture delivered, some dropped for newer ones
    uint64_t converted = 0;  // ours: pictures converted into an encoder surface
    uint64_t bytes = 0;
    double cpu_s = 0;
    double server_cpu_s = 0;
    double seconds = 0;
};

// Our pipeline for `seconds`: each captured picture (the newest, when several wait) is converted
// into a free encoder surface and submitted as soon as the encoder wants input, and then kept for
// re-encoding until the next one is submitted, as the Host video thread does.
std::optional<Run> run_ours(const Case& c, const test::Xvfb& server, double seconds,
                            ConverterEngine engine) {
    std::vector<Source> sources;
    auto enumerator = make_source_enumerator();
    refresh_sources(*enumerator, sources, std::nullopt);
    if (sources.empty() || sources[0].kind != SourceKind::Monitor) {
        std::fprintf(stderr, "%s: no monitor to capture\n", c.name);
        return std::nullopt;
    }

    struct Delivered {
        CaptureMessage message;
        int64_t delivered = 0;  // now_100ns() when the capture thread handed it over
    };
    Channel<Delivered> captures;
    Channel<EncoderMessage> events;
    auto encoder = start_encoder(
        encoder_config(c.size.width, c.size.height, c.frame_rate, c.bitrate_bps), true, 1,
        [sender = events.sender()](EncoderMessage m) { return sender.send(std::move(m)); });
    if (!encoder) {
        std::fprintf(stderr, "%s: %s\n", c.name, encoder.error().c_str());
        return std::nullopt;
    }
    auto capturer = make_screen_capturer();

    std::vector<double> capture_ms, convert_ms, encode_ms;
    std::optional<Converter> converter;
    std::optional<CaptureMessage> last_submitted;
    Run run;
    uint32_t credits = 0;
    bool failed = false;
    auto handle = [&](const EncoderMessage& message) {
        if (const auto* e = std::get_if<EncoderFailed>(&message)) {
            std::fprintf(stderr, "%s: %s\n", c.name, e->error.c_str());
            failed = true;
        } else if (std::get<EncoderEvent>(message).kind == EncoderEvent::Kind::WANTS_INPUT) {
            ++credits;
        } else if (auto unit = (*encoder)->take_output(); unit && *unit) {
            ++run.frames;
            run.bytes += (*unit)->data.size();
        }
    };

    const double cpu_before = cpu_seconds();
    const double server_before = process_cpu_seconds(server.pid());
    const auto started = Clock::now();
    const auto end = started + std::chrono::duration<double>(seconds);
    auto capture = capturer->open_capture(sources[0].id(), c.frame_rate, 1,
                                          [sender = captures.sender()](CaptureMessage m) {
                                              sender.send({std::move(m), now_100ns()});
                                          });
    if (!capture) {
        std::fprintf(stderr, "%s: %s\n", c.name, capture.error().c_str());
        return std::nullopt;
    }
    int64_t sample_time = 0;
    while (!failed && Clock::now() < end) {
        auto delivered = captures.receive_until(end);
        if (!delivered) {
            break;
        }
        ++run.captured;
        while (auto newer = captures.try_receive()) {
            delivered = std::move(newer);
            ++run.captured;
        }
        auto* frame = std::get_if<CaptureFrame>(&delivered->message);
        if (frame == nullptr) {
            std::fprintf(stderr, "%s: the capture ended\n", c.name);
            return std::nullopt;
        }
        capture_ms.push_back(static_cast<double>(delivered->delivered - frame->capture_time) / 1e4);
        while (!failed && credits == 0) {
            if (auto message = events.receive_until(Clock::now() + std::chrono::seconds(5))) {
                handle(*message);
            } else {
                std::fprintf(stderr, "%s: the encoder wants no input\n", c.name);
                return std::nullopt;
            }
        }
        auto surface = (*encoder)->allocate_surface();
        if (failed || !surface || !*surface) {
            std::fprintf(stderr, "%s: no encoder surface\n", c.name);
            return std::nullopt;
        }
        --credits;
        const Placement place =
            placement(frame->content_size, frame->texture_size, c.size, c.size.height);
        const ConverterKey key = converter_key(frame->texture_size, place);
        if (!converter || converter->key() != key) {
            auto created = Converter::create(key, engine);
            if (!created) {
                std::fprintf(stderr, "%s: %s\n", c.name, created.error().c_str());
                return std::nullopt;
            }
            converter.emplace(std::move(*created));
        }
        auto at = Clock::now();
        if (auto converted = converter->convert(frame->frame.pixels(), (*surface)->view());
            !converted) {
            std::fprintf(stderr, "%s: %s\n", c.name, converted.error().c_str());
            return std::nullopt;
        }
        convert_ms.push_back(ms_since(at));
        ++run.converted;
        at = Clock::now();
        sample_time = std::max(sample_time + 1, frame->capture_time);
        if (auto submitted = (*encoder)->submit(std::move(*surface), sample_time, false);
            !submitted) {
            std::fprintf(stderr, "%s: %s\n", c.name, submitted.error().c_str());
            return std::nullopt;
        }
        encode_ms.push_back(ms_since(at));
        last_submitted = std::move(delivered->message);
        while (auto message = events.try_receive()) {
            handle(*message);
        }
    }
    capture->capture.reset();
    last_submitted.reset();
    while (auto message = events.try_receive()) {
        handle(*message);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.cpu_s = cpu_seconds() - cpu_before;
    run.server_cpu_s = process_cpu_seconds(server.pid()) - server_before;
    if (failed || run.frames == 0) {
        return std::nullopt;
    }
    const auto cap = percentiles(capture_ms), conv = percentiles(convert_ms),
               enc = percentiles(encode_ms);
    std::printf(
        "  ours (%s) capture p50 %5.2f ms p99 %5.2f | convert p50 %5.2f p99 %5.2f | "
        "encode p50 %5.2f p99 %5.2f | %llu captured, %llu converted, %llu encoded\n",
        engine_name(engine), cap.p50_ms, cap.p99_ms, conv.p50_ms, conv.p99_ms, enc.p50_ms,
        enc.p99_ms, static_cast<unsigned long long>(run.captured),
        static_cast<unsigned long long>(run.converted),
        static_cast<unsigned long long>(run.frames));
    return run;
}

// `x264_params` adds to the preset's choices (empty: the preset alone).
std::optional<Run> run_ffmpeg(const Case& c, const test::Xvfb& server, double seconds,
                              const std::string& x264_params) {
    const std::string progress = "/tmp/host_pipeline_" + std::to_string(getpid()) + ".progress";
    const std::string size = std::to_string(c.size.width) + "x" + std::to_string(c.size.height);
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -framerate " +
        std::to_string(c.frame_rate) + " -video_size " + size + " -i " + server.display() + " -t " +
        std::to_string(seconds) + " -c:v libx264 -preset ultrafast -tune zerolatency " +
        (x264_params.empty() ? "" : "-x264-params " + x264_params + " ") + "-bf 0 -g " +
        std::to_string(c.frame_rate * 10) + " -b:v " + std::to_string(c.bitrate_bps) +
        " -maxrate " + std::to_string(c.bitrate_bps) + " -bufsize " +
        std::to_string(c.bitrate_bps / 10) + " -pix_fmt yuv420p -progress " + progress +
        " -f h264 -y /dev/null";
    Run run;
    const double cpu_before = children_cpu_seconds();
    const double server_before = process_cpu_seconds(server.pid());
    const auto started = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "%s: ffmpeg failed: %s\n", c.name, command.c_str());
        return std::nullopt;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.cpu_s = children_cpu_seconds() - cpu_before;
    run.server_cpu_s = process_cpu_seconds(server.pid()) - server_before;
    // The progress file's last "frame=" and "total_size=" lines count the whole run.
    std::ifstream file(progress);
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("frame=")) {
            run.frames = std::stoull(line.substr(6));
        } else if (line.starts_with("total_size=") && line != "total_size=N/A") {
            run.bytes = std::stoull(line.substr(11));
        }
    }
    std::remove(progress.c_str());
    return run.frames > 0 ? std::optional(run) : std::nullopt;
}

void print_run(const char* who, const Run& run) {
    const double n = static_cast<double>(run.frames);
    std::printf(
        "  %-12s %5llu frames in %4.1f s (%5.1f/s), %6.0f kbit/s | cpu %6.2f ms/frame | "
        "X server %5.2f ms/frame\n",
        who, static_cast<unsigned long long>(run.frames), run.seconds, n / run.seconds,
        static_cast<double>(run.bytes) * 8 / 1000 / run.seconds, run.cpu_s * 1000 / n,
        run.server_cpu_s * 1000 / n);
}

bool run_case(const Case& c, double seconds) {
    auto server = test::Xvfb::start(c.size);
    if (!server) {
        std::fprintf(stderr, "%s: %s\n", c.name, server.error().c_str());
        return false;
    }
    setenv("DISPLAY", (*server)->display().c_str(), 1);
    const auto animation = bench::start_animation((*server)->display(), c.size, c.frame_rate);
    if (!animation) {
        std::fprintf(stderr, "%s: the animation did not start\n", c.name);
        return false;
    }
    std::printf("%s (%u × %u, %u fps, %.1f Mbit/s), %.0f s each\n", c.name, c.size.width,
                c.size.height, c.frame_rate, c.bitrate_bps / 1e6, seconds);
    compare_engines(c.size, c.size);
    // The software encoder gets at most 720 lines: larger screens are scaled for it.
    if (const PixelSize software = encoded_size(c.size, SOFTWARE_PICTURE.height_limit);
        software != c.size) {
        compare_engines(c.size, software);
    }
    std::fflush(stdout);
    const auto ours = run_ours(c, **server, seconds, ConverterEngine::Fast);
    const auto reference =
        ours ? run_ours(c, **server, seconds, ConverterEngine::Swscale) : std::nullopt;
    const auto theirs = reference ? run_ffmpeg(c, **server, seconds, "") : std::nullopt;
    // The preset alone codes without CABAC and the 8x8 transform, which a High profile stream
    // has and ours uses: the same run with them tells the encoder's share of the difference.
    const auto high = theirs ? run_ffmpeg(c, **server, seconds, "cabac=1:8x8dct=1") : std::nullopt;
    kill(*animation, SIGKILL);
    waitpid(*animation, nullptr, 0);
    if (!ours || !reference || !theirs || !high) {
        return false;
    }
    print_run("ours", *ours);
    print_run("ours/swscale", *reference);
    print_run("ffmpeg", *theirs);
    print_run("ffmpeg+", *high);
    auto per_frame = [](const Run& run) { return run.cpu_s / static_cast<double>(run.frames); };
    for (const auto& [name, run] :
         {std::pair{"ours", &*ours}, std::pair{"ours/swscale", &*reference}}) {
        std::printf(
            "  cpu per frame, %s / ffmpeg: %.2f; / ffmpeg with CABAC and 8x8 (ffmpeg+): %.2f\n",
            name, per_frame(*run) / per_frame(*theirs), per_frame(*run) / per_frame(*high));
    }
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    if (argc == 3 && std::string(argv[1]) == "--seconds") {
        seconds = std::max(1.0, std::atof(argv[2]));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: host_pipeline [--seconds N]\n");
        return 2;
    }
    setenv(NO_HARDWARE_ENCODER_VARIABLE, "1", 1);
    // The software encoder's own limit, and the quality table's bitrate for 1080p60.
    const Case cases[] = {
        {"720p30", {1280, 720}, 30, SOFTWARE_PICTURE.bitrate_bps},
        {"1080p60", {1920, 1080}, 60, *quality_bitrate_bps(1080, 60)},
    };
    bool ok = true;
    for (const Case& c : cases) {
        ok = run_case(c, seconds) && ok;
    }
    return ok ? 0 : 1;
}
