// The Viewer session: the task that joins one Session through the relay, hands the Host's frames
// and sound to the Viewer's media threads, reports to the user interface and leaves on request.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/stop_signal.h"
#include "client/player/audio_player.h"
#include "client/watch/video_message.h"
#include "connection/link/link.h"
#include "connection/pinning/server_setting.h"
#include "protocol/wire.h"

namespace lumivane {

// What the user interface gets when the Viewer has joined: everything it needs to open the Viewer
// window and start the media threads.
struct ViewerJoined {
    Sender<VideoMessage> video_sender;     // for the Viewer window (Resize, Stop)
    Channel<VideoMessage> video_receiver;  // for the video thread
    struct Audio {
        Sender<AudioMessage> sender;     // for the Viewer window (Volume, Stop)
        Channel<AudioMessage> receiver;  // for the audio thread
    };
    std::optional<Audio> audio;  // none when the Host streams without sound
    VideoFormat format;
};

// Where the session reports; the desktop app implements it over its event channel. Called from
// the async runtime's threads, at most one call at a time per session; an implementation must
// never block. If the user interface is gone, it drops the event.
class ViewerEvents {
  public:
    virtual ~ViewerEvents() = default;

    virtual void joined(ViewerJoined joined) = 0;
    virtual void host_reconnecting() = 0;
    virtual void host_reconnected() = 0;
    // The session is over: the user text to show (a failure, a refusal or "Session ended.").
    virtual void ended_with_text(std::string text) = 0;
};

// The task body; it runs until the Session ends, the user leaves or something fails, and reports
// only through `events`. Firing or dropping the sender of `leave` makes it leave: before it has
// joined, it just disconnects; afterwards it says goodbye to the relay first. A closed video
// channel (the video thread is gone) ends it quietly. Runs on a strand of its own, so any
// executor of the runtime will do.
//
// Mind g++ 12 when spawning it: build the awaitable from named values first (see deadline.h).
asio::awaitable<void> watch(std::string code_text, ServerSetting setting, LinkOptions options,
                            std::shared_ptr<ViewerEvents> events, StopReceiver leave);

}  // namespace lumivane
