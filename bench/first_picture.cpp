// Joined to the first picture, and where the time goes: our Host shares a window at 720p30 with
// the software encoder through a relay on loopback, and Viewer windows join it, each timed from
// the start of its join to its first presented picture. Three cases of 20 joins each: the shared
// window still (nothing changes, so the first picture needs a fresh keyframe of the last one),
// the shared window moving (a new picture 30 times a second), and Viewers joining in groups of
// four, 250 ms apart, on the moving window. Per phase p50/p95 in milliseconds:
//   join answer       the Viewer's start (connect, Hello, Join) to Joined
//   window            opening the Viewer window on the main thread (it starts the video thread)
//   decoder ready     Joined to the decoder opened, on the video thread; its own opening time
//   presenter ready   Joined to the presenter (OpenGL context or software) opened; its own time
//   keyframe in       Joined to the first frame's arrival, as the session task read it (the
//                     relay sends a new Viewer its cached keyframe and what followed, or, with
//                     nothing cached, asks the Host for one), and to the video thread's taking it
//                     in
//   decode            the first frame's decoding
//   present           the first picture's presenting
//   first picture     Joined to the first picture presented
//
// Every case runs with the relay's keyframe cache and without it (each Join asks the Host).
// Starts its own Xvfb.
//   first_picture [--joins 20] [--cache both|on|off]
#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/stop_signal.h"
#include "bench/live_host.h"
#include "bench/window_bench.h"
#include "client/app/viewer/viewer_window.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/capture/linux/x11_capture.h"
#include "client/encode/encoder.h"
#include "client/host/host_session_driver.h"
#include "client/recorder/sound_starter.h"
#include "client/stats/statistics.h"
#include "client/watch/viewer_session.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace {

using namespace lumivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t WIDTH = 1280, HEIGHT = 720;

// When each step of one join happened; written by the main thread and the video thread.
struct JoinTimes {
    std::mutex mutex;
    Clock::time_point started, joined, window_opened;
    Clock::time_point decoder_opening, decoder_opened, presenter_opened;
    Clock::time_point first_arrived, first_taken_in, first_decoded, first_presented;
    bool first_was_keyframe = false;

    void note(Clock::time_point& at, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex);
        if (at == Clock::time_point{}) {
            at = now;
        }
    }
    bool presented() {
        std::lock_guard lock(mutex);
        return first_presented != Clock::time_point{};
    }
};

class TimingDecoder final : public H264Decoder {
  public:
    TimingDecoder(std::unique_ptr<H264Decoder> inner, std::shared_ptr<JoinTimes> times)
        : inner_(std::move(inner)), times_(std::move(times)) {}
    Result<std::optional<DecodedPicture>> decode(std::span<const uint8_t> access_unit,
                                                 std::chrono::nanoseconds timestamp,
                                                 bool keyframe) override {
        if (first_) {
            first_ = false;
            times_->note(times_->first_taken_in);
            std::lock_guard lock(times_->mutex);
            times_->first_was_keyframe = keyframe;
        }
        auto picture = inner_->decode(access_unit, timestamp, keyframe);
        if (picture && picture->has_value()) {
            times_->note(times_->first_decoded);
        }
        return picture;
    }
    bool hardware() const override { return inner_->hardware(); }

  private:
    std::unique_ptr<H264Decoder> inner_;
    std::shared_ptr<JoinTimes> times_;
    bool first_ = true;
};

class TimingPresenter final : public ForwardingPresenter {
  public:
    TimingPresenter(std::unique_ptr<Presenter> inner, std::shared_ptr<JoinTimes> times)
        : ForwardingPresenter(std::move(inner)), times_(std::move(times)) {}
    Status present(const DecodedPicture& picture) override {
        Status shown = ForwardingPresenter::present(picture);
        times_->note(times_->first_presented);
        return shown;
    }

  private:
    std::shared_ptr<JoinTimes> times_;
};

class Events final : public ViewerEvents {
  public:
    void joined(ViewerJoined joined) override { sender_.send(std::move(joined)); }
    void host_reconnecting() override {}
    void host_reconnected() override {}
    void ended_with_text(std::string text) override {
        std::fprintf(stderr, "viewer ended: %s\n", text.c_str());
    }
    Channel<ViewerJoined> channel;

  private:
    Sender<ViewerJoined> sender_ = channel.sender();
};

using bench::LiveHost;

// One Viewer: its session task and, once joined, its window.
struct Viewer {
    std::shared_ptr<JoinTimes> times = std::make_shared<JoinTimes>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::optional<StopSender> leave;
    std::promise<void> done;
    std::unique_ptr<ViewerWindow> window;
    bool started = false;
    // Passes the session's video messages on to the video thread, noting the first frame's
    // arrival; ends when the session and the window have dropped their senders.
    std::jthread forwarder;
};

