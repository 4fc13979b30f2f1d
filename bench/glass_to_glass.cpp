// Glass to glass on Xvfb: a clock window shows a counter as black and white blocks, changed every
// 2 ms; our Host shares that window at 720p30 with the software encoder through a relay on
// loopback, and our Viewer window shows it. Each picture the Viewer presents is read for its
// counter, so the time from the counter being drawn on the Host's screen to the picture being
// presented is known for every frame. Prints that latency (p50/p95/p99) and the time from Joined
// to the first presented picture, beside ffmpeg grabbing the same window with x11grab, encoding
// with libx264 (ultrafast, zerolatency) and decoding in a second ffmpeg, read from its pipe.
//
// A second pass shares the window with its sound, on a private PulseAudio daemon: the window is
// owned (_NET_WM_PID) by a player of tone bursts on a null sink of its own, and the Host sends
// "this app only", so the Viewer's own output on "speakers" is never captured back. With sound
// the Viewer schedules pictures against the audio clock, so the latency is printed again, and
// the audio/video offset at the Viewer: each burst's onset heard on "speakers" less the present
// instant of the first picture drawn at or after the burst's onset on the player's sink. That
// offset includes where the burst fell between two captures (0 to 33 ms at 30 frames a second),
// so how the pipeline keeps the stamps together is printed beside it: the burst's latency (onset
// played to onset heard) less that picture's latency (painted to presented). The Viewer shows
// pictures half a capture interval before their sound, so that one is +16.7 ms when all is well.
//
// Starts its own Xvfb and PulseAudio daemon.
//   glass_to_glass [--seconds 10]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/stop_signal.h"
#include "bench/bench_support.h"
#include "bench/clock_window.h"
#include "bench/shell_pipeline.h"
#include "bench/sound_onsets.h"
#include "bench/window_bench.h"
#include "client/app/viewer/viewer_window.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/capture/linux/x11_capture.h"
#include "client/encode/encoder.h"
#include "client/host/host_session_driver.h"
#include "client/recorder/sound_starter.h"
#include "client/watch/viewer_session.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace {

using namespace lumivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::ClockWindow;
using bench::onsets;
using bench::read_counter;
using bench::read_grey_pictures;
using bench::record;
using bench::Recording;

constexpr const char* VERSION = "2026.10.26-5";
constexpr int WIDTH = 1280, HEIGHT = 720;
// What the Viewer presented: the counter and the instant of each picture.
struct Presented {
    std::mutex mutex;
    std::vector<std::pair<uint16_t, Clock::time_point>> pictures;
    int unreadable = 0;
};

class ReadingPresenter final : public ForwardingPresenter {
  public:
    ReadingPresenter(std::unique_ptr<Presenter> inner, std::shared_ptr<Presented> presented)
        : ForwardingPresenter(std::move(inner)), presented_(std::move(presented)) {}
    Status present(const DecodedPicture& picture) override {
        Status shown = ForwardingPresenter::present(picture);
        const auto now = Clock::now();
        const auto counter = read_counter(picture);
        std::lock_guard lock(presented_->mutex);
        if (counter) {
            presented_->pictures.emplace_back(*counter, now);
        } else {
            ++presented_->unreadable;
        }
        return shown;
    }

  private:
    std::shared_ptr<Presented> presented_;
};

using bench::Notices;

class Events final : public ViewerEvents {
  public:
    void joined(ViewerJoined joined) override {
        joined_at_ = Clock::now();
        sender_.send(std::move(joined));
    }
    void host_reconnecting() override {}
    void host_reconnected() override {}
    void ended_with_text(std::string text) override {
        std::fprintf(stderr, "viewer ended: %s\n", text.c_str());
    }
    Channel<ViewerJoined> channel;
    Clock::time_point joined_at() const { return joined_at_; }

  private:
    Sender<ViewerJoined> sender_ = channel.sender();
    std::atomic<Clock::time_point> joined_at_{};
};

struct Figures {
    std::vector<double> latency_ms;
    int frames = 0;
    int unreadable = 0;
    int repeated = 0;
};

void print_row(const char* name, const Figures& figures) {
    std::vector<double> sorted = figures.latency_ms;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](int percent) {
        return sorted.empty() ? 0.0
                              : sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)];
    };
    std::printf("%-34s %6d %6d %8.1f %8.1f %8.1f\n", name, figures.frames, figures.unreadable,
                at(50), at(95), at(99));
}

