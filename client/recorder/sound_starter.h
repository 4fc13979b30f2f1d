// The Host's sound start-up: builds the source list from the sound choices, starts the recording
// thread on it and waits for its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/audio_in/audio_source.h"
#include "client/audio_in/capture.h"
#include "client/host/host_media.h"

namespace lumivane {

// This system's sound starter; this process is the Host. On Linux: PulseAudio capture, /proc
// processes and the X11 window owner. On Windows: WASAPI capture, Tool Help snapshots and the
// window's owning process.
std::shared_ptr<SoundStarter> platform_sound_starter();

// The programs playing sound now, by application name, without this process's own streams; empty
// when the sound server cannot be asked (and on Windows, which picks sound by process). Takes at
// most about a second.
std::vector<std::string> playing_applications_now();

// What a sound starter is made of, for tests that replace a part.
struct SoundStarterParts {
    CaptureSystemFactory capture;
    ProcessLister list_processes;
    WindowOwner window_owner;
    uint32_t own_process_id = 0;
};
std::shared_ptr<SoundStarter> make_sound_starter(SoundStarterParts parts);

}  // namespace lumivane
