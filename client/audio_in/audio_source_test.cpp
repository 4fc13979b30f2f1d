#include "client/audio_in/audio_source.h"

#include <gtest/gtest.h>

namespace lumivane {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

ProcessRecord process(std::string name, uint32_t id, uint32_t parent,
                      std::optional<uint64_t> start) {
    return {std::move(name), id, parent, start};
}

ProcessLister lister(std::vector<ProcessRecord> processes, int* calls = nullptr) {
    return [processes, calls] {
        if (calls) {
            ++*calls;
        }
        return processes;
    };
}

TEST(DiscordName, FourNamesWithOrWithoutExeAnyAsciiCase) {
    const std::pair<const char*, bool> cases[] = {
        {"Discord.exe", true},
        {"DISCORD.EXE", true},
        {"discord", true},
        {"DiscordPTB.exe", true},
        {"discordcanary", true},
        {"DiscordDevelopment.EXE", true},
        {"DiscordDevelopment", true},
        {"Discord.ex", false},
        {"Discord2.exe", false},
        {"Discord.exe.exe", false},
        {"", false},
        {".exe", false},
        {"xDiscord", false},
        {"Discord ", false},
        {"DİSCORD", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(is_discord_name(name), expected) << name;
    }
}

TEST(DiscordRoot, PicksTheOldestCleanTree) {
    struct Case {
        const char* what;
        std::vector<ProcessRecord> processes;
        bool include = false;
        uint32_t expected;
    };
    const uint32_t own = 1;
    const Case cases[] = {
        {"no chat app", {process("bash", 5, 1, 10)}, false, own},
        {"root with helpers",
         {process("Discord", 10, 1, 100), process("Discord", 11, 10, 101),
          process("Update.exe", 12, 11, 102)},
         false,
         10},
        {"box ticked", {process("Discord", 10, 1, 100)}, true, own},
        {"a foreign descendant spoils the tree",
         {process("Discord", 10, 1, 100), process("tool.exe", 11, 10, 101)},
         false,
         own},
        {"a child older than its parent is a reused id, not a child",
         {process("Discord", 10, 1, 100), process("tool.exe", 11, 10, 50)},
         false,
         10},
        {"earlier root wins",
         {process("DiscordPTB", 20, 1, 300), process("Discord", 30, 1, 200)},
         false,
         30},
        {"equal times: lower id wins",
         {process("Discord", 30, 1, 200), process("Discord", 20, 1, 200)},
         false,
         20},
        {"a known time beats none",
         {process("Discord", 5, 1, std::nullopt), process("Discord", 30, 1, 900)},
         false,
         30},
        {"without times the lower id wins and no child is recognised",
         {process("Discord", 9, 1, std::nullopt), process("Discord", 7, 9, std::nullopt)},
         false,
         7},
        {"a cycle of chat-app processes has no root",
         {process("Discord", 7, 8, 100), process("Discord", 8, 7, 100)},
         false,
         own},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(discord_root(own, c.include, c.processes), c.expected) << c.what;
    }
}

TEST(ProcessTree, FollowsChildrenOnlyForwardInTimeAndSurvivesCycles) {
    const std::vector<ProcessRecord> processes = {
        process("app", 10, 1, 100),         process("child", 11, 10, 110),
        process("grandchild", 12, 11, 120), process("stale", 13, 10, 90),
        process("other", 14, 1, 100),       process("loop-a", 20, 21, 5),
        process("loop-b", 21, 20, 5)};
    EXPECT_EQ(process_tree(10, processes), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(process_tree(99, processes), (std::vector<uint32_t>{99}));
    EXPECT_EQ(process_tree(20, processes), (std::vector<uint32_t>{20, 21}));
}

TEST(SourceList, FollowsTheChoices) {
    const std::vector<ProcessRecord> processes = {process("Discord", 50, 1, 10),
                                                  process("game", 60, 1, 10)};
    struct Case {
        const char* what;
        SoundChoices choices;
        std::optional<uint32_t> window;
        std::vector<AudioSourceSpec> expected;
    };
    const uint32_t own = 7;
    const Case cases[] = {
        {"nothing", {AudioMode::None, false, false}, 60, {}},
        {"app on a monitor", {AudioMode::ThisAppOnly, false, false}, std::nullopt, {}},
        {"app on a window without owner", {AudioMode::ThisAppOnly, false, false}, 0, {}},
        {"app", {AudioMode::ThisAppOnly, false, false}, 60, {{INCLUDE_TREE, 60}}},
        {"chat app window, box unticked",
         {AudioMode::ThisAppOnly, false, false},
         50,
         {{SILENT, 50}}},
        {"chat app window, box ticked",
         {AudioMode::ThisAppOnly, false, true},
         50,
         {{INCLUDE_TREE, 50}}},
        {"system leaves the chat app out",
         {AudioMode::AllSystemAudio, false, false},
         60,
         {{EXCLUDE_TREE, 50}}},
        {"system with the chat app leaves the Host out",
         {AudioMode::AllSystemAudio, true, true},
         60,
         {{EXCLUDE_TREE, own}, {MICROPHONE, MICROPHONE}}},
        {"microphone alone",
         {AudioMode::None, true, false},
         std::nullopt,
         {{MICROPHONE, MICROPHONE}}},
        {"app and microphone",
         {AudioMode::ThisAppOnly, true, false},
         60,
         {{INCLUDE_TREE, 60}, {MICROPHONE, MICROPHONE}}},
        {"an application by name, with any picture",
         {AudioMode::OneApplication, true, false, "Firefox"},
         std::nullopt,
         {{APPLICATION, 0, "Firefox"}, {MICROPHONE, MICROPHONE}}},
        {"the chat app picked by name is sent",
         {AudioMode::OneApplication, false, false, "Discord"},
         60,
         {{APPLICATION, 0, "Discord"}}},
        {"an application without a name", {AudioMode::OneApplication, false, false}, 60, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_source_list(c.choices, c.window, own, lister(processes)), c.expected)
            << c.what;
    }
}

TEST(Retarget, PerApplicationSourcesFollowTheWindow) {
    const std::vector<ProcessRecord> processes = {
        process("Discord", 50, 1, 10), process("game", 60, 1, 10), process("editor", 70, 1, 10)};
    struct Case {
        const char* what;
        std::vector<AudioSourceSpec> before;
        uint32_t window;
        bool include;
        std::vector<AudioSourceSpec> after;
        std::vector<size_t> changed;
    };
    const AudioSourceSpec system{EXCLUDE_TREE, 7}, mic{MICROPHONE, MICROPHONE};
    const Case cases[] = {
        {"another app", {{INCLUDE_TREE, 60}, mic}, 70, false, {{INCLUDE_TREE, 70}, mic}, {0}},
        {"same process", {{INCLUDE_TREE, 60}}, 60, false, {{INCLUDE_TREE, 60}}, {}},
        {"window without owner", {{INCLUDE_TREE, 60}}, 0, false, {{INCLUDE_TREE, 60}}, {}},
        {"to the chat app, unticked", {{INCLUDE_TREE, 60}}, 50, false, {{SILENT, 50}}, {0}},
        {"to the chat app, ticked", {{INCLUDE_TREE, 60}}, 50, true, {{INCLUDE_TREE, 50}}, {0}},
        {"silent to an app", {{SILENT, 50}}, 60, false, {{INCLUDE_TREE, 60}}, {0}},
        {"silent stays silent on another chat-app window",
         {{SILENT, 50}},
         50,
         false,
         {{SILENT, 50}},
         {}},
        {"system and microphone untouched", {system, mic}, 70, false, {system, mic}, {}},
    };
    for (const Case& c : cases) {
        std::vector<AudioSourceSpec> sources = c.before;
        EXPECT_EQ(retarget_on_window_change(sources, c.window, c.include, lister(processes)),
                  c.changed)
            << c.what;
        EXPECT_EQ(sources, c.after) << c.what;
    }
}

TEST(Retarget, UnknownProcessesGetTheirSound) {
    std::vector<AudioSourceSpec> sources = {{SILENT, 50}};
    EXPECT_EQ(retarget_on_window_change(sources, 70, false, lister({})), std::vector<size_t>{0});
    EXPECT_EQ(sources[0], (AudioSourceSpec{INCLUDE_TREE, 70}));
}

TEST(DiscordRecheckTest, LooksEveryTwoSecondsAndFollowsTheChatApp) {
    const auto t0 = steady_clock::now();
    std::vector<ProcessRecord> running;
    int calls = 0;
    const ProcessLister list = [&] {
        ++calls;
        return running;
    };
    DiscordRecheck recheck(t0);
    std::vector<AudioSourceSpec> sources = {{EXCLUDE_TREE, 7}, {MICROPHONE, MICROPHONE}};

    running = {process("Discord", 50, 1, 10)};
    EXPECT_TRUE(recheck.run(sources, 7, t0 + seconds(1), list).empty());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(recheck.run(sources, 7, t0 + seconds(2), list), std::vector<size_t>{0});
    EXPECT_EQ(sources[0], (AudioSourceSpec{EXCLUDE_TREE, 50}));
    EXPECT_TRUE(recheck.run(sources, 7, t0 + seconds(3), list).empty());  // too soon

    running = {};  // the chat app quit
    EXPECT_EQ(recheck.run(sources, 7, t0 + seconds(4), list), std::vector<size_t>{0});
    EXPECT_EQ(sources[0], (AudioSourceSpec{EXCLUDE_TREE, 7}));
    EXPECT_TRUE(recheck.run(sources, 7, t0 + seconds(6), list).empty());
    EXPECT_EQ(calls, 3);

    std::vector<AudioSourceSpec> app_only = {{INCLUDE_TREE, 60}};
    EXPECT_TRUE(recheck.run(app_only, 7, t0 + seconds(9), list).empty());
    EXPECT_EQ(calls, 3);  // nothing to recheck: no snapshot
}

}  // namespace
}  // namespace lumivane
