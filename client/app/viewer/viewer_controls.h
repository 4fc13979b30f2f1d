// The Viewer window's texts and volume steps, shared by every platform's window.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane {

inline constexpr std::string_view VIEWER_TITLE = "Lumivane";
inline constexpr std::string_view VIEWER_WAITING_TEXT = "Waiting for the Host's picture\u2026";
inline constexpr std::string_view VIEWER_RECONNECTING_TEXT = "Host reconnecting\u2026";

inline constexpr std::string_view VIEWER_LEAVE_ITEM = "&Leave";
inline constexpr std::string_view VIEWER_FULL_SCREEN_ITEM = "&Fullscreen (F11)";
inline constexpr std::string_view VIEWER_AUDIO_MENU = "&Audio";
inline constexpr std::string_view VIEWER_MUTE_ITEM = "&Mute (M)";
inline constexpr std::string_view VIEWER_VIEW_MENU = "&View";
inline constexpr std::string_view VIEWER_STATISTICS_ITEM = "&Statistics\tCtrl+Shift+S";

// Louder first: Up moves toward the front, Down toward the back.
inline constexpr std::array<uint8_t, 4> VOLUME_STEPS = {100, 75, 50, 25};

// "Volume 75%".
inline std::string volume_item_text(uint8_t percent) {
    return "Volume " + std::to_string(percent) + "%";
}

// The title while the Host reconnects: "Lumivane: Host reconnecting…".
inline std::string viewer_reconnecting_title() {
    return std::string(VIEWER_TITLE) + ": " + std::string(VIEWER_RECONNECTING_TEXT);
}

// The volume one step toward 100 (direction -1) or toward 25 (+1); a volume that is not a step
// counts as 100.
inline uint8_t step_volume(uint8_t volume, int direction) {
    int at = 0;
    for (int i = 0; i < static_cast<int>(VOLUME_STEPS.size()); ++i) {
        if (VOLUME_STEPS[i] == volume) {
            at = i;
        }
    }
    at = std::clamp(at + direction, 0, static_cast<int>(VOLUME_STEPS.size()) - 1);
    return VOLUME_STEPS[at];
}

// The client area's width at 96 DPI (logical pixels on Linux); its height keeps the stream's shape.
inline constexpr int VIEWER_CLIENT_WIDTH = 960;
inline int viewer_client_height(uint16_t video_width, uint16_t video_height) {
    return VIEWER_CLIENT_WIDTH * video_height / std::max<int>(video_width, 1);
}

// The reconnecting banner, at 96 DPI: its size and its distance below the client area's top.
inline constexpr int BANNER_WIDTH = 280;
inline constexpr int BANNER_HEIGHT = 44;
inline constexpr int BANNER_TOP = 16;

}  // namespace lumivane
