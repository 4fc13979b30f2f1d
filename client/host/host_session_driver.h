// The Host session driver: one sharing run from "Go live" to its end. It starts the media, starts
// the Session on the relay, then moves encoded frames and sound packets out, answers keyframe
// requests, follows the upload's congestion with the bitrate controller, applies Source switches,
// and reports everything the main window shows as HostNotices. It ends the Session politely when
// stopped; on a failure it drops the connection and reports why.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/stop_signal.h"
#include "client/host/host_media.h"
#include "connection/pinning/server_setting.h"
#include "connection/session/host_session.h"
#include "protocol/join_code.h"

namespace lumivane {

namespace host_notice {
struct Live {
    JoinCode code;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frame_rate = 0;
    uint32_t bitrate_bps = 0;
};
struct Viewers {
    uint8_t count = 0;
};
struct Bitrate {
    uint32_t current_bps = 0;
    uint32_t ceiling_bps = 0;
};
struct Format {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frame_rate = 0;
};
struct SourceSwitched {
    SourceId source;
};
struct SourceClosed {};
struct Warning {
    std::string text;
};
struct Failed {
    std::optional<std::string> text;  // this driver always fills it
    // The person declined to share at the desktop's own prompt before anything started: a
    // window goes back to where it was, without a message.
    bool cancelled = false;
};
}  // namespace host_notice

using HostNotice =
    std::variant<host_notice::Live, host_notice::Viewers, host_notice::Bitrate, host_notice::Format,
                 host_notice::SourceSwitched, host_notice::SourceClosed, host_notice::Warning,
                 host_notice::Failed>;

// Where the driver reports; the desktop app posts to its main thread. Called on the runtime's
// threads, one call at a time; must not block.
class HostNotices {
  public:
    virtual ~HostNotices() = default;
    virtual void post(HostNotice notice) = 0;
};

// The driver's one queue: the main window's commands, and what the media threads produce. It
// never blocks a sender. Create it before the driver and keep a reference to send commands.
class HostInbox {
  public:
    explicit HostInbox(const asio::any_io_executor& executor);
    ~HostInbox();
    HostInbox(const HostInbox&) = delete;
    HostInbox& operator=(const HostInbox&) = delete;

    // The main window chose another Source while live. Any thread.
    void switch_source(SourceId source);

    // The queue itself; only the driver and the media sinks it hands out use it.
    struct State;
    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

struct HostStartRequest {
    ServerSetting server;
    SourceId source;
    SoundChoices sound;
    // The chosen quality: height, frame rate and bitrate (the controller's ceiling), encoder.
    PictureSettings picture;
    std::optional<std::string> statistics_folder;  // LUMIVANE_STATS
    HostSessionOptions session;
    std::shared_ptr<ScreenCapturer> capturer;
    EncoderStarter start_encoder;
    std::shared_ptr<SoundStarter> sound_starter;
};

// The quality table: bits per second for a height and a frame rate; none for other values.
std::optional<uint32_t> quality_bitrate_bps(uint32_t height, uint32_t frame_rate);
// What the software encoder is limited to.
inline constexpr PictureSettings SOFTWARE_PICTURE{720, 30, 3'000'000, true};

// Runs the sharing to its end. Must run on a strand (the Session's waits are raced there). The
// stop signal ends it politely; nothing is posted then, also when ending the Session fails.
asio::awaitable<void> run_host_session(HostStartRequest request,
                                       std::shared_ptr<HostNotices> notices, StopReceiver stop,
                                       std::shared_ptr<HostInbox> inbox);

}  // namespace lumivane