// Per burst, then p50, the extremes and the p50/p95 of the magnitude.
void print_offsets(const char* name, const std::vector<double>& offsets_ms) {
    std::printf("ours: audio/video offset, %s, per burst (ms):", name);
    for (const double offset : offsets_ms) {
        std::printf(" %.0f", offset);
    }
    std::vector<double> sorted = offsets_ms;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> magnitudes;
    for (const double offset : sorted) {
        magnitudes.push_back(std::abs(offset));
    }
    std::sort(magnitudes.begin(), magnitudes.end());
    std::printf("\n    p50 %.1f ms, min %.1f, max %.1f; |offset| p50 %.1f ms, p95 %.1f ms\n",
                sorted[sorted.size() / 2], sorted.front(), sorted.back(),
                magnitudes[magnitudes.size() / 2],
                magnitudes[std::min(magnitudes.size() - 1, magnitudes.size() * 95 / 100)]);
}

template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// With `sound_starter`, the Host sends the window's sound, and `during` runs on a thread of its
// own while the pictures are being read; it gets the presented pictures once the pass is over.
struct SoundPass {
    std::shared_ptr<SoundStarter> sound_starter;
    std::function<void()> during;
    std::shared_ptr<Presented>* presented = nullptr;
};

// Our Host and Viewer: paint-to-present latency of every presented picture, and Joined to the
// first picture.
Figures run_ours(ClockWindow& clock, const std::string& display, int seconds,
                 double* first_picture_ms, const SoundPass& sound = {}) {
    test::TestRelay relay;
    test::Runtime runtime;
    auto notices = std::make_shared<Notices>();
    auto [host_stop, host_stop_receiver] = make_stop_signal(runtime.io.get_executor());
    HostStartRequest request;
    request.server = relay.setting();
    request.source = {SourceKind::Window, clock.window()};
    request.picture = SOFTWARE_PICTURE;
    request.session.link.app_version = VERSION;
    request.capturer = std::make_shared<X11ScreenCapturer>(display);
    request.start_encoder = start_encoder;
    if (sound.sound_starter) {
        request.sound = {AudioMode::ThisAppOnly, false, false};
        request.sound_starter = sound.sound_starter;
    } else {
        request.sound_starter = no_sound();
    }
    auto inbox = std::make_shared<HostInbox>(runtime.io.get_executor());
    std::promise<void> host_done;
    auto host_task = run_host_session(std::move(request), notices, host_stop_receiver, inbox);
    asio::co_spawn(asio::make_strand(runtime.io), std::move(host_task),
                   [&host_done](std::exception_ptr) { host_done.set_value(); });

    const JoinCode code = notices->wait_until_live();

    auto events = std::make_shared<Events>();
    auto [leave, leave_receiver] = make_stop_signal(runtime.io.get_executor());
    LinkOptions options;
    options.app_version = VERSION;
    auto viewer_task =
        watch(lumivane::display(code), relay.setting(), options, events, leave_receiver);
    std::promise<void> viewer_done;
    asio::co_spawn(runtime.io, std::move(viewer_task),
                   [&viewer_done](std::exception_ptr) { viewer_done.set_value(); });

    std::optional<ViewerJoined> joined;
    pump_until([&] { return (joined = events->channel.try_receive()).has_value(); }, 10s);
    if (!joined) {
        throw std::runtime_error("the Viewer did not join");
    }
    auto presented = std::make_shared<Presented>();
    ViewerWindow::Media media;
    media.wrap_presenter = [presented](std::unique_ptr<Presenter> inner) {
        return std::unique_ptr<Presenter>(
            std::make_unique<ReadingPresenter>(std::move(inner), presented));
    };
    ViewerWindow::Callbacks callbacks;
    callbacks.leave = [] {};
    callbacks.ended_with_text = [](std::string text) {
        std::fprintf(stderr, "viewer window: %s\n", text.c_str());
    };
    auto window = ViewerWindow::open(std::move(*joined), callbacks, std::nullopt, std::move(media));
    if (!window) {
        throw std::runtime_error("Cannot open the Viewer window: " + window.error());
    }
    (*window)->widget()->move(WIDTH + 20, 0);  // beside the clock, not over it
    std::thread during;
    if (sound.during) {
        during = std::thread(sound.during);
    }
    pump_until([] { return false; }, std::chrono::seconds(seconds));
    if (during.joinable()) {
        // The recordings end within the pass; the window keeps presenting meanwhile.
        std::atomic<bool> joined_during{false};
        std::thread joiner([&] {
            during.join();
            joined_during = true;
        });
        pump_until([&] { return joined_during.load(); }, 30s);
        joiner.join();
    }
    window->reset();
    leave.send();
    host_stop.send();
    viewer_done.get_future().wait_for(5s);
    host_done.get_future().wait_for(5s);

    if (sound.presented) {
        *sound.presented = presented;
    }
    Figures figures;
    std::lock_guard lock(presented->mutex);
    figures.unreadable = presented->unreadable;
    std::optional<uint16_t> last;
    for (const auto& [counter, at] : presented->pictures) {
        if (first_picture_ms && !last) {
            *first_picture_ms =
                std::chrono::duration<double, std::milli>(at - events->joined_at()).count();
        }
        // A picture presented again (after a resize) is not a new frame.
        if (last == counter) {
            continue;
        }
        last = counter;
        ++figures.frames;
        figures.latency_ms.push_back(
            std::chrono::duration<double, std::milli>(at - clock.painted(counter)).count());
    }
    return figures;
}

