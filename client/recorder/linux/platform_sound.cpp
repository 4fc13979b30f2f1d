#include <unistd.h>

#include "client/audio_in/linux/processes.h"
#include "client/audio_in/linux/pulse_capture.h"
#include "client/audio_in/linux/window_owner.h"
#include "client/recorder/sound_starter.h"

namespace lumivane {

std::vector<std::string> playing_applications_now() {
    auto names = playing_applications(static_cast<uint32_t>(getpid()));
    return names ? std::move(*names) : std::vector<std::string>();
}

std::shared_ptr<SoundStarter> platform_sound_starter() {
    return make_sound_starter({pulse_capture(list_processes), list_processes, x11_window_owner,
                               static_cast<uint32_t>(getpid())});
}

}  // namespace lumivane
