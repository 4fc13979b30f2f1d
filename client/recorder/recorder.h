// The Host's recording thread: opens the capture sources, mixes them on one timeline 20 ms behind
// real time, cuts the mix into 10 ms frames, encodes each with Opus and hands the packets over
// with their media timestamps. It answers its starter once, and follows WindowChanged and Stop.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "client/audio_in/audio_source.h"
#include "client/audio_in/capture.h"
#include "client/recorder/audio_packet.h"

namespace lumivane {

struct RecorderCommand {
    // The Host now shares this window (an X11 window id).
    struct WindowChanged {
        uint64_t window = 0;
    };
    struct Stop {};
    std::variant<WindowChanged, Stop> body;
};

struct RecorderArguments {
    Sender<Status> answer;              // exactly one answer: the sources are open, or why not
    Channel<RecorderCommand> commands;  // closing it counts as Stop
    std::vector<AudioSourceSpec> sources;
    AudioPacketSink packets;
    int64_t media_origin_100ns = 0;
    bool include_discord = false;
    uint32_t own_process_id = 0;
    CaptureSystemFactory capture;
    ProcessLister list_processes;
    WindowOwner window_owner;
};

constexpr int OPUS_FRAME_FRAMES = 480;  // 10 ms at 48 kHz
constexpr int OPUS_BITRATE_BPS = 128'000;
constexpr int OPUS_MAX_PACKET_BYTES = 1000;
// 20 ms: late sound still lands in its frame; sound later still is heard late (see Lane).
constexpr int64_t MIX_DELAY_100NS = 200'000;

// The thread body. Returns after Stop or a closed command channel (success), after a start
// failure (that error, also answered), or when Opus fails ("Opus encodes the frame: {}").
Status run_recorder(RecorderArguments arguments);

}  // namespace lumivane