// ffmpeg's x11grab → libx264 → ffmpeg's decoder, the grey picture read from the pipe when it
// arrives.
Figures run_ffmpeg(ClockWindow& clock, const std::string& display, int seconds) {
    const std::string command =
        "ffmpeg -loglevel error -f x11grab -framerate 30 -video_size 1280x720 -i " + display +
        "+0,0 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 3M -flush_packets 1 -f h264 - "
        "| "
        "ffmpeg -loglevel error -flags low_delay -probesize 32 -analyzeduration 0 -threads 1 "
        "-f h264 -i - -vsync 0 -f rawvideo -pix_fmt gray -";
    Figures figures;
    bench::ShellPipeline pipeline(command);
    if (!pipeline.stream()) {
        return figures;
    }
    std::optional<uint16_t> last;
    read_grey_pictures(
        pipeline.stream(), WIDTH, HEIGHT, Clock::now() + std::chrono::seconds(seconds),
        [&](std::optional<uint16_t> counter, Clock::time_point at) {
            if (!counter) {
                ++figures.unreadable;
            } else if (last == counter) {
                ++figures.repeated;
            } else {
                last = counter;
                ++figures.frames;
                figures.latency_ms.push_back(
                    std::chrono::duration<double, std::milli>(at - clock.painted(*counter))
                        .count());
            }
        });
    return figures;
}

struct Offsets {
    std::vector<double> offset_ms;  // sound onset at the Viewer less the matching present
    std::vector<double> sync_ms;    // the burst's latency less its picture's latency
    size_t bursts = 0;
    size_t unheard = 0;  // bursts played but not found at the Viewer
    size_t unseen = 0;   // bursts without a picture painted after them
    std::string why_not;
};

// About 30 bursts, so that at least 20 are measured when a few go missing on a busy machine.
constexpr int MIN_SOUND_SECONDS = 34;

// Pairs each burst played on the Host's side with the first picture painted at or after its onset
// and with the burst's arrival on the Viewer's sink. Both recordings lag their sinks alike, so
// taking the picture at the late onset and comparing with the late arrival cancels that lag.
Offsets av_offsets(ClockWindow& clock, const Result<Recording>& played,
                   const Result<Recording>& heard, const Presented& presented) {
    Offsets offsets;
    if (!played || !heard) {
        offsets.why_not = !played ? played.error() : heard.error();
        return offsets;
    }
    const auto sent = onsets(*played);
    const auto arrived = onsets(*heard);
    offsets.bursts = sent.size();
    for (const auto onset : sent) {
        std::optional<Clock::time_point> shown, painted_at;
        for (const auto& [counter, at] : presented.pictures) {
            const auto painted = clock.painted(counter);
            if (painted >= onset && painted < onset + 200ms) {
                shown = at;
                painted_at = painted;
                break;
            }
        }
        std::optional<Clock::time_point> arrival;
        for (const auto at : arrived) {
            if (at > onset && at < onset + 600ms) {
                arrival = at;
                break;
            }
        }
        offsets.unseen += shown ? 0 : 1;
        offsets.unheard += arrival ? 0 : 1;
        if (shown && arrival) {
            using Ms = std::chrono::duration<double, std::milli>;
            offsets.offset_ms.push_back(Ms(*arrival - *shown).count());
            offsets.sync_ms.push_back(Ms(*arrival - onset).count() -
                                      Ms(*shown - *painted_at).count());
        }
    }
    if (offsets.offset_ms.empty()) {
        offsets.why_not = "no burst was both heard and matched to a picture (" +
                          std::to_string(sent.size()) + " played, " +
                          std::to_string(arrived.size()) + " heard)";
    }
    return offsets;
}

