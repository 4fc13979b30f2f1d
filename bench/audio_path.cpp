// The sound path on this machine, on a private PulseAudio daemon and Xvfb:
//  1. mouth-to-ear latency: bursts of a tone played on the Host's side ("app_out", by the process
//     that owns the shared window) until the burst is heard on the Viewer's sink ("speakers"),
//     through lumivane-relay, `lumivane-cli host --audio app` and `lumivane-cli watch`, beside
//     PulseAudio's own module-loopback from app_out's monitor to the speakers;
//  2. CPU per second of sound: the recording thread (capture, mix, Opus) beside ffmpeg capturing
//     the same sink and encoding 10 ms Opus frames at 128 kbit/s; the Viewer's audio thread
//     (player and PulseAudio output) beside ffmpeg decoding the same Opus and playing it; and the
//     player alone (decode, rate control, resampling) beside ffmpeg's decoding to null.
//
//   audio_path [seconds per measurement, default 8]
#include <opus.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sound_onsets.h"
#include "client/audio_out/audio_output.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/recorder/sound_starter.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/relay_process.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::onsets;
using bench::record;
using bench::Recording;
using test::ChildProcess;

// Records both ends at once and pairs each burst with its arrival; the two recordings start
// within a millisecond or two of each other and their capture delays are alike, so their offsets
// cancel.
std::vector<double> measure_latency(std::chrono::milliseconds duration, size_t* bursts) {
    Result<Recording> far = fail("not recorded");
    std::thread viewer([&] { far = record("speakers.monitor", duration); });
    auto near = record("app_out.monitor", duration);
    viewer.join();
    if (!near || !far) {
        std::fprintf(stderr, "%s\n", (!near ? near.error() : far.error()).c_str());
        return {};
    }
    const auto played = onsets(*near);
    *bursts = played.size();
    const auto heard = onsets(*far);
    std::vector<double> latencies_ms;
    for (const auto onset : played) {
        for (const auto arrival : heard) {
            if (arrival > onset && arrival < onset + 400ms) {
                latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(arrival - onset).count());
                break;
            }
        }
    }
    return latencies_ms;
}

void print_latency(const char* name, std::chrono::milliseconds duration) {
    size_t bursts = 0;
    std::vector<double> ms = measure_latency(duration, &bursts);
    if (ms.empty()) {
        std::printf("  %-44s no burst arrived\n", name);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-44s p50 %6.1f ms  min %6.1f  max %6.1f  (%zu of %zu bursts)\n", name,
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), bursts);
}

void print_cpu(const char* name, double cpu_s, double sound_s) {
    std::printf("  %-44s %6.2f ms CPU per second of sound\n", name, cpu_s * 1000 / sound_s);
}

// ffmpeg as a peer, its CPU time taken from the reaped child.
double run_peer(const std::string& command) {
    const double before = bench::children_cpu_seconds();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "peer failed: %s\n", command.c_str());
        return NAN;
    }
    return bench::children_cpu_seconds() - before;
}

// The Lumivane path: Host and Viewer as separate programs through a local relay.
// The window "Bursts" belongs to the bursts' player.
void lumivane_latency(const fs::path& work, const std::string& display,
                      std::chrono::milliseconds duration) {
    auto relay = test::start_relay_process(LUMIVANE_RELAY_PATH, work);
    if (!relay) {
        std::printf("  lumivane: %s\n", relay.error().c_str());
        return;
    }
    const std::vector<std::string> display_env{"DISPLAY=" + display};
    std::string index;
    if (auto sources = ChildProcess::start({LUMIVANE_CLI_PATH, "sources"}, display_env)) {
        const auto line = (*sources)->read_until(
            [](const std::string& l) { return l.ends_with("  Bursts"); }, 10s);
        index = line ? line->substr(0, line->find(' ')) : "";
    }
    auto host = ChildProcess::start(
        {LUMIVANE_CLI_PATH, "host", "--source", index, "--software-encoder", "--audio", "app",
         "--server", relay->server, "--fingerprint", relay->fingerprint},
        display_env);
    const auto code = host ? (*host)->read_line(15s) : std::nullopt;
    if (!code) {
        std::printf("  lumivane: the Host did not go live: %s\n",
                    host ? (*host)->transcript().c_str() : host.error().c_str());
        return;
    }
    auto watch = ChildProcess::start({LUMIVANE_CLI_PATH, "watch", *code, "--server", relay->server,
                                      "--fingerprint", relay->fingerprint},
                                     display_env);
    if (!watch || !(*watch)->read_until(
                      [](const std::string& l) { return l.find("sound buffer") != l.npos; }, 15s)) {
        std::printf("  lumivane: no sound at the Viewer: %s\n",
                    watch ? (*watch)->transcript().c_str() : watch.error().c_str());
        return;
    }
    std::this_thread::sleep_for(2s);  // the player's buffer settles at its 40 ms
    print_latency("lumivane host -> relay -> watch", duration);
    (*watch)->signal(SIGINT);
    (*watch)->wait(10s);
    (*host)->signal(SIGINT);
    (*host)->wait(10s);
}

