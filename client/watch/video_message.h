// What the Viewer video thread receives on its channel: frames from the session task, the window's
// size, the statistics overlay's switch and the stop at teardown from the Viewer window.
#pragma once

#include <cstdint>
#include <variant>

#include "client/watch/playout.h"

namespace lumivane {

struct VideoMessage {
    // One access unit with its media timestamp, keyframe flag and the instant the session task
    // finished reading it; playout queues it as it is.
    using Frame = PendingFrame;
    // The window's new client size in pixels.
    struct Resize {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // Shows or hides the statistics overlay.
    struct ShowStatistics {
        bool shown = false;
    };
    // Ends the video thread like a closed channel.
    struct Stop {};

    std::variant<Frame, Resize, ShowStatistics, Stop> body;
};

}  // namespace lumivane
