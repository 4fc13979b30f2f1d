#include "client/cli/win32/selftest.h"

#include <dxgi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <numbers>
#include <thread>

#include "base/channel.h"
#include "base/win32/com_apartment.h"
#include "base/win32/hresult.h"
#include "client/audio_in/audio_source.h"
#include "client/audio_in/test_support/tone_level.h"
#include "client/audio_in/win32/wasapi_capture.h"
#include "client/audio_out/output_device.h"
#include "client/capture/nv12_frame.h"
#include "client/capture/platform.h"
#include "client/capture/win32/video_processor_drawer.h"
#include "client/clock/clock.h"
#include "client/encode/encoder.h"
#include "client/gpu/win32/gpu_device.h"
#include "client/watch/win32/mf_decoder.h"

namespace lumivane {

const char* const SELFTEST_USAGE =
    "  selftest     try this PC's capture, encoding, decoding and sound facilities one by one\n";

struct SelftestState {
    std::optional<GpuDevice> gpu;
    std::vector<EncodedUnit> encoded;  // the encoder check's pictures, for the decoder check
};

namespace {

using Microsoft::WRL::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr uint32_t WIDTH = 1280;
constexpr uint32_t HEIGHT = 720;
constexpr uint32_t FRAME_RATE = 30;
constexpr int ENCODED_FRAMES = 60;
constexpr double TONE_HZ = 440.0;
constexpr double TONE_AMPLITUDE = 0.25;
constexpr int SAMPLE_RATE = 48000;

SelftestRow works(std::string text) {
    return {true, std::move(text)};
}
SelftestRow missing(std::string why) {
    return {false, std::move(why)};
}

std::string format(const char* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

SelftestRow check_gpu(SelftestState& state) {
    auto gpu = create_gpu_device();
    if (!gpu) {
        return missing(gpu.error());
    }
    ComPtr<IDXGIDevice> dxgi;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC description{};
    HRESULT hr = gpu->device.As(&dxgi);
    if (SUCCEEDED(hr))
        hr = dxgi->GetAdapter(&adapter);
    if (SUCCEEDED(hr))
        hr = adapter->GetDesc(&description);
    if (FAILED(hr)) {
        return missing(hresult_text(hr));
    }
    const unsigned level = gpu->device->GetFeatureLevel();
    state.gpu = std::move(*gpu);
    return works(format("%s, LUID %08lx:%08lx, feature level %u_%u",
                        utf8_from_wide(description.Description).c_str(),
                        static_cast<unsigned long>(description.AdapterLuid.HighPart),
                        static_cast<unsigned long>(description.AdapterLuid.LowPart),
                        (level >> 12) & 0xF, (level >> 8) & 0xF));
}

SelftestRow check_capture(SelftestState&) {
    const std::vector<Source> monitors = make_source_enumerator()->list_monitors();
    if (monitors.empty()) {
        return missing("no monitor found");
    }
    // The list puts the main monitor first.
    const Source& monitor = monitors.front();
    auto capturer = make_screen_capturer();
    if (!capturer) {
        return missing("no screen capture in this build");
    }
    std::atomic<int> frames{0};
    Channel<std::string> failures;
    auto opened = capturer->open_capture(
        monitor.id(), FRAME_RATE, 1, [&frames, sender = failures.sender()](CaptureMessage message) {
            if (std::holds_alternative<CaptureFrame>(message)) {
                ++frames;  // the frame goes back to the capture at once
            } else if (auto* failed = std::get_if<CaptureFailed>(&message)) {
                sender.send(failed->error);
            } else {
                sender.send("the monitor went away");
            }
        });
    if (!opened) {
        return missing(opened.error());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    opened->capture.reset();
    if (auto failure = failures.try_receive()) {
        return missing(*failure);
    }
    if (frames == 0) {
        return missing("no picture in two seconds");
    }
    return works(format("%d frames in 2 s of %s (%u × %u)", frames.load(), monitor.name.c_str(),
                        opened->item_size.width, opened->item_size.height));
}

// A moving ramp: every picture differs, as on a screen that scrolls.
void draw(const Nv12View& view, int index) {
    for (uint32_t row = 0; row < view.size.height; ++row) {
        uint8_t* line = view.y + std::ptrdiff_t(row) * view.y_stride;
        for (uint32_t x = 0; x < view.size.width; ++x) {
            line[x] = static_cast<uint8_t>(16 + (x + row + uint32_t(index) * 8) % 220);
        }
    }
    for (uint32_t row = 0; row < view.size.height / 2; ++row) {
        std::memset(view.uv + std::ptrdiff_t(row) * view.uv_stride, 128, view.size.width);
    }
}

// Drives the encoder as the Host video thread does, until ENCODED_FRAMES units came out.
Result<Clock::duration> encode_frames(Encoder& encoder, Channel<EncoderMessage>& messages,
                                      std::vector<EncodedUnit>& units) {
    const auto start = Clock::now();
    const auto give_up = start + std::chrono::seconds(30);
    int credits = 0;
    int submitted = 0;
    while (units.size() < size_t(ENCODED_FRAMES)) {
        auto message = messages.receive_until(give_up);
        if (!message) {
            return fail(
                format("%zu of %d pictures came out in 30 s", units.size(), ENCODED_FRAMES));
        }
        if (auto* failed = std::get_if<EncoderFailed>(&*message)) {
            return fail(failed->error);
        }
        const auto& event = std::get<EncoderEvent>(*message);
        if (event.kind == EncoderEvent::Kind::HAS_OUTPUT) {
            auto unit = encoder.take_output();
            if (!unit) {
                return fail(std::move(unit).error());
            }
            if (*unit) {
                units.push_back(std::move(**unit));
            }
        } else if (event.kind == EncoderEvent::Kind::WANTS_INPUT) {
            ++credits;
        }
        while (credits > 0 && submitted < ENCODED_FRAMES + 8) {
            auto surface = encoder.allocate_surface();
            if (!surface) {
                return fail(std::move(surface).error());
            }
            if (!*surface) {
                break;
            }
            draw((*surface)->view(), submitted);
            if (auto done =
                    encoder.submit(std::move(*surface),
                                   int64_t(submitted) * (10'000'000 / FRAME_RATE), submitted == 0);
                !done) {
                return fail(std::move(done).error());
            }
            --credits;
            ++submitted;
        }
    }
    return Clock::now() - start;
}

SelftestRow check_encoder(SelftestState& state) {
    const EncoderConfig config = encoder_config(WIDTH, HEIGHT, FRAME_RATE, 2'500'000);
    Channel<EncoderMessage> messages;
    auto sink = [sender = messages.sender()](EncoderMessage message) {
        return sender.send(std::move(message));
    };
    // The hardware encoder first, as the app prefers it; the software one where there is none.
    auto encoder = start_encoder(config, false, 1, sink);
    std::string hardware_error;
    if (!encoder) {
        hardware_error = encoder.error();
        encoder = start_encoder(config, true, 1, sink);
        if (!encoder) {
            return missing("hardware: " + hardware_error + "; software: " + encoder.error());
        }
    }
    auto took = encode_frames(**encoder, messages, state.encoded);
    const std::string name = (*encoder)->name();
    encoder->reset();
    if (!took) {
        return missing(name + ": " + took.error());
    }
    std::string text = format("%s, %d frames of %u × %u, %.1f ms per frame", name.c_str(),
                              ENCODED_FRAMES, WIDTH, HEIGHT, milliseconds(*took) / ENCODED_FRAMES);
    if (!hardware_error.empty()) {
        text += " (no hardware encoder: " + hardware_error + ")";
    }
    return works(text);
}

SelftestRow check_decoder(SelftestState& state) {
    if (!state.gpu) {
        return missing("no GPU device");
    }
    auto decoder = open_mf_h264_decoder(state.gpu->device.Get(), WIDTH, HEIGHT, FRAME_RATE);
    if (!decoder) {
        return missing(decoder.error());
    }
    if (!(*decoder)->hardware()) {
        return missing("the H.264 decoder cannot decode on this GPU; it decodes " +
                       (*decoder)->way());
    }
    if (state.encoded.empty()) {
        return works((*decoder)->way() + " (nothing encoded to decode)");
    }
    int pictures = 0;
    const auto start = Clock::now();
    for (const EncodedUnit& unit : state.encoded) {
        auto picture = (*decoder)->decode(
            unit.data, std::chrono::nanoseconds(unit.sample_time * 100), unit.keyframe);
        if (!picture) {
            return missing(picture.error());
        }
        pictures += *picture ? 1 : 0;
    }
    return works(format("%s, %d of %zu pictures decoded, %.1f ms per picture",
                        (*decoder)->way().c_str(), pictures, state.encoded.size(),
                        milliseconds(Clock::now() - start) / double(state.encoded.size())));
}

// The video processor itself, not the converter: that falls back to the CPU where the GPU has none.
SelftestRow check_video_processor(SelftestState&) {
    constexpr PixelSize SOURCE{1920, 1080};
    auto drawer = open_video_processor_drawer(SOURCE, {WIDTH, HEIGHT});
    if (!drawer) {
        return missing(drawer.error());
    }
    std::vector<uint8_t> pixels(size_t(SOURCE.width) * SOURCE.height * 4, 0x80);
    Nv12Frame output({WIDTH, HEIGHT});
    const Nv12View view = output.view();
    const auto row_room = static_cast<uint32_t>(std::min(view.y_stride, view.uv_stride));
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        if (auto drawn = (*drawer)->draw(pixels.data(), int(SOURCE.width * 4), view, row_room);
            !drawn) {
            return missing(drawn.error());
        }
    }
    return works(format("1920 × 1080 BGRA to %u × %u NV12 in %.1f ms", WIDTH, HEIGHT,
                        milliseconds(Clock::now() - start) / 10));
}

// Records `source` for `length` after a start-up of half a second, calling `feed` meanwhile.
Result<std::vector<float>> record(CaptureSystem& system, const AudioSourceSpec& spec,
                                  std::chrono::milliseconds length,
                                  const std::function<Status()>& feed) {
    const TimelineStart start{now_100ns(), 0};
    system.start_timeline(start);
    auto source = system.open(spec);
    if (!source) {
        return fail(std::move(source).error());
    }
    if (!*source) {
        return fail("the source delivers nothing");
    }
    constexpr int64_t BEHIND = SAMPLE_RATE / 10;  // mixes 100 ms behind, as the recorder does
    const int64_t wanted = SAMPLE_RATE / 2 + int64_t(length.count()) * SAMPLE_RATE / 1000;
    std::vector<float> recorded;
    int64_t mixed = 0;
    const auto give_up = Clock::now() + length + std::chrono::seconds(5);
    while (mixed < wanted && Clock::now() < give_up) {
        if (auto fed = feed(); !fed) {
            return fail(std::move(fed).error());
        }
        system.wait(std::chrono::milliseconds(10));
        if ((*source)->failed()) {
            return fail("the capture stopped");
        }
        const int64_t until = std::min(start.position(now_100ns()) - BEHIND, wanted);
        if (until > mixed) {
            std::vector<float> mix(size_t(until - mixed) * 2, 0.0f);
            (*source)->mix_into(mixed, mix);
            recorded.insert(recorded.end(), mix.begin(), mix.end());
            mixed = until;
        }
    }
    if (mixed < wanted) {
        return fail("the capture delivered too little sound");
    }
    recorded.erase(recorded.begin(), recorded.begin() + SAMPLE_RATE);  // the first half second
    return test::left_channel(recorded);
}

SelftestRow check_process_loopback(SelftestState&) {
    auto system = wasapi_capture()();
    if (!system) {
        return missing(system.error());
    }
    // A tone this program plays itself, heard through the capture of its own process tree.
    auto output = open_default_output_device();
    int64_t played = 0;
    const auto feed = [&]() -> Status {
        if (!output) {
            return {};  // the capture's own failure is the one worth reporting
        }
        auto queued = (*output)->frames_queued();
        if (!queued) {
            return fail(std::move(queued).error());
        }
        const uint32_t room =
            (*output)->buffer_frames() - std::min(*queued, (*output)->buffer_frames());
        std::vector<float> frames(size_t(room) * 2);
        for (uint32_t i = 0; i < room; ++i, ++played) {
            const float value = float(TONE_AMPLITUDE * std::sin(2 * std::numbers::pi * TONE_HZ *
                                                                double(played) / SAMPLE_RATE));
            frames[2 * i] = frames[2 * i + 1] = value;
        }
        return room == 0 ? Status() : (*output)->write(frames);
    };
    auto heard =
        record(**system, {INCLUDE_TREE, GetCurrentProcessId()}, std::chrono::seconds(1), feed);
    if (!heard) {
        return missing(heard.error());
    }
    if (!output) {
        return missing("no sound output to play a tone: " + output.error());
    }
    return works(format("a %.0f Hz tone played at %.2f heard at %.2f", TONE_HZ, TONE_AMPLITUDE,
                        test::steady_tone_level(*heard, TONE_HZ)));
}

SelftestRow check_microphone(SelftestState&) {
    auto system = wasapi_capture()();
    if (!system) {
        return missing(system.error());
    }
    auto heard =
        record(**system, {MICROPHONE, 0}, std::chrono::seconds(1), [] { return Status(); });
    if (!heard) {
        return missing(heard.error());
    }
    float peak = 0;
    for (float sample : *heard) {
        peak = std::max(peak, std::fabs(sample));
    }
    return works(
        format("1 s recorded, peak %.1f dBFS", peak > 0 ? 20 * std::log10(double(peak)) : -120.0));
}

}  // namespace

std::vector<SelftestCheck> selftest_checks() {
    return {
        {"GPU", check_gpu},
        {"Screen capture", check_capture},
        {"Encoder", check_encoder},
        {"Decoder on GPU", check_decoder},
        {"Video processor", check_video_processor},
        {"Process loopback", check_process_loopback},
        {"Microphone", check_microphone},
    };
}

std::optional<int> run_selftest_command(const std::vector<std::string_view>& args) {
    if (args.size() != 1 || args[0] != "selftest") {
        return std::nullopt;
    }
    ComApartment apartment;
    SelftestState state;
    std::printf("%-18s%s\n", "Facility", "Result");
    for (const SelftestCheck& check : selftest_checks()) {
        SelftestRow row;
        try {
            row = check.run(state);
        } catch (const std::exception& error) {
            row = missing(error.what());
        }
        std::printf("%-18s%s%s\n", check.facility,
                    row.available ? "" : "not available: ", row.text.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace lumivane
