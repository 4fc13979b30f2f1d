// What a Host shares with `--audio app` in the end-to-end suites: a tone player on the sink
// "app_out" and the description of a window it owns, for the test's desktop to open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "client/audio_in/linux/test_support/tone.h"
#include "client/capture/linux/test_support/xvfb.h"

namespace lumivane::test {

struct ToneWindow {
    std::unique_ptr<TonePlayer> player;
    TestWindowSpec spec;  // the window: at (40, 30), titled as asked, owned by the player
};

inline Result<ToneWindow> start_tone_window(double frequency, double amplitude,
                                            const std::string& title, uint16_t width = 320,
                                            uint16_t height = 200) {
    ToneOptions tone;
    tone.frequency = frequency;
    tone.amplitude = amplitude;
    tone.sink = "app_out";
    auto player = TonePlayer::start(tone);
    if (!player) {
        return fail(std::move(player).error());
    }
    ToneWindow window{std::move(*player), window_at(40, 30, width, height)};
    window.spec.net_wm_name = title;
    window.spec.pid = static_cast<uint32_t>(window.player->pid());
    return window;
}

}  // namespace lumivane::test
