// Sound capture through a PulseAudio server (or a PipeWire pulse server). One pa_mainloop, owned
// by the recording thread, runs every source: a process-tree source follows the server's
// application streams and records each one that belongs to it through its own monitor stream; the
// microphone is a record stream on the default source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/audio_in/capture.h"

namespace lumivane {

// The PulseAudio capture system; `list_processes` decides which application streams belong to a
// process tree. `server` overrides the server ($PULSE_SERVER or the default otherwise).
CaptureSystemFactory pulse_capture(ProcessLister list_processes,
                                   std::optional<std::string> server = std::nullopt);

// The application names of the streams playing now (not paused), each once, in order, leaving out
// the streams of `own_process_id`: what the Host can pick by name. Takes at most about a second.
Result<std::vector<std::string>> playing_applications(
    uint32_t own_process_id, std::optional<std::string> server = std::nullopt);

}  // namespace lumivane