void loopback_latency(test::PulseDaemon& pulse, int latency_ms,
                      std::chrono::milliseconds duration) {
    auto module = pulse.pactl({"load-module", "module-loopback", "source=app_out.monitor",
                               "sink=speakers", "latency_msec=" + std::to_string(latency_ms)});
    if (!module) {
        std::printf("  loopback: %s\n", module.error().c_str());
        return;
    }
    std::this_thread::sleep_for(2s);
    const std::string name =
        "pulseaudio module-loopback latency_msec=" + std::to_string(latency_ms);
    print_latency(name.c_str(), duration);
    (void)pulse.pactl({"unload-module", std::string(*module).substr(0, module->find('\n'))});
}

// The recording thread capturing the bursts as the sound of the window's app for `seconds`.
void recorder_cpu(uint32_t window, double seconds) {
    std::atomic<int> packets{0};
    const double before = bench::cpu_seconds();
    auto recording = platform_sound_starter()->start(SoundChoices{AudioMode::ThisAppOnly},
                                                  SourceId{SourceKind::Window, window}, 0,
                                                  [&](AudioPacket) { ++packets; });
    if (!recording || !*recording) {
        std::printf("  recorder: %s\n", recording ? "no sound" : recording.error().c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    recording->reset();
    print_cpu("lumivane recording thread (capture, mix, opus)", bench::cpu_seconds() - before,
              seconds);
    if (packets < seconds * 90) {
        std::printf("  (only %d packets in %.0f s)\n", packets.load(), seconds);
    }
}

std::vector<std::vector<uint8_t>> encode_tone(int packets) {
    int error = 0;
    OpusEncoder* encoder =
        opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
    std::vector<std::vector<uint8_t>> out;
    std::vector<float> pcm(960);
    for (int p = 0; p < packets; ++p) {
        for (int i = 0; i < 480; ++i) {
            const double t = (p * 480 + i) / 48000.0;
            pcm[2 * i] = pcm[2 * i + 1] =
                0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * t));
        }
        std::vector<uint8_t> packet(1000);
        packet.resize(opus_encode_float(encoder, pcm.data(), 480, packet.data(), 1000));
        out.push_back(std::move(packet));
    }
    opus_encoder_destroy(encoder);
    return out;
}

