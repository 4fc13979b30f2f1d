// Plays a sine tone on a PulseAudio sink with little buffering, for the sound tests. With
// --child-frequency it first starts a child process that plays a second tone, so that a test sees
// a process tree. It prints "root PID" first, then each playing process prints "playing PID" once
// its stream is up. It ends by itself when the sound server goes away.
//
//   lumivane_tone_player --frequency HZ [--amplitude A] [--sink NAME] [--child-frequency HZ]
//                        [--seconds S] [--queue-ms MS] [--name APPLICATION]
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* application_name = "tone player";  // what the sound server lists the streams by

int play(double frequency, double amplitude, const char* sink, double seconds, double queue_ms) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = static_cast<uint32_t>(48000 * 8 * queue_ms / 1000);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, application_name, PA_STREAM_PLAYBACK, sink, "tone",
                                      &spec, nullptr, &attr, &error);
    if (!stream) {
        std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
        return 1;
    }
    std::printf("playing %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::vector<float> chunk(480 * 2);
    const double step = 2 * M_PI * frequency / 48000;
    double phase = 0;
    const long chunks = seconds > 0 ? static_cast<long>(seconds * 100) : -1;
    for (long i = 0; chunks < 0 || i < chunks; ++i) {
        for (size_t f = 0; f < 480; ++f) {
            const float v = static_cast<float>(amplitude * std::sin(phase));
            chunk[2 * f] = v;
            chunk[2 * f + 1] = v;
            phase = std::fmod(phase + step, 2 * M_PI);
        }
        if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
            pa_simple_free(stream);
            return 1;
        }
    }
    pa_simple_drain(stream, nullptr);
    pa_simple_free(stream);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // 40 ms of queue keeps a busy machine from breaking the tone up.
    double frequency = 440, child_frequency = 0, amplitude = 0.25, seconds = 0, queue_ms = 40;
    const char* sink = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--frequency") {
            frequency = std::atof(value);
        } else if (name == "--child-frequency") {
            child_frequency = std::atof(value);
        } else if (name == "--amplitude") {
            amplitude = std::atof(value);
        } else if (name == "--sink") {
            sink = value;
        } else if (name == "--queue-ms") {
            queue_ms = std::atof(value);
        } else if (name == "--name") {
            application_name = value;
        } else if (name == "--seconds") {
            seconds = std::atof(value);
        } else {
            std::fprintf(stderr, "tone player: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    std::printf("root %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    if (child_frequency > 0) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("tone player: fork");
            return 1;
        }
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the parent the test stops
            return play(child_frequency, amplitude, sink, seconds, queue_ms);
        }
    }
    return play(frequency, amplitude, sink, seconds, queue_ms);
}