void start_viewer(LiveHost& host, Viewer& viewer) {
    auto [leave, leave_receiver] = make_stop_signal(host.runtime().io.get_executor());
    viewer.leave = std::move(leave);
    LinkOptions options;
    options.app_version = bench::BENCH_APP_VERSION;
    viewer.times->note(viewer.times->started);
    asio::co_spawn(host.runtime().io,
                   watch(lumivane::display(host.code()), host.relay().setting(), options,
                         viewer.events, leave_receiver),
                   [&viewer](std::exception_ptr) { viewer.done.set_value(); });
    viewer.started = true;
}

void open_window(Viewer& viewer, ViewerJoined joined, int index) {
    auto times = viewer.times;
    Channel<VideoMessage> forwarded;
    viewer.forwarder = std::jthread(
        [times, from = std::move(joined.video_receiver), to = forwarded.sender()]() mutable {
            while (auto message = from.receive()) {
                if (auto* frame = std::get_if<VideoMessage::Frame>(&message->body)) {
                    times->note(times->first_arrived, frame->arrival);
                }
                to.send(std::move(*message));
            }
        });
    joined.video_receiver = std::move(forwarded);
    ViewerWindow::Media media;
    media.open_decoder = [times](uint16_t width, uint16_t height,
                                 uint16_t frame_rate) -> Result<std::unique_ptr<H264Decoder>> {
        times->note(times->decoder_opening);
        auto decoder = open_h264_decoder(width, height, frame_rate);
        times->note(times->decoder_opened);
        if (!decoder) {
            return decoder;
        }
        return std::unique_ptr<H264Decoder>(
            std::make_unique<TimingDecoder>(std::move(*decoder), times));
    };
    media.wrap_presenter = [times](std::unique_ptr<Presenter> inner) {
        times->note(times->presenter_opened);
        return std::unique_ptr<Presenter>(
            std::make_unique<TimingPresenter>(std::move(inner), times));
    };
    ViewerWindow::Callbacks callbacks;
    callbacks.leave = [] {};
    callbacks.ended_with_text = [](std::string text) {
        std::fprintf(stderr, "viewer window: %s\n", text.c_str());
    };
    auto window = ViewerWindow::open(std::move(joined), callbacks, std::nullopt, std::move(media));
    viewer.times->note(viewer.times->window_opened);
    if (!window) {
        throw std::runtime_error("Cannot open the Viewer window: " + window.error());
    }
    (*window)->widget()->move(WIDTH + 20 + 40 * index, 40 * index);  // beside the shared window
    viewer.window = std::move(*window);
}

