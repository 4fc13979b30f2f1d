#include "client/capture/source.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace lumivane {
namespace {

std::vector<std::string> names(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const Source& s : sources) {
        out.push_back(s.name);
    }
    return out;
}

TEST(MonitorSources, OrderAndNames) {
    struct Case {
        std::string name;
        std::vector<MonitorRecord> monitors;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"primary with EDID name, second without",
         {{1, 0, 0, 3840, 2160, true, "P27"}, {2, 3840, 0, 1920, 1080, false, ""}},
         {"Monitor 1 \u00B7 P27 \u00B7 3840 \u00D7 2160 (main)",
          "Monitor 2 \u00B7 1920 \u00D7 1080"}},
        {"primary on the right still comes first",
         {{1, 0, 0, 1920, 1080, false, "Left"}, {2, 1920, 0, 2560, 1440, true, "Right"}},
         {"Monitor 1 \u00B7 Right \u00B7 2560 \u00D7 1440 (main)",
          "Monitor 2 \u00B7 Left \u00B7 1920 \u00D7 1080"}},
        {"negative left edge sorts after the primary, before monitors further right",
         {{1, 1920, 0, 800, 600, false, ""},
          {2, 0, 0, 1920, 1080, true, ""},
          {3, -1280, 0, 1280, 1024, false, ""}},
         {"Monitor 1 \u00B7 1920 \u00D7 1080 (main)", "Monitor 2 \u00B7 1280 \u00D7 1024",
          "Monitor 3 \u00B7 800 \u00D7 600"}},
        {"same left edge: top first; equal keys keep enumeration order",
         {{1, 0, 0, 100, 100, true, ""},
          {2, 100, 500, 10, 10, false, "B"},
          {3, 100, 0, 20, 20, false, "A"},
          {4, 100, 0, 30, 30, false, "C"}},
         {"Monitor 1 \u00B7 100 \u00D7 100 (main)", "Monitor 2 \u00B7 A \u00B7 20 \u00D7 20",
          "Monitor 3 \u00B7 C \u00B7 30 \u00D7 30", "Monitor 4 \u00B7 B \u00B7 10 \u00D7 10"}},
        {"none primary: the one at the origin is main",
         {{1, 1280, 0, 640, 480, false, ""}, {2, 0, 0, 1280, 720, false, ""}},
         {"Monitor 1 \u00B7 1280 \u00D7 720 (main)", "Monitor 2 \u00B7 640 \u00D7 480"}},
        {"none primary and none at the origin: no main",
         {{1, 10, 0, 640, 480, false, ""}},
         {"Monitor 1 \u00B7 640 \u00D7 480"}},
        {"no monitors", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Source> sources = monitor_sources(c.monitors);
        EXPECT_EQ(names(sources), c.expected);
        for (const Source& s : sources) {
            EXPECT_EQ(s.kind, SourceKind::Monitor);
        }
    }
}

TEST(MonitorSources, HandlesFollowTheirMonitors) {
    const std::vector<Source> sources =
        monitor_sources({{7, 1920, 0, 1920, 1080, false, ""}, {9, 0, 0, 1920, 1080, true, ""}});
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].handle, 9u);
    EXPECT_EQ(sources[1].handle, 7u);
}

// A valid EDID base block with the given 18-byte display descriptors from offset 54.
std::vector<uint8_t> edid_block(const std::vector<std::vector<uint8_t>>& descriptors) {
    std::vector<uint8_t> edid(128, 0);
    const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[8] = 0x10;  // some manufacturer bytes, so the checksum matters
    edid[9] = 0xAC;
    size_t offset = 54;
    for (const auto& d : descriptors) {
        std::copy(d.begin(), d.end(), edid.begin() + static_cast<ptrdiff_t>(offset));
        offset += 18;
    }
    const unsigned sum = std::accumulate(edid.begin(), edid.end() - 1, 0u);
    edid[127] = static_cast<uint8_t>((256 - sum % 256) % 256);
    return edid;
}

std::vector<uint8_t> descriptor(uint8_t tag, const std::string& text) {
    std::vector<uint8_t> d = {0, 0, 0, tag, 0};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
    }
    if (d.size() < 18) {
        d.push_back(0x0A);
    }
    d.resize(18, 0x20);
    return d;
}

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
    const std::vector<uint8_t> timing = {0x3A, 0x02, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                         0x2C, 0x45, 0x00, 0x56, 0x50, 0x21, 0x00, 0x00, 0x1E};
    struct Case {
        std::string name;
        std::vector<uint8_t> edid;
        std::string expected;
    };
    std::vector<uint8_t> bad_checksum = edid_block({descriptor(0xFC, "P27")});
    bad_checksum[127] ^= 1;
    std::vector<uint8_t> extension = edid_block({timing, descriptor(0xFC, "DELL U2720Q")});
    extension.resize(256, 0x55);  // an extension block after the base block is ignored
    std::vector<uint8_t> high_byte = edid_block({descriptor(0xFC, "Caf\xE9")});
    const std::vector<Case> cases = {
        {"after a timing and a serial descriptor",
         edid_block({timing, descriptor(0xFF, "123456"), descriptor(0xFC, "P27")}), "P27"},
        {"thirteen characters without terminator", edid_block({descriptor(0xFC, "ABCDEFGHIJKLM")}),
         "ABCDEFGHIJKLM"},
        {"with extension block", extension, "DELL U2720Q"},
        {"surrounding spaces trimmed", edid_block({descriptor(0xFC, "  LG  ")}), "LG"},
        {"byte outside ASCII", high_byte, "Caf\uFFFD"},
        {"no name descriptor", edid_block({timing, descriptor(0xFE, "text")}), ""},
        {"a timing descriptor whose byte 3 is 0xFC is no name",
         edid_block({{1, 0, 0, 0xFC, 0, 'X', 0x0A}}), ""},
        {"bad checksum", bad_checksum, ""},
        {"too short", std::vector<uint8_t>(100, 0), ""},
        {"no EDID header", std::vector<uint8_t>(128, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edid_monitor_name(c.edid), c.expected);
    }
}

