// What the sound benchmarks share: recording a PulseAudio source with the instant recording began,
// and finding where tone bursts begin in it.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivane::bench {

// Interleaved stereo float samples at 48 kHz, with the instant recording began.
struct Recording {
    std::vector<float> samples;
    std::chrono::steady_clock::time_point start;
};

// Records `duration` of `source` in 10 ms reads. The instant of the first sample is the median
// over the reads of "now less the stream's latency less what came before": one clock reading
// taken late (a busy machine) would shift every onset of the recording alike.
inline Result<Recording> record(const std::string& source, std::chrono::milliseconds duration) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    constexpr size_t READ_FRAMES = 480;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.fragsize = 48 * 2 * 2 * sizeof(float);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "lumivane-bench", PA_STREAM_RECORD, source.c_str(),
                                      "record", &spec, nullptr, &attributes, &error);
    if (stream == nullptr) {
        return fail("cannot record " + source + ": " + pa_strerror(error));
    }
    Recording recording{std::vector<float>(static_cast<size_t>(duration.count()) * 96), {}};
    std::vector<std::chrono::steady_clock::duration> starts;
    for (size_t at = 0; at < recording.samples.size();) {
        const size_t count = std::min(READ_FRAMES * 2, recording.samples.size() - at);
        if (pa_simple_read(stream, recording.samples.data() + at, count * sizeof(float), &error) <
            0) {
            pa_simple_free(stream);
            return fail("cannot record " + source + ": " + pa_strerror(error));
        }
        at += count;
        const auto now = std::chrono::steady_clock::now();
        const pa_usec_t latency_us = pa_simple_get_latency(stream, &error);
        if (latency_us != static_cast<pa_usec_t>(-1)) {
            const auto before = std::chrono::microseconds(latency_us) +
                                std::chrono::microseconds(at / 2 * 1'000'000 / 48000);
            starts.push_back((now - before).time_since_epoch());
        }
    }
    pa_simple_free(stream);
    if (starts.empty()) {
        return fail("cannot record " + source + ": no latency: " + pa_strerror(error));
    }
    std::nth_element(starts.begin(), starts.begin() + starts.size() / 2, starts.end());
    recording.start = std::chrono::steady_clock::time_point(starts[starts.size() / 2]);
    return recording;
}

// When each burst begins: a millisecond louder than 0.05 RMS after at least 50 ms below 0.01.
inline std::vector<std::chrono::steady_clock::time_point> onsets(const Recording& recording) {
    std::vector<std::chrono::steady_clock::time_point> found;
    int quiet_ms = 0;
    for (size_t ms = 0; (ms + 1) * 96 <= recording.samples.size(); ++ms) {
        double sum = 0;
        for (size_t i = ms * 96; i < (ms + 1) * 96; i += 2) {
            sum += double(recording.samples[i]) * recording.samples[i];
        }
        const double rms = std::sqrt(sum / 48);
        if (rms > 0.05 && quiet_ms >= 50) {
            found.push_back(recording.start + std::chrono::milliseconds(ms));
        }
        quiet_ms = rms < 0.01 ? quiet_ms + 1 : 0;
    }
    return found;
}

}  // namespace lumivane::bench
