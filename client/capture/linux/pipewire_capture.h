// Screen capture from a PipeWire video node: what a screen cast portal (or a compositor's own
// screen cast service) hands out. The stream takes 32-bit RGB pictures in shared memory, keeps only
// the newest one, drops those the producer flagged corrupted, follows size changes and reports the
// node's end as the Source closing. Each capture has its own PipeWire connection and thread.
#pragma once

#include <cstdint>

#include "client/capture/capture.h"

namespace lumivane {

// Where the pictures come from: a connection to a PipeWire daemon (the portal's
// OpenPipeWireRemote gives one; the capture takes it over and closes it) and the node on it.
struct PipeWireNode {
    int remote_fd = -1;
    uint32_t node_id = 0;
};

// Connects, waits until the stream has agreed on a format (a few seconds at most) and starts the
// capture thread. The fd is closed on every path.
Result<OpenedCapture> open_pipewire_capture(PipeWireNode node, uint32_t frame_rate,
                                            uint64_t generation, CaptureCallback callback);

}  // namespace lumivane
