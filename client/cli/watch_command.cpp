#include "client/cli/watch_command.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/app/build_info.h"
#include "client/audio_out/audio_output.h"
#include "client/cli/basic_commands.h"
#include "client/cli/goodbye.h"
#include "client/cli/png_frames.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/viewer_session.h"

namespace lumivane {
namespace {

// Stands in for the user interface and the two media threads: prints the events, counts what
// arrives on the channels and plays the sound.
class HeadlessViewer : public ViewerEvents {
  public:
    explicit HeadlessViewer(WatchOptions options) : options_(std::move(options)) {}

    // After a forced stop the session may never let go of its channels: leave the counting
    // threads to the process's exit. The audio thread ends on Stop whatever the session does.
    ~HeadlessViewer() override {
        stop_sound();
        for (auto& thread : threads_) {
            thread.detach();
        }
    }

    void joined(ViewerJoined joined) override {
        const auto& format = joined.format;
        std::printf("Joined: %u \u00d7 %u at %u fps, %s\n", unsigned(format.width),
                    unsigned(format.height), unsigned(format.frame_rate),
                    joined.audio ? "with sound" : "without sound");
        std::fflush(stdout);
        // No window: the channels close once the session lets go of them.
        // Decoding (and writing PNG files) takes longer than counting: a thread of its own, so
        // that the once-a-second lines still say what arrived.
        Channel<VideoMessage::Frame> frames;
        Sender<VideoMessage::Frame> pictures = frames.sender();
        threads_.emplace_back(
            [this, format, frames = std::move(frames)]() mutable { decode_all(format, frames); });
        threads_.emplace_back([this, video = std::move(joined.video_receiver),
                               pictures = std::move(pictures)]() mutable {
            while (auto message = video.receive()) {
                if (auto* frame = std::get_if<VideoMessage::Frame>(&message->body)) {
                    ++frames_;
                    bytes_ += frame->access_unit.size();
                    pictures.send(std::move(*frame));
                }
            }
        });
        if (joined.audio) {
            audio_sender_ = std::move(joined.audio->sender);
            if (options_.mute) {
                audio_sender_.send(AudioMessage{AudioMessage::Volume{100, true}});
            }
            sound_ = std::make_shared<AudioOutputStatus>();
            // Nothing here reads the sound's clock: there is no picture to keep in step with it.
            audio_thread_ = start_audio_output(AudioOutputArguments{
                std::move(joined.audio->receiver), std::make_shared<AudioClock>(), sound_});
        }
    }
    void host_reconnecting() override { print("HostReconnecting"); }
    void host_reconnected() override { print("HostReconnected"); }
    void ended_with_text(std::string text) override {
        failed_ = text != "Session ended.";
        print(text);
        if (on_end_) {
            on_end_();
        }
    }
    // Called on the session's thread once the end has been printed.
    void on_end(std::function<void()> then) { on_end_ = std::move(then); }

    // One line a second: what arrived and what was decoded since the last line.
    void print_second() {
        const std::uint64_t frames = frames_.exchange(0);
        const std::uint64_t decoded = decoded_.exchange(0);
        const std::uint64_t decode_ns = decode_ns_.exchange(0);
        std::uint64_t bytes = bytes_.exchange(0);
        std::uint64_t packets = 0;
        std::string buffer;
        if (sound_) {
            const std::uint64_t received = sound_->packets_received;
            const std::uint64_t received_bytes = sound_->packet_bytes_received;
            packets = received - packets_seen_;
            bytes += received_bytes - packet_bytes_seen_;
            packets_seen_ = received;
            packet_bytes_seen_ = received_bytes;
            buffer = ", sound buffer " + std::to_string(sound_->buffer_level_ms.load()) + " ms";
        }
        const double decode_ms = decoded == 0 ? 0.0 : decode_ns / 1e6 / double(decoded);
        std::printf("%llu frames, %llu decoded (%.2f ms each), %llu sound packets%s, %llu kbit/s\n",
                    static_cast<unsigned long long>(frames),
                    static_cast<unsigned long long>(decoded), decode_ms,
                    static_cast<unsigned long long>(packets), buffer.c_str(),
                    static_cast<unsigned long long>(bytes * 8 / 1000));
        std::fflush(stdout);
    }