// The Viewer's audio thread playing `packets` at the Host's pace on the default sink.
void audio_thread_cpu(const std::vector<std::vector<uint8_t>>& packets) {
    Channel<AudioMessage> channel;
    Sender<AudioMessage> sender = channel.sender();
    const double before = bench::cpu_seconds();
    std::jthread thread = start_audio_output(
        AudioOutputArguments{std::move(channel), std::make_shared<AudioClock>(), nullptr});
    auto next = Clock::now();
    for (size_t p = 0; p < packets.size(); ++p) {
        sender.send(AudioMessage{AudioMessage::Packet{packets[p], p * 10ms}});
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    sender.send(AudioMessage{AudioMessage::Stop{}});
    thread.join();
    print_cpu("lumivane audio thread (player + pulse output)", bench::cpu_seconds() - before,
              packets.size() / 100.0);
}

// The player alone, as fast as it goes.
void player_cpu(const std::vector<std::vector<uint8_t>>& packets) {
    auto player = AudioPlayer::create();
    if (!player) {
        return;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const auto now = Clock::now();
    for (size_t p = 0; p < packets.size(); ++p) {
        player->receive_packet(packets[p], p * 10ms);
        if (p >= 4) {
            (void)player->produce(480, now + p * 10ms, 20ms);
        }
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    const double cpu =
        double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    print_cpu("lumivane player alone (decode, rate, resample)", cpu, packets.size() / 100.0);
}

// The packets as an Ogg Opus file for ffmpeg, made by ffmpeg from the same tone.
bool write_tone_ogg(const fs::path& path, double seconds) {
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=" +
        std::to_string(seconds) +
        " -ac 2 -c:a libopus -b:a 128k -frame_duration 10 -application "
        "lowdelay " +
        path.string();
    return std::system(command.c_str()) == 0;
}

}  // namespace
}  // namespace lumivane

int main(int argc, char** argv) {
    using namespace lumivane;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    const fs::path work = fs::temp_directory_path() / ("audio_path." + std::to_string(getpid()));
    fs::create_directories(work);

    auto pulse = test::PulseDaemon::start();
    if (!pulse) {
        std::fprintf(stderr, "no PulseAudio daemon: %s\n", pulse.error().c_str());
        return 1;
    }
    (void)(*pulse)->add_null_sink("app_out");
    auto bursts = ChildProcess::start(
        {LUMIVANE_TONE_BURSTS, "--sink", "app_out", "--on", "200", "--off", "300"});
    const auto playing = bursts ? (*bursts)->read_line(5s) : std::nullopt;
    if (!playing || !playing->starts_with("playing ")) {
        std::fprintf(stderr, "the tone bursts did not start\n");
        return 1;
    }
    const auto player_pid = static_cast<uint32_t>(std::stoul(playing->substr(8)));

    std::string why_not;
    test::Xvfb* xvfb = test::shared_xvfb(&why_not);
    if (xvfb == nullptr) {
        std::fprintf(stderr, "no Xvfb: %s\n", why_not.c_str());
        return 1;
    }
    auto desktop = test::TestDesktop::connect(xvfb->display());
    if (!desktop) {
        std::fprintf(stderr, "no X display: %s\n", desktop.error().c_str());
        return 1;
    }
    test::TestWindowSpec spec = test::window_at(40, 30, 320, 200);
    spec.net_wm_name = "Bursts";
    spec.pid = player_pid;
    const uint32_t window = (*desktop)->open_window(spec);
    (*desktop)->sync();
    setenv("DISPLAY", xvfb->display().c_str(), 1);  // for the recorder's window owner

    std::printf("Mouth-to-ear latency, 200 ms bursts of 1 kHz every 500 ms, %.0f s each:\n",
                seconds);
    lumivane_latency(work, xvfb->display(), duration);
    loopback_latency(**pulse, 40, duration);
    loopback_latency(**pulse, 20, duration);

    std::printf("\nCPU per second of sound (48 kHz stereo, Opus 128 kbit/s in 10 ms frames):\n");
    recorder_cpu(window, seconds);
    print_cpu("ffmpeg pulse capture + libopus 10 ms",
              run_peer("ffmpeg -v error -f pulse -i app_out.monitor -t " + std::to_string(seconds) +
                       " -ac 2 -ar 48000 -c:a libopus -b:a 128k -frame_duration 10 -application "
                       "lowdelay -f null -"),
              seconds);
    const auto packets = encode_tone(static_cast<int>(seconds * 100));
    audio_thread_cpu(packets);
    const fs::path ogg = work / "tone.ogg";
    if (write_tone_ogg(ogg, seconds)) {
        print_cpu("ffmpeg libopus decode + pulse output (-re)",
                  run_peer("ffmpeg -v error -re -i " + ogg.string() +
                           " -f pulse -device speakers "
                           "audio_path"),
                  seconds);
    }
    const auto long_packets = encode_tone(6000);
    player_cpu(long_packets);
    if (write_tone_ogg(ogg, 60)) {
        print_cpu("ffmpeg libopus decode to null",
                  run_peer("ffmpeg -v error -i " + ogg.string() + " -f null -"), 60);
    }
    fs::remove_all(work);
    return 0;
}
