#include "client/cli/host_command.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "client/app/build_info.h"
#include "client/capture/platform.h"
#include "client/cli/goodbye.h"
#include "client/cli/sources_command.h"
#include "client/host/host_session_driver.h"
#include "client/recorder/sound_starter.h"
#include "client/stats/statistics.h"

namespace lumivane {
namespace {

// The main window's prompt, with our software encoder's name.
constexpr const char* NO_HARDWARE_TEXT =
    "This PC has no hardware video encoder Lumivane can use. It can share with the x264 software "
    "encoder instead: at most 720p30, and it takes much more of the CPU, which can slow a game "
    "down.";

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string mbps(uint32_t bps) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bps / 1'000'000.0);
    return text;
}

// Prints what the main window would show, one line per notice.
class PrintedNotices final : public HostNotices {
  public:
    PrintedNotices(bool software, SourceKind kind) : software_(software), kind_(kind) {}

    void post(HostNotice notice) override {
        std::visit([this](auto& n) { print(n); }, notice);
    }
    bool failed() const { return failed_; }

  private:
    void print(const host_notice::Live& n) { print_line(display(n.code)); }
    void print(const host_notice::Viewers& n) { print_line("Viewers: " + std::to_string(n.count)); }
    void print(const host_notice::Bitrate& n) {
        print_line(n.current_bps < n.ceiling_bps
                       ? "Bitrate: " + mbps(n.current_bps) + " of " + mbps(n.ceiling_bps) +
                             " Mbps, for your upload"
                       : "Bitrate: " + mbps(n.current_bps) + " Mbps");
    }
    void print(const host_notice::Format& n) {
        print_line("Quality: " + std::to_string(n.width) + " \u00d7 " + std::to_string(n.height) +
                   ", " + std::to_string(n.frame_rate) + " fps" +
                   (software_ ? ", software encoder" : ""));
    }
    void print(const host_notice::SourceSwitched& n) {
        kind_ = n.source.kind;
        print_line("SourceSwitched");
    }
    void print(const host_notice::SourceClosed&) {
        print_line(std::string(kind_ == SourceKind::Window
                                   ? "The shared window closed."
                                   : "The shared monitor was disconnected.") +
                   " Choose another Source to keep sharing.");
    }
    void print(const host_notice::Warning& n) { print_line("Cannot share that: " + n.text); }
    void print(const host_notice::Failed& n) {
        failed_ = true;
        print_line(n.text.value_or(""));
    }

    bool software_;
    SourceKind kind_;
    bool failed_ = false;
};

std::optional<uint32_t> number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
}

}  // namespace

int host_headless(const std::vector<std::string_view>& args, const ServerFromOptions& server_from) {
    std::optional<uint32_t> index, height, frame_rate;
    bool software = false;
    SoundChoices sound;
    std::vector<std::string_view> server_args;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--software-encoder") {
            software = true;
            continue;
        }
        if (arg == "--mic") {
            sound.microphone = true;
            continue;
        }
        if (arg == "--include-discord") {
            sound.include_discord = true;
            continue;
        }
        if (arg == "--audio" && i + 1 < args.size()) {
            const std::string_view mode = args[++i];
            if (mode == "none") {
                sound.mode = AudioMode::None;
            } else if (mode == "app") {
                sound.mode = AudioMode::ThisAppOnly;
            } else if (mode == "system") {
                sound.mode = AudioMode::AllSystemAudio;
            } else {
                return usage_error("--audio is none, app or system");
            }
            continue;
        }
        if (i + 1 >= args.size()) {
            return usage_error("unexpected argument \"" + std::string(arg) + "\"");
        }
        const std::string_view value = args[++i];
        if (arg == "--source" && value == "portal") {
            // The desktop's own dialog picks: the portal's "Choose what to share…" entry.
            if (capture_backend() != CaptureBackend::Portal) {
                return usage_error(
                    "--source portal needs a Wayland desktop (or LUMIVANE_CAPTURE=portal)");
            }
            index = 0;
            continue;
        }
        if (arg == "--source") {
            index = number(value);
        } else if (arg == "--quality") {
            height = number(value);
        } else if (arg == "--fps") {
            frame_rate = number(value);
        } else {
            server_args.push_back(arg);
            server_args.push_back(value);
            continue;
        }
        if (!number(value)) {
            return usage_error("not a number: \"" + std::string(value) + "\"");
        }
    }
    if (!index) {
        return usage_error(
            "--source INDEX or --source portal is required (see lumivane-cli sources)");
    }
    PictureSettings picture{1080, 60, 8'000'000, false};
    if (software) {
        if (height.value_or(720) != 720 || frame_rate.value_or(30) != 30) {
            return usage_error("the software encoder shares at most 720p30");
        }
        picture = SOFTWARE_PICTURE;
    } else {
        picture.height_limit = height.value_or(picture.height_limit);
        picture.frame_rate = frame_rate.value_or(picture.frame_rate);
        const auto bitrate = quality_bitrate_bps(picture.height_limit, picture.frame_rate);
        if (!bitrate) {
            return usage_error("--quality is 720, 1080 or 1440 and --fps 30, 60 or 120");
        }
        picture.bitrate_bps = *bitrate;
    }
    auto setting = server_from(server_args);
    if (!setting) {
        return usage_error(setting.error());
    }
    const std::vector<Source> list = share_list();
    if (*index >= list.size()) {
        return usage_error("there is no Source " + std::to_string(*index) +
                           " (see lumivane-cli sources)");
    }
    if (!software && !hardware_encoder_available()) {
        print_line(NO_HARDWARE_TEXT);
        return 1;
    }
    const Source& source = list[*index];

    // One thread runs the driver, so its waits are serialised as a strand's would be.
    asio::io_context io;
    auto signal = make_stop_signal(io.get_executor());
    StopSender stop_sender = std::move(signal.first);
    const StopReceiver stop = signal.second;
    // The polite end waits for the relay's goodbye, which never comes when the relay is gone.
    asio::steady_timer deadline(io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::function<void(std::error_code, int)> on_signal = [&](std::error_code ec, int) {
        if (ec) {
            return;
        }
        if (stop.stopped()) {
            io.stop();  // asked twice: give up on the relay's goodbye
            return;
        }
        stop_sender.send();
        deadline.expires_after(GOODBYE_DEADLINE);
        deadline.async_wait([&](std::error_code timer_ec) {
            if (!timer_ec) {
                io.stop();
            }
        });
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    HostStartRequest request;
    request.server = *setting;
    request.source = source.id();
    request.picture = picture;
    request.statistics_folder = statistics_folder_from_environment();
    request.session.link.app_version = std::string(APP_VERSION);
    request.capturer = make_screen_capturer();
    request.start_encoder = start_encoder;
    request.sound = sound;
    request.sound_starter = platform_sound_starter();
    auto notices = std::make_shared<PrintedNotices>(software, source.kind);
    auto inbox = std::make_shared<HostInbox>(io.get_executor());
    bool ended = false;
    asio::co_spawn(io, run_host_session(std::move(request), notices, stop, inbox),
                   [&](std::exception_ptr error) {
                       if (error) {
                           std::rethrow_exception(error);
                       }
                       ended = true;
                       signals.cancel();
                       deadline.cancel();
                   });
    io.run();
    return !ended || notices->failed() ? 1 : 0;
}

}  // namespace lumivane