    void join() {
        stop_sound();
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    bool failed() const { return failed_; }

  private:
    // Decodes every frame, timing each decode, and with a folder writes each picture there; after
    // the first failure it only drains.
    void decode_all(const VideoFormat& format, Channel<VideoMessage::Frame>& frames) {
        auto decoder = open_h264_decoder(format.width, format.height, format.frame_rate);
        if (!decoder) {
            print("Cannot show the picture: " + decoder.error());
        }
        bool failed = !decoder;
        uint64_t written = 0;
        while (auto frame = frames.receive()) {
            if (failed) {
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            auto picture =
                (*decoder)->decode(frame->access_unit, frame->timestamp, frame->keyframe);
            if (!picture) {
                print("Cannot show the picture: " + picture.error());
                failed = true;
                continue;
            }
            decode_ns_ += static_cast<std::uint64_t>(
                std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
            ++decoded_;
            if (!*picture) {
                continue;
            }
            if (options_.on_picture) {
                options_.on_picture(**picture);
            }
            if (!options_.frames_folder) {
                continue;
            }
            char name[32];
            std::snprintf(name, sizeof name, "/frame-%06llu.png",
                          static_cast<unsigned long long>(++written));
            if (auto saved = write_png(**picture, *options_.frames_folder + name); !saved) {
                print(saved.error());
                failed = true;
            }
        }
    }

    void stop_sound() {
        if (audio_thread_.joinable()) {
            audio_sender_.send(AudioMessage{AudioMessage::Stop{}});
            audio_thread_.join();
        }
    }

    static void print(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    const WatchOptions options_;
    std::vector<std::thread> threads_;  // the session's thread only, then the main thread
    // The sound: set when joined (session's thread), stopped by the main thread after the run.
    Sender<AudioMessage> audio_sender_;
    std::jthread audio_thread_;
    std::shared_ptr<AudioOutputStatus> sound_;
    // What the last line counted; the session's thread only.
    std::uint64_t packets_seen_ = 0;
    std::uint64_t packet_bytes_seen_ = 0;
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> decoded_{0};
    std::atomic<std::uint64_t> decode_ns_{0};
    std::atomic<std::uint64_t> bytes_{0};
    bool failed_ = false;
    std::function<void()> on_end_;
};

asio::awaitable<void> tick(asio::steady_timer& timer, HeadlessViewer& viewer) {
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        viewer.print_second();
    }
}

}  // namespace

const char* const WATCH_USAGE =
    "  watch CODE [--server ADDR] [--fingerprint HEX] [--frames DIR] [--mute]\n"
    "               join a Session headless, decode every frame and play the sound: one line\n"
    "               per event and one a second with what arrived and was decoded; with\n"
    "               --frames, every picture into DIR as PNG; --mute plays silence; Ctrl-C\n"
    "               leaves\n";

std::optional<int> run_watch_command(const std::vector<std::string_view>& arguments) {
    if (arguments.size() < 2 || arguments[0] != "watch") {
        return std::nullopt;
    }
    const std::string_view code = arguments[1];
    std::vector<std::string_view> args(arguments.begin() + 2, arguments.end());
    WatchOptions options;
    if (auto it = std::find(args.begin(), args.end(), "--mute"); it != args.end()) {
        options.mute = true;
        args.erase(it);
    }
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--frames") {
            options.frames_folder = std::string(args[i + 1]);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    auto setting = server_from_options(args);
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 2;
    }
    return watch_headless(code, *setting, std::move(options));
}

int watch_headless(std::string_view code, const ServerSetting& setting, WatchOptions options) {
    // One thread runs everything here; the counting threads only read channels.
    asio::io_context io;
    auto viewer = std::make_shared<HeadlessViewer>(std::move(options));
    auto signal = make_stop_signal(io.get_executor());
    StopSender leave_sender = std::move(signal.first);
    const StopReceiver leave = signal.second;

    // Leaving waits for the relay's goodbye, and the end for the session's last reads; neither may
    // keep the user waiting when the relay is gone.
    asio::steady_timer deadline(io);
    auto give_up_after = [&](std::chrono::milliseconds limit) {
        deadline.expires_after(limit);
        deadline.async_wait([&](std::error_code ec) {
            if (!ec) {
                io.stop();
            }
        });
    };
    viewer->on_end([&] { asio::post(io, [&] { give_up_after(GOODBYE_DEADLINE); }); });

    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::function<void(std::error_code, int)> on_signal = [&](std::error_code ec, int) {
        if (ec) {
            return;
        }
        if (leave.stopped()) {
            io.stop();  // asked twice: stop waiting for the relay's goodbye
            return;
        }
        leave_sender.send();
        give_up_after(GOODBYE_DEADLINE);
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    asio::steady_timer ticker(io);
    asio::co_spawn(io, tick(ticker, *viewer), asio::detached);

    LinkOptions link{std::string(APP_VERSION), {}};
    auto task = watch(std::string(code), setting, std::move(link), viewer, leave);
    bool ended = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr) {
        ended = true;
        signals.cancel();
        ticker.cancel();
        deadline.cancel();
    });
    io.run();
    if (!ended) {
        return 1;
    }
    viewer->join();
    return viewer->failed() ? 1 : 0;
}

}  // namespace lumivane
