// The main window's 31 controls in their fixed order: four screens of them, with their fixed texts,
// command ids and places at 96 DPI. Every platform's window is built from this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace lumivane {

enum class ControlKind : uint8_t { Button, DefaultButton, Label, Edit, Combo, CheckBox };

struct ControlSpec {
    ControlKind kind;
    std::string_view name;  // the Qt objectName, also how tests find a control
    std::string_view text;  // empty where the window fills it in
    uint16_t id;            // the command id; 0 for a label
    int x, y, width, height;
};

// Command ids.
inline constexpr uint16_t ID_JOIN = 1;  // "Join with code", and Enter
inline constexpr uint16_t ID_START_SESSION = 100;
inline constexpr uint16_t ID_JOIN_CODE = 101;
inline constexpr uint16_t ID_COPY = 102;
inline constexpr uint16_t ID_STOP = 103;
inline constexpr uint16_t ID_SOURCES = 104;
inline constexpr uint16_t ID_QUALITY = 105;
inline constexpr uint16_t ID_GO_LIVE = 106;
inline constexpr uint16_t ID_BACK = 107;
inline constexpr uint16_t ID_LIVE_SOURCES = 108;
inline constexpr uint16_t ID_USE_SOFTWARE = 109;
inline constexpr uint16_t ID_AUDIO = 110;
inline constexpr uint16_t ID_MIC = 111;
inline constexpr uint16_t ID_FRAME_RATE = 112;
inline constexpr uint16_t ID_DISCORD = 113;

// Control indexes (0-based) that the window's code refers to.
enum Control : size_t {
    START_SESSION = 0,
    JOIN_CODE = 2,
    JOIN_BUTTON = 3,
    START_MESSAGE = 4,
    VERSION = 5,
    PROMPT_TEXT = 6,
    USE_SOFTWARE = 7,
    SHARE_SOURCES = 10,
    AUDIO = 12,
    MIC = 13,
    DISCORD = 14,
    QUALITY = 16,
    FRAME_RATE = 18,
    GO_LIVE = 19,
    CODE = 22,
    COPY = 23,
    LIVE_SOURCES = 25,
    LIVE_STATUS = 26,
    VIEWERS = 27,
    LIVE_QUALITY = 28,
    BITRATE = 29,
};

inline constexpr std::array<ControlSpec, 31> MAIN_WINDOW_CONTROLS{{
    // start
    {ControlKind::Button, "start_session", "Start Session", ID_START_SESSION, 20, 20, 320, 44},
    {ControlKind::Label, "join_prompt", "Or watch a Session with its Join Code:", 0, 20, 84, 320,
     20},
    {ControlKind::Edit, "join_code", "", ID_JOIN_CODE, 20, 108, 150, 30},
    {ControlKind::DefaultButton, "join", "Join with code", ID_JOIN, 180, 108, 160, 30},
    {ControlKind::Label, "start_message", "", 0, 20, 148, 320, 44},
    {ControlKind::Label, "version", "", 0, 20, 196, 320, 36},
    // prompt
    {ControlKind::Label, "prompt_text", "", 0, 20, 16, 320, 120},
    {ControlKind::DefaultButton, "use_software_encoder", "Use software encoder", ID_USE_SOFTWARE,
     20, 144, 150, 36},
    {ControlKind::Button, "prompt_back", "Back", ID_BACK, 190, 144, 150, 36},
    // share
    {ControlKind::Label, "share_label", "Share:", 0, 20, 16, 320, 20},
    {ControlKind::Combo, "sources", "", ID_SOURCES, 20, 36, 320, 300},
    {ControlKind::Label, "audio_label", "Audio:", 0, 20, 76, 320, 20},
    {ControlKind::Combo, "audio", "", ID_AUDIO, 20, 96, 220, 200},
    {ControlKind::CheckBox, "mic", "Mic", ID_MIC, 260, 98, 80, 24},
    {ControlKind::CheckBox, "discord", "Include Discord audio", ID_DISCORD, 20, 126, 320, 24},
    {ControlKind::Label, "quality_label", "Quality:", 0, 20, 166, 150, 20},
    {ControlKind::Combo, "quality", "", ID_QUALITY, 20, 186, 150, 200},
    {ControlKind::Label, "frame_rate_label", "Frame rate:", 0, 190, 166, 150, 20},
    {ControlKind::Combo, "frame_rate", "", ID_FRAME_RATE, 190, 186, 150, 200},
    {ControlKind::DefaultButton, "go_live", "Go live", ID_GO_LIVE, 20, 234, 150, 36},
    {ControlKind::Button, "share_back", "Back", ID_BACK, 190, 234, 150, 36},
    // live
    {ControlKind::Label, "code_label", "Join Code: share it with your Viewers", 0, 20, 16, 320, 20},
    {ControlKind::Label, "code", "", 0, 20, 36, 200, 52},
    {ControlKind::Button, "copy", "Copy", ID_COPY, 230, 46, 110, 32},
    {ControlKind::Label, "sharing_label", "Sharing:", 0, 20, 100, 60, 20},
    {ControlKind::Combo, "live_sources", "", ID_LIVE_SOURCES, 80, 96, 260, 300},
    {ControlKind::Label, "live_status", "", 0, 20, 126, 320, 36},
    {ControlKind::Label, "viewers", "", 0, 20, 166, 320, 20},
    {ControlKind::Label, "live_quality", "", 0, 20, 188, 320, 20},
    {ControlKind::Label, "bitrate", "", 0, 20, 210, 320, 20},
    {ControlKind::Button, "stop", "Stop", ID_STOP, 20, 238, 320, 36},
}};

enum class Screen { Start, Prompt, Share, Live };

// The controls [first, last) that a screen shows.
inline constexpr std::pair<size_t, size_t> screen_controls(Screen screen) {
    constexpr std::array<std::pair<size_t, size_t>, 4> RANGES{{{0, 6}, {6, 9}, {9, 21}, {21, 31}}};
    return RANGES[static_cast<size_t>(screen)];
}

// The main window's client size at 96 DPI, and the Source lists' open width.
inline constexpr int MAIN_WINDOW_WIDTH = 360;
inline constexpr int MAIN_WINDOW_HEIGHT = 288;
inline constexpr int SOURCE_LIST_WIDTH = 480;
// The Join Code field's limit.
inline constexpr int JOIN_CODE_MAX_CHARACTERS = 16;

}  // namespace lumivane