// Viewers joining `spacing` apart; returns once each has presented its first picture (or after
// 10 s), having left again.
void join_group(LiveHost& host, std::vector<std::shared_ptr<JoinTimes>>& all, int count,
                std::chrono::milliseconds spacing) {
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < count; ++i) {
        viewers.push_back(std::make_unique<Viewer>());
    }
    const auto begin = Clock::now();
    const auto give_up = begin + 10s;
    for (;;) {
        bool all_shown = true;
        for (int i = 0; i < count; ++i) {
            Viewer& viewer = *viewers[static_cast<size_t>(i)];
            if (!viewer.started && Clock::now() >= begin + spacing * i) {
                start_viewer(host, viewer);
            }
            if (viewer.started && !viewer.window) {
                if (auto joined = viewer.events->channel.try_receive()) {
                    viewer.times->note(viewer.times->joined);
                    open_window(viewer, std::move(*joined), i);
                }
            }
            all_shown = all_shown && viewer.times->presented();
        }
        if (all_shown || Clock::now() > give_up) {
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    for (auto& viewer : viewers) {
        viewer->window.reset();
        if (viewer->leave) {
            viewer->leave->send();
        }
    }
    for (auto& viewer : viewers) {
        if (viewer->started) {
            viewer->done.get_future().wait_for(5s);
        }
        all.push_back(viewer->times);
    }
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    if (from == Clock::time_point{} || to == Clock::time_point{}) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void print_phase(const char* name, std::vector<double> ms) {
    std::erase_if(ms, [](double v) { return v < 0; });
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("  %-46s      -        -\n", name);
        return;
    }
    std::printf("  %-46s %8.1f %8.1f\n", name, ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
}

void print_case(const char* name, const std::vector<std::shared_ptr<JoinTimes>>& joins) {
    std::vector<double> answer, window, decoder_ready, decoder, presenter_ready, presenter,
        keyframe_in, taken_in, decode, present, total;
    int shown = 0, keyframe_first = 0;
    for (const auto& t : joins) {
        std::lock_guard lock(t->mutex);
        answer.push_back(ms_between(t->started, t->joined));
        window.push_back(ms_between(t->joined, t->window_opened));
        decoder_ready.push_back(ms_between(t->joined, t->decoder_opened));
        decoder.push_back(ms_between(t->decoder_opening, t->decoder_opened));
        presenter_ready.push_back(ms_between(t->joined, t->presenter_opened));
        presenter.push_back(ms_between(t->decoder_opened, t->presenter_opened));
        keyframe_in.push_back(ms_between(t->joined, t->first_arrived));
        taken_in.push_back(ms_between(t->joined, t->first_taken_in));
        decode.push_back(ms_between(t->first_taken_in, t->first_decoded));
        present.push_back(ms_between(t->first_decoded, t->first_presented));
        total.push_back(ms_between(t->joined, t->first_presented));
        shown += t->first_presented != Clock::time_point{} ? 1 : 0;
        keyframe_first += t->first_was_keyframe ? 1 : 0;
    }
    std::printf("%s: %d joins, %d with a first picture, %d of them starting with a keyframe\n",
                name, static_cast<int>(joins.size()), shown, keyframe_first);
    std::printf("  %-46s %8s %8s\n", "", "p50 ms", "p95 ms");
    print_phase("join answer (start to Joined)", answer);
    print_phase("window opened (from Joined)", window);
    print_phase("decoder ready (from Joined)", decoder_ready);
    print_phase("  its opening", decoder);
    print_phase("presenter ready (from Joined)", presenter_ready);
    print_phase("  its opening (OpenGL context or software)", presenter);
    print_phase("first keyframe arrived (from Joined)", keyframe_in);
    print_phase("  taken in by the video thread (from Joined)", taken_in);
    print_phase("first decode", decode);
    print_phase("first present", present);
    print_phase("Joined to first picture", total);
}

// The shared window: drawn once, or a new step 30 times a second on a thread of its own.
class SharedWindow {
  public:
    SharedWindow(const std::string& display, bool moving) {
        auto desktop = test::TestDesktop::connect(display);
        if (!desktop) {
            throw std::runtime_error("cannot connect to " + display + ": " + desktop.error());
        }
        desktop_ = std::move(*desktop);
        window_ = desktop_->open_window(test::window_at(0, 0, WIDTH, HEIGHT));
        constexpr uint32_t STEPS = 8;
        desktop_->cache_pattern_steps(window_, STEPS);
        desktop_->draw_pattern(window_, 0);
        desktop_->sync();
        if (moving) {
            thread_ = std::thread([this] {
                auto next = Clock::now();
                for (uint32_t step = 1; running_; ++step) {
                    desktop_->draw_pattern(window_, step % STEPS);
                    desktop_->sync();
                    next += std::chrono::nanoseconds(1'000'000'000 / 30);
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }
    ~SharedWindow() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    uint32_t window() const { return window_; }

  private:
    std::unique_ptr<test::TestDesktop> desktop_;
    uint32_t window_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int joins = 20;
    std::vector<bool> caches = {true, false};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--joins") == 0) {
            joins = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--cache") == 0) {
            const std::string which = argv[i + 1];
            caches = which == "on"    ? std::vector<bool>{true}
                     : which == "off" ? std::vector<bool>{false}
                                      : std::vector<bool>{true, false};
        }
    }
    try {
        const bench::QtOnXvfb qt({WIDTH + 20 + 960 + 200, 900}, "first_picture");
        const std::string display = qt.display();

        std::printf(
            "Joined to first picture at 720p30, software encoder, relay on loopback, Xvfb\n");
        for (const bool cached : caches) {
            std::printf("\nrelay keyframe cache %s\n",
                        cached ? "on (default)" : "off (each Join asks the Host)");
            relay::RelayConfig config;
            if (!cached) {
                config.budgets.keyframe_cache_items = 0;
            }
            for (const bool moving : {false, true}) {
                SharedWindow shared(display, moving);
                LiveHost host(display, shared.window(), config);
                std::vector<std::shared_ptr<JoinTimes>> one_by_one;
                for (int i = 0; i < joins; ++i) {
                    join_group(host, one_by_one, 1, 0ms);
                    // Past the Host's once-a-second keyframe limit, which the groups below meet.
                    std::this_thread::sleep_for(1100ms);
                }
                print_case(moving ? "moving window, one Viewer at a time"
                                  : "still window, one Viewer at a time",
                           one_by_one);
                if (moving) {
                    std::vector<std::shared_ptr<JoinTimes>> groups;
                    for (int i = 0; i < (joins + 3) / 4; ++i) {
                        join_group(host, groups, 4, 250ms);
                        std::this_thread::sleep_for(1100ms);
                    }
                    print_case("moving window, four Viewers joining 250 ms apart", groups);
                }
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "first_picture: %s\n", error.what());
        return 1;
    }
    return 0;
}
