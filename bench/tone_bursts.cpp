// Plays bursts of a sine tone with silence between them on a PulseAudio sink, with little
// buffering, so that a benchmark can time each burst's onset at both ends of a sound path.
// Prints "playing PID" once its stream is up.
//
//   lumivane_tone_bursts --sink NAME [--frequency HZ] [--on MS] [--off MS]
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Dies with the benchmark that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const char* sink = nullptr;
    double frequency = 1000;
    long on_ms = 200;
    long off_ms = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--sink") {
            sink = argv[i + 1];
        } else if (name == "--frequency") {
            frequency = std::atof(argv[i + 1]);
        } else if (name == "--on") {
            on_ms = std::atol(argv[i + 1]);
        } else if (name == "--off") {
            off_ms = std::atol(argv[i + 1]);
        }
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.tlength = 48000 * 8 * 10 / 1000;  // 10 ms queued: the onset is heard at once
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "tone bursts", PA_STREAM_PLAYBACK, sink, "bursts",
                                      &spec, nullptr, &attributes, &error);
    if (stream == nullptr) {
        std::fprintf(stderr, "tone bursts: %s\n", pa_strerror(error));
        return 1;
    }
    std::printf("playing %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    // 1 ms chunks, so that the burst starts on a chunk boundary within a millisecond.
    std::vector<float> chunk(48 * 2);
    const long period_ms = on_ms + off_ms;
    long sample = 0;
    for (long ms = 0;; ++ms) {
        const bool on = ms % period_ms >= off_ms;
        for (int f = 0; f < 48; ++f, ++sample) {
            const float v =
                on ? 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                        static_cast<double>(sample) / 48000.0))
                   : 0.0f;
            chunk[2 * f] = chunk[2 * f + 1] = v;
        }
        if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "tone bursts: %s\n", pa_strerror(error));
            pa_simple_free(stream);
            return 1;
        }
    }
}