TEST(WindowSources, KeepsOnlyShareableWindowsInStackingOrder) {
    constexpr uint32_t kOwnPid = 4242;
    auto window = [](uint64_t handle, std::string title) {
        WindowRecord w;
        w.handle = handle;
        w.title = std::move(title);
        w.pid = 100;
        w.viewable = true;
        return w;
    };
    std::vector<WindowRecord> windows;
    windows.push_back(window(1, "Editor"));
    windows.push_back(window(2, "  Padded title\t"));
    windows.push_back(window(3, " \u3000 "));  // only (Unicode) white space
    windows.push_back(window(4, ""));
    windows.push_back(window(5, "Own window"));
    windows.back().pid = kOwnPid;
    windows.push_back(window(6, "Unmapped"));
    windows.back().viewable = false;
    windows.push_back(window(7, "Minimised"));
    windows.back().hidden = true;
    windows.push_back(window(8, "Dialog"));
    windows.back().type = WindowType::Dialog;
    windows.push_back(window(9, "No pid"));
    windows.back().pid.reset();
    for (WindowType tool :
         {WindowType::Desktop, WindowType::Dock, WindowType::Toolbar, WindowType::Menu,
          WindowType::Utility, WindowType::Splash, WindowType::DropdownMenu, WindowType::PopupMenu,
          WindowType::Tooltip, WindowType::Notification, WindowType::Combo, WindowType::Dnd}) {
        windows.push_back(window(100 + static_cast<uint64_t>(tool), "Tool"));
        windows.back().type = tool;
    }
    const std::vector<Source> sources = window_sources(windows, kOwnPid);
    EXPECT_EQ(names(sources),
              (std::vector<std::string>{"Editor", "Padded title", "Dialog", "No pid"}));
    std::vector<uint64_t> handles;
    for (const Source& s : sources) {
        EXPECT_EQ(s.kind, SourceKind::Window);
        handles.push_back(s.handle);
    }
    EXPECT_EQ(handles, (std::vector<uint64_t>{1, 2, 8, 9}));
}

TEST(TitleText, BecomesValidUtf8) {
    EXPECT_EQ(latin1_to_utf8("Caf\xE9 \xA0x"), "Caf\u00E9 \u00A0x");
    EXPECT_EQ(to_valid_utf8("plain \u00B7 text"), "plain \u00B7 text");
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
              "a\uFFFDb");
    EXPECT_EQ(to_valid_utf8("cut \xE2\x82"), "cut \uFFFD\uFFFD");
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
    EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong
}

class FakeEnumerator : public SourceEnumerator {
  public:
    std::vector<Source> monitors;
    std::vector<Source> windows;
    std::vector<Source> list_monitors() override { return monitors; }
    std::vector<Source> list_windows() override { return windows; }
};

TEST(RefreshSources, ReplacesTheListAndKeepsTheSelectionByKindAndHandle) {
    FakeEnumerator desktop;
    desktop.monitors = {{SourceKind::Monitor, 5, "Monitor 1"}};
    desktop.windows = {{SourceKind::Window, 5, "Same handle, other kind"},
                       {SourceKind::Window, 9, "Renamed window"}};
    std::vector<Source> stored = {{SourceKind::Window, 1, "stale"}};

    EXPECT_EQ(refresh_sources(desktop, stored, std::nullopt), std::nullopt);
    EXPECT_EQ(names(stored),
              (std::vector<std::string>{"Monitor 1", "Same handle, other kind", "Renamed window"}));

    // The name plays no part in being the same Source.
    EXPECT_EQ(refresh_sources(desktop, stored, SourceId{SourceKind::Window, 9}), 2u);
    EXPECT_EQ(refresh_sources(desktop, stored, SourceId{SourceKind::Window, 5}), 1u);
    EXPECT_EQ(refresh_sources(desktop, stored, SourceId{SourceKind::Monitor, 5}), 0u);

    // The selected window closed.
    desktop.windows.pop_back();
    EXPECT_EQ(refresh_sources(desktop, stored, SourceId{SourceKind::Window, 9}), std::nullopt);
    EXPECT_EQ(stored.size(), 2u);

    desktop.monitors.clear();
    desktop.windows.clear();
    EXPECT_EQ(refresh_sources(desktop, stored, SourceId{SourceKind::Monitor, 5}), std::nullopt);
    EXPECT_TRUE(stored.empty());
}

}  // namespace
}  // namespace lumivane