// The pass with sound. Fills `offsets`; `why_not` says what kept it from running.
std::optional<Figures> run_ours_with_sound(ClockWindow& clock, const std::string& display,
                                           int seconds, Offsets* offsets) {
    std::string why_not;
    test::PulseDaemon* pulse = test::shared_pulse_daemon(&why_not);
    if (pulse == nullptr) {
        offsets->why_not = "no PulseAudio daemon: " + why_not;
        return std::nullopt;
    }
    // The bursts play on a sink of their own, away from the Viewer's "speakers".
    if (auto sink = pulse->add_null_sink("tone"); !sink) {
        offsets->why_not = "cannot load the tone sink: " + sink.error();
        return std::nullopt;
    }
    // 1 s apart, so that a burst's arrival is never taken for the next one's.
    auto player = test::ChildProcess::start(
        {LUMIVANE_TONE_BURSTS, "--sink", "tone", "--on", "200", "--off", "800"}, {});
    if (!player) {
        offsets->why_not = "cannot start the bursts' player: " + player.error();
        return std::nullopt;
    }
    const auto playing = (*player)->read_line(10s);
    if (!playing || !playing->starts_with("playing ")) {
        offsets->why_not = "the bursts' player did not start: " + (*player)->transcript();
        return std::nullopt;
    }
    clock.set_owner(static_cast<uint32_t>(std::atoi(playing->c_str() + 8)));

    // Recorded after the Viewer's sound has had time to settle, and ended within the pass.
    const auto settle = std::chrono::seconds(std::min(3, seconds / 3));
    const auto length = std::chrono::seconds(seconds) - settle - 1s;
    Result<Recording> played = fail("not recorded");
    Result<Recording> heard = fail("not recorded");
    std::shared_ptr<Presented> presented;
    SoundPass sound;
    sound.sound_starter = platform_sound_starter();
    sound.presented = &presented;
    sound.during = [&] {
        std::this_thread::sleep_for(settle);
        std::thread viewer([&] { heard = record("speakers.monitor", length); });
        played = record("tone.monitor", length);
        viewer.join();
    };
    Figures figures = run_ours(clock, display, seconds, nullptr, sound);
    *offsets = presented ? av_offsets(clock, played, heard, *presented) : Offsets{};
    (*player)->signal(SIGTERM);
    (*player)->wait(5s);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    try {
        const bench::QtOnXvfb qt({WIDTH + 20 + 1000, 800}, "glass_to_glass");
        const std::string display = qt.display();
        ClockWindow clock(display, WIDTH, HEIGHT);

        double first_picture_ms = 0;
        const Figures peer = run_ffmpeg(clock, display, seconds);
        const Figures ours = run_ours(clock, display, seconds, &first_picture_ms);
        Offsets offsets;
        // Bursts come once a second: enough of them for a p95 of the offset.
        const std::optional<Figures> with_sound =
            run_ours_with_sound(clock, display, std::max(seconds, MIN_SOUND_SECONDS), &offsets);

        std::printf(
            "glass to glass at 720p30, software encoder, %d s on Xvfb, counter every 2 ms\n",
            seconds);
        std::printf("%-34s %6s %6s %8s %8s %8s\n", "", "frames", "unread", "p50 ms", "p95 ms",
                    "p99 ms");
        print_row("ours: capture to present (relay)", ours);
        if (with_sound) {
            print_row("ours, with sound (this app only)", *with_sound);
        } else {
            std::printf("ours, with sound: not measured: %s\n", offsets.why_not.c_str());
        }
        print_row("ffmpeg x11grab | libx264 | ffmpeg", peer);
        std::printf("ours: Joined to first picture      %.1f ms\n", first_picture_ms);
        if (!offsets.offset_ms.empty()) {
            print_offsets("at the glass (sound onset - picture present)", offsets.offset_ms);
            print_offsets("stamps (burst latency - picture latency, +16.7 by design)",
                          offsets.sync_ms);
            std::printf("ours: %zu of %zu bursts measured (%zu not heard, %zu without a picture)\n",
                        offsets.offset_ms.size(), offsets.bursts, offsets.unheard, offsets.unseen);
        } else if (with_sound) {
            std::printf("audio/video offset: not measured: %s\n", offsets.why_not.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "glass_to_glass: %s\n", error.what());
        return 1;
    }
    return 0;
}
