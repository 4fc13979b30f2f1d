#include <windows.h>

#include "client/audio_in/win32/processes.h"
#include "client/audio_in/win32/wasapi_capture.h"
#include "client/recorder/sound_starter.h"

namespace lumivane {
namespace {

std::optional<uint32_t> window_owner(uint64_t window) {
    DWORD process_id = 0;
    if (GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<uintptr_t>(window)),
                                 &process_id) == 0 ||
        process_id == 0) {
        return std::nullopt;
    }
    return process_id;
}

}  // namespace

std::vector<std::string> playing_applications_now() {
    return {};
}

std::shared_ptr<SoundStarter> platform_sound_starter() {
    return make_sound_starter(
        {wasapi_capture(), list_processes, window_owner, GetCurrentProcessId()});
}

}  // namespace lumivane
