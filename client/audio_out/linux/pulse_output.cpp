// The output device on PulseAudio (or PipeWire's pulse server): a float32 stereo 48 kHz playback
// stream on the default sink, driven by a pa_mainloop of its own on the audio thread.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/audio_out/output_device.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t FRAME_BYTES = 8;
// A playback queue of 20 ms; the server asks for more in steps of 5 ms.
constexpr std::uint32_t TARGET_FRAMES = 960;
constexpr std::uint32_t REQUEST_FRAMES = 240;
constexpr std::uint32_t MAX_FRAMES = 1440;
// Opening waits this long at most for the server; the audio thread takes no messages meanwhile.
constexpr auto OPEN_TIMEOUT = 1s;

struct MainloopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamDeleter {
    void operator()(pa_stream* stream) const {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};

std::string context_error(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

class PulseOutput final : public OutputDevice {
  public:
    static Result<std::unique_ptr<OutputDevice>> open();

    void wait(std::chrono::milliseconds timeout) override {
        iterate(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    }

    Result<std::uint32_t> frames_queued() override {
        // Take in what the server said since the last wait (requests, a killed stream).
        for (int i = 0; i < 16 && pa_mainloop_iterate(loop_.get(), 0, nullptr) > 0; ++i) {
        }
        if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            return fail("the sound server connection ended: " + context_error(context_.get()));
        }
        if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
            return fail("the playback stream ended: " + context_error(context_.get()));
        }
        // The server asks for what keeps the queue at its target length, so the target less
        // what it asked for is what is still queued.
        const std::size_t writable = pa_stream_writable_size(stream_.get());
        if (writable == static_cast<std::size_t>(-1)) {
            return fail("the playback stream ended: " + context_error(context_.get()));
        }
        const std::size_t target = std::size_t{target_frames_} * FRAME_BYTES;
        return static_cast<std::uint32_t>((target > writable ? target - writable : 0) /
                                          FRAME_BYTES);
    }

    std::uint32_t buffer_frames() const override { return target_frames_; }

    std::chrono::nanoseconds stream_latency() const override {
        // The sink's own delay; the queue in front of it is counted by frames_queued. Timing
        // information comes a moment after the stream is ready and is refreshed by the server.
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        if (timing == nullptr) {
            return std::chrono::nanoseconds(0);
        }
        return std::chrono::microseconds(timing->sink_usec + timing->transport_usec);
    }

    Status write(std::span<const float> frames) override {
        if (pa_stream_write(stream_.get(), frames.data(), frames.size_bytes(), nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            return fail("writing to the playback stream: " + context_error(context_.get()));
        }
        return {};
    }

  private:
    // Runs the loop once: waits up to `timeout` for the server, then handles what arrived.
    bool iterate(std::chrono::microseconds timeout) {
        if (pa_mainloop_prepare(loop_.get(), static_cast<int>(timeout.count())) < 0 ||
            pa_mainloop_poll(loop_.get()) < 0) {
            return false;
        }
        return pa_mainloop_dispatch(loop_.get()) >= 0;
    }

    // Runs the loop until `ready` says yes or no, or the time is up.
    template <class Ready>
    Status run_until(Ready ready, const char* what) {
        const auto give_up = std::chrono::steady_clock::now() + OPEN_TIMEOUT;
        for (;;) {
            const int state = ready();
            if (state > 0) {
                return {};
            }
            if (state < 0) {
                return fail(std::string(what) + ": " + context_error(context_.get()));
            }
            const auto left = give_up - std::chrono::steady_clock::now();
            if (left <= 0s) {
                return fail(std::string(what) + ": no answer from the sound server");
            }
            if (!iterate(std::chrono::duration_cast<std::chrono::microseconds>(left))) {
                return fail(std::string(what) + ": the sound server's loop failed");
            }
        }
    }

    std::unique_ptr<pa_mainloop, MainloopDeleter> loop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
    std::unique_ptr<pa_stream, StreamDeleter> stream_;
    std::uint32_t target_frames_ = TARGET_FRAMES;
};

Result<std::unique_ptr<OutputDevice>> PulseOutput::open() {
    auto output = std::make_unique<PulseOutput>();
    output->loop_.reset(pa_mainloop_new());
    if (!output->loop_) {
        return fail("pa_mainloop_new failed");
    }
    output->context_.reset(pa_context_new(pa_mainloop_get_api(output->loop_.get()), "Lumivane"));
    if (!output->context_) {
        return fail("pa_context_new failed");
    }
    pa_context* context = output->context_.get();
    // No autospawn: without a running server the device is simply absent, and tried again later.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail("connecting to the sound server: " + context_error(context));
    }
    if (auto ready = output->run_until(
            [&] {
                switch (pa_context_get_state(context)) {
                    case PA_CONTEXT_READY:
                        return 1;
                    case PA_CONTEXT_FAILED:
                    case PA_CONTEXT_TERMINATED:
                        return -1;
                    default:
                        return 0;
                }
            },
            "connecting to the sound server");
        !ready) {
        return fail(std::move(ready).error());
    }

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    output->stream_.reset(pa_stream_new(context, "Viewer sound", &spec, &map));
    if (!output->stream_) {
        return fail("creating the playback stream: " + context_error(context));
    }
    pa_stream* stream = output->stream_.get();
    pa_buffer_attr attributes{};
    attributes.maxlength = MAX_FRAMES * FRAME_BYTES;
    attributes.tlength = TARGET_FRAMES * FRAME_BYTES;
    // Play as soon as the first 5 ms are there, so that the queue never waits to fill up.
    attributes.prebuf = REQUEST_FRAMES * FRAME_BYTES;
    attributes.minreq = REQUEST_FRAMES * FRAME_BYTES;
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    // DONT_MOVE: a sink that goes away fails the stream instead of moving it elsewhere, so the
    // thread starts over on whatever is then the default output.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
        return fail("connecting the playback stream: " + context_error(context));
    }
    if (auto ready = output->run_until(
            [&] {
                switch (pa_stream_get_state(stream)) {
                    case PA_STREAM_READY:
                        return 1;
                    case PA_STREAM_FAILED:
                    case PA_STREAM_TERMINATED:
                        return -1;
                    default:
                        return pa_context_get_state(context) == PA_CONTEXT_READY ? 0 : -1;
                }
            },
            "connecting the playback stream");
        !ready) {
        return fail(std::move(ready).error());
    }
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
        output->target_frames_ = granted->tlength / FRAME_BYTES;
    }
    return std::unique_ptr<OutputDevice>(std::move(output));
}

}  // namespace

Result<std::unique_ptr<OutputDevice>> open_default_output_device() {
    return PulseOutput::open();
}

}  // namespace lumivane
