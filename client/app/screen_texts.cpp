#include "client/app/screen_texts.h"

#include <cstdio>

#include "client/host/host_session_driver.h"

namespace lumivane {
namespace {

std::string mbps(uint32_t bps) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bps / 1'000'000.0);
    return text;
}

constexpr PictureSettings NO_SELECTION_PICTURE{1080, 60, 8'000'000, false};

}  // namespace

std::string software_prompt_text(std::string_view encoder) {
    return "This PC has no hardware video encoder Lumivane can use. It can share with " +
           std::string(encoder) +
           " instead: at most 720p30, and it takes much more of the CPU, which can slow a game "
           "down.";
}

std::string viewers_text(unsigned count) {
    return "Viewers: " + std::to_string(count);
}

std::string cannot_share_text(std::string_view reason) {
    return "Cannot share that: " + std::string(reason);
}

std::string quality_text(uint16_t width, uint16_t height, uint16_t frame_rate, bool software) {
    return "Quality: " + std::to_string(width) + " \u00d7 " + std::to_string(height) + ", " +
           std::to_string(frame_rate) + " fps" + (software ? ", software encoder" : "");
}

std::string bitrate_text(uint32_t current_bps, uint32_t ceiling_bps) {
    if (current_bps < ceiling_bps) {
        return "Bitrate: " + mbps(current_bps) + " of " + mbps(ceiling_bps) +
               " Mbps, for your upload";
    }
    return starting_bitrate_text(current_bps);
}

std::string starting_bitrate_text(uint32_t bitrate_bps) {
    return "Bitrate: " + mbps(bitrate_bps) + " Mbps";
}

PictureSettings chosen_picture(std::optional<uint32_t> height, std::optional<uint32_t> frame_rate,
                               bool software) {
    if (software) {
        return SOFTWARE_PICTURE;
    }
    if (!height || !frame_rate) {
        return NO_SELECTION_PICTURE;
    }
    const std::optional<uint32_t> bitrate = quality_bitrate_bps(*height, *frame_rate);
    if (!bitrate) {
        return NO_SELECTION_PICTURE;
    }
    return PictureSettings{*height, *frame_rate, *bitrate, false};
}

BoxContents quality_box(bool software) {
    if (software) {
        return {{{720, "720p"}}, 0};
    }
    return {{{720, "720p"}, {1080, "1080p"}, {1440, "1440p"}}, 1};
}

BoxContents frame_rate_box(bool software) {
    if (software) {
        return {{{30, "30 fps"}}, 0};
    }
    return {{{30, "30 fps"}, {60, "60 fps"}, {120, "120 fps"}}, 1};
}

BoxContents audio_box(std::optional<SourceKind> kind, std::span<const std::string> applications) {
    BoxContents box;
    if (kind == SourceKind::Window) {
        box = {{{0, "None"}, {1, "This app only"}, {2, "All system audio"}}, 1};
    } else {
        box = {{{0, "None"}, {2, "All system audio"}}, 1};
    }
    for (size_t i = 0; i < applications.size(); ++i) {
        box.items.push_back({FIRST_APPLICATION_VALUE + static_cast<uint32_t>(i), applications[i]});
    }
    return box;
}

SoundChoices sound_choices(std::optional<uint32_t> audio, bool microphone, bool include_discord,
                           std::span<const std::string> applications) {
    const uint32_t value = audio.value_or(0);
    if (value >= FIRST_APPLICATION_VALUE) {
        const size_t index = value - FIRST_APPLICATION_VALUE;
        if (index >= applications.size()) {
            return {AudioMode::None, microphone, include_discord};
        }
        return {AudioMode::OneApplication, microphone, include_discord, applications[index]};
    }
    return {static_cast<AudioMode>(value), microphone, include_discord};
}

std::string source_closed_text(SourceKind lost) {
    return std::string(lost == SourceKind::Window ? "The shared window closed."
                                                  : "The shared monitor was disconnected.") +
           " Choose another Source to keep sharing.";
}

}  // namespace lumivane
