// The main window's pure rules: the texts of the live screen, the stream settings a quality
// choice stands for, and what the Audio box offers. No widgets here, so they are tested as tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/audio_in/audio_source.h"
#include "client/capture/source.h"
#include "client/host/picture_thread.h"

namespace lumivane {

// The start screen's line while a session connects.
inline constexpr std::string_view CONNECTING_TEXT = "Connecting\u2026";

// The live screen's line when the shared Source is a minimised window.
inline constexpr std::string_view MINIMISED_HINT =
    "That window is minimised: Viewers see it once you restore it.";

// The prompt screen's text; `encoder` names the platform's software encoder as the sentence needs
// it ("the x264 software encoder", "Windows' software encoder").
std::string software_prompt_text(std::string_view encoder);

// "Viewers: 2".
std::string viewers_text(unsigned count);

// The live status line when a newly picked Source cannot be shared.
std::string cannot_share_text(std::string_view reason);

// "Quality: 1920 × 1080, 60 fps" with ", software encoder" after it when that encoder is used.
std::string quality_text(uint16_t width, uint16_t height, uint16_t frame_rate, bool software);

// "Bitrate: 6.5 of 8.0 Mbps, for your upload" below the ceiling, else "Bitrate: 8.0 Mbps".
std::string bitrate_text(uint32_t current_bps, uint32_t ceiling_bps);

// "Bitrate: 8.0 Mbps".
std::string starting_bitrate_text(uint32_t bitrate_bps);

// What "Go live" asks for: the software encoder's fixed settings, the quality table's entry for the
// chosen height and frame rate, or 1080p60 when a box has no (known) selection.
PictureSettings chosen_picture(std::optional<uint32_t> height, std::optional<uint32_t> frame_rate,
                               bool software);

struct BoxItem {
    uint32_t value = 0;
    std::string text;
};

struct BoxContents {
    std::vector<BoxItem> items;
    std::optional<size_t> selected;
};

BoxContents quality_box(bool software);
BoxContents frame_rate_box(bool software);

// The Audio box's value of its first application entry; entry i has FIRST_APPLICATION_VALUE + i.
constexpr uint32_t FIRST_APPLICATION_VALUE = 3;

// Per-application sound ("This app only") is offered only for a window. Where the desktop does
// not tell whose the picture is (the sharing portal), `applications` are the programs playing
// sound now, offered by name after "All system audio".
BoxContents audio_box(std::optional<SourceKind> kind,
                      std::span<const std::string> applications = {});

// What "Go live" asks for, from the Audio box's value and the check boxes; `applications` are the
// names the box was filled with.
SoundChoices sound_choices(std::optional<uint32_t> audio, bool microphone, bool include_discord,
                           std::span<const std::string> applications);

// The live screen's line when the shared Source went away.
std::string source_closed_text(SourceKind lost);

}  // namespace lumivane
