#include "client/app/screen_texts.h"

#include <gtest/gtest.h>

namespace lumivane {
namespace {

TEST(ScreenTexts, Bitrate) {
    EXPECT_EQ(bitrate_text(6'500'000, 8'000'000), "Bitrate: 6.5 of 8.0 Mbps, for your upload");
    EXPECT_EQ(bitrate_text(8'000'000, 8'000'000), "Bitrate: 8.0 Mbps");
    EXPECT_EQ(bitrate_text(9'000'000, 8'000'000), "Bitrate: 9.0 Mbps");
    EXPECT_EQ(starting_bitrate_text(14'000'000), "Bitrate: 14.0 Mbps");
    EXPECT_EQ(bitrate_text(1'250'000, 20'000'000), "Bitrate: 1.2 of 20.0 Mbps, for your upload");
}

TEST(ScreenTexts, Quality) {
    EXPECT_EQ(quality_text(1280, 720, 30, true),
              "Quality: 1280 \u00d7 720, 30 fps, software encoder");
    EXPECT_EQ(quality_text(1920, 1080, 60, false), "Quality: 1920 \u00d7 1080, 60 fps");
}

TEST(ScreenTexts, PromptNamesEachPlatformsEncoderAsTheSentenceNeedsIt) {
    EXPECT_EQ(software_prompt_text("Windows' software encoder"),
              "This PC has no hardware video encoder Lumivane can use. It can share with Windows' "
              "software encoder instead: at most 720p30, and it takes much more of the CPU, which "
              "can slow a game down.");
    EXPECT_NE(software_prompt_text("the x264 software encoder")
                  .find("share with the x264 software encoder instead"),
              std::string::npos);
}

TEST(ScreenTexts, LiveLines) {
    EXPECT_EQ(viewers_text(0), "Viewers: 0");
    EXPECT_EQ(viewers_text(255), "Viewers: 255");
    EXPECT_EQ(cannot_share_text("the window is gone"), "Cannot share that: the window is gone");
}

TEST(ScreenTexts, ChosenPicture) {
    struct Case {
        std::optional<uint32_t> height, frame_rate;
        bool software;
        uint32_t want_height, want_rate, want_bps;
    };
    const Case cases[] = {
        {720, 30, false, 720, 30, 2'500'000},
        {720, 120, false, 720, 120, 6'000'000},
        {1080, 60, false, 1080, 60, 8'000'000},
        {1440, 30, false, 1440, 30, 8'000'000},
        {1440, 120, false, 1440, 120, 20'000'000},
        {std::nullopt, 30, false, 1080, 60, 8'000'000},
        {720, std::nullopt, false, 1080, 60, 8'000'000},
        {1440, 120, true, 720, 30, 3'000'000},
    };
    for (const Case& c : cases) {
        const PictureSettings picture = chosen_picture(c.height, c.frame_rate, c.software);
        EXPECT_EQ(picture.height_limit, c.want_height);
        EXPECT_EQ(picture.frame_rate, c.want_rate);
        EXPECT_EQ(picture.bitrate_bps, c.want_bps);
        EXPECT_EQ(picture.software_encoder, c.software);
    }
}

std::vector<std::string> texts(const BoxContents& box) {
    std::vector<std::string> out;
    for (const BoxItem& item : box.items) {
        out.push_back(item.text);
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(ScreenTexts, Boxes) {
    EXPECT_EQ(texts(quality_box(false)), (Texts{"720p", "1080p", "1440p"}));
    EXPECT_EQ(quality_box(false).selected, 1u);
    EXPECT_EQ(texts(frame_rate_box(false)), (Texts{"30 fps", "60 fps", "120 fps"}));
    EXPECT_EQ(frame_rate_box(false).selected, 1u);
    EXPECT_EQ(texts(quality_box(true)), Texts{"720p"});
    EXPECT_EQ(texts(frame_rate_box(true)), Texts{"30 fps"});

    const BoxContents window = audio_box(SourceKind::Window);
    EXPECT_EQ(texts(window), (Texts{"None", "This app only", "All system audio"}));
    EXPECT_EQ(window.items[*window.selected].value, 1u);
    for (const auto kind : {std::optional(SourceKind::Monitor), std::optional<SourceKind>()}) {
        const BoxContents monitor = audio_box(kind);
        EXPECT_EQ(texts(monitor), (Texts{"None", "All system audio"}));
        EXPECT_EQ(monitor.items[*monitor.selected].value, 2u);
    }
}

TEST(ScreenTexts, PlayingApplicationsFollowAllSystemAudioAndBecomeTheChoice) {
    const std::vector<std::string> playing = {"Firefox", "Music"};
    const BoxContents box = audio_box(SourceKind::Monitor, playing);
    EXPECT_EQ(texts(box), (Texts{"None", "All system audio", "Firefox", "Music"}));
    EXPECT_EQ(box.items[*box.selected].value, 2u);

    struct Case {
        std::optional<uint32_t> value;
        AudioMode mode;
        std::string application;
    };
    const Case cases[] = {
        {std::nullopt, AudioMode::None, ""},
        {0, AudioMode::None, ""},
        {2, AudioMode::AllSystemAudio, ""},
        {box.items[3].value, AudioMode::OneApplication, "Music"},
        {FIRST_APPLICATION_VALUE + 2, AudioMode::None, ""},  // past the list: nothing stale
    };
    for (const Case& c : cases) {
        const SoundChoices choices = sound_choices(c.value, true, false, playing);
        EXPECT_EQ(choices.mode, c.mode) << c.value.value_or(99);
        EXPECT_EQ(choices.application, c.application);
        EXPECT_TRUE(choices.microphone);
        EXPECT_FALSE(choices.include_discord);
    }
}

}  // namespace
}  // namespace lumivane
