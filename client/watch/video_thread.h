// The Viewer video thread: one per watched Session. It takes the Host's frames from the session
// task and the window's sizes from the Viewer window, decodes each frame when playout says it is
// due against the sound's clock, and presents the newest picture. On a failure it reports one text
// to the user interface and ends; it never talks to the server.
//
// The thread owns its decoder, presenter, pending frames, statistics file and overlay model; it
// shares only the video channel, the AudioClock (read once per pass), the sound status and the
// failure report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/result.h"
#include "client/stats/statistics.h"
#include "client/watch/audio_clock.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/presenter.h"
#include "client/watch/statistics_overlay.h"
#include "client/watch/video_message.h"

namespace lumivane {

struct VideoThreadArguments {
    Channel<VideoMessage> receiver;
    // Sends EndedWithText to the user interface; called at most once, on the video thread. It must
    // not block, and drops the text when the interface is gone.
    std::function<void(std::string)> report_failure;
    std::shared_ptr<AudioClock> clock;
    // Opens the presenter for the Viewer window's video surface, on the video thread, at the
    // client size in pixels.
    std::function<Result<std::unique_ptr<Presenter>>(uint32_t width, uint32_t height)>
        open_presenter;
    uint32_t client_width = 0;
    uint32_t client_height = 0;
    // The stream's VideoFormat.
    uint16_t video_width = 0;
    uint16_t video_height = 0;
    uint16_t frame_rate = 0;

    std::function<Result<std::unique_ptr<H264Decoder>>(uint16_t width, uint16_t height,
                                                       uint16_t frame_rate)>
        open_decoder = open_h264_decoder;
    // Whether the statistics overlay shows from the start, and what it says about the sound (read
    // on the video thread at each of its updates; none: no sound).
    bool statistics_shown = false;
    std::function<OverlaySound()> sound_status;
    // Where the "viewer" statistics file goes; none keeps no statistics.
    std::optional<std::string> statistics_folder = statistics_folder_from_environment();
};

// The thread body: runs until the channel closes, Stop arrives, or a failure has been reported.
// Frames still pending at the end are dropped undecoded.
void run_video_thread(VideoThreadArguments arguments);

// Runs the body on a new thread. Whoever holds a sender ends it with Stop, then joins.
std::jthread start_video_thread(VideoThreadArguments arguments);

}  // namespace lumivane
