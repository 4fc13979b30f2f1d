#include "client/capture/linux/x11_sources.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "client/capture/linux/test_support/x11_test.h"

namespace lumivane {
namespace {

using X11Sources = test::X11Test;

std::vector<std::string> names(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const Source& s : sources) {
        out.push_back(s.name);
    }
    return out;
}

TEST_F(X11Sources, ListsRandrMonitorsWithTheScreenAsMain) {
    X11SourceEnumerator enumerator(display(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(names(enumerator.list_monitors()),
              std::vector<std::string>{"Monitor 1 \u00B7 1280 \u00D7 720 (main)"});

    const uint32_t added = desktop().add_monitor("LUMIVANE-SECOND", 640, 0, 640, 360);
    const std::vector<Source> two = enumerator.list_monitors();
    EXPECT_EQ(names(two), (std::vector<std::string>{"Monitor 1 \u00B7 1280 \u00D7 720 (main)",
                                                    "Monitor 2 \u00B7 640 \u00D7 360"}));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].handle, added);
    EXPECT_EQ(two[1].kind, SourceKind::Monitor);

    desktop().remove_monitor(added);
    EXPECT_EQ(enumerator.list_monitors().size(), 1u);
}

TEST_F(X11Sources, ListsShareableWindowsTopFirst) {
    const uint32_t own_pid = static_cast<uint32_t>(getpid());
    using test::TestWindowSpec;
    using test::TestWindowType;
    auto open = [&](std::string title, void (*adjust)(TestWindowSpec&) = nullptr) {
        TestWindowSpec spec;
        spec.net_wm_name = std::move(title);
        if (adjust) {
            adjust(spec);
        }
        return desktop().open_window(spec);
    };
    const uint32_t alpha = open("Alpha");
    const uint32_t latin1 = open("", [](TestWindowSpec& s) { s.wm_name = "Caf\xE9"; });
    open("Utility", [](TestWindowSpec& s) { s.type = TestWindowType::Utility; });
    open("Dock", [](TestWindowSpec& s) { s.type = TestWindowType::Dock; });
    open("Desktop", [](TestWindowSpec& s) { s.type = TestWindowType::Desktop; });
    open("Tooltip", [](TestWindowSpec& s) { s.type = TestWindowType::Tooltip; });
    open("Minimised", [](TestWindowSpec& s) { s.hidden = true; });
    open("Unmapped", [](TestWindowSpec& s) { s.mapped = false; });
    open("Ours", [](TestWindowSpec& s) { s.pid = static_cast<uint32_t>(getpid()); });
    open(" \t ");
    open("");  // no title at all
    const uint32_t padded = open("  Padded  ", [](TestWindowSpec& s) { s.wm_name = "ignored"; });
    const uint32_t gone = open("Gone");
    desktop().destroy(gone, /*keep_listed=*/true);
    const uint32_t broken = open("Bad \xFF byte", [](TestWindowSpec& s) { s.pid = 0; });

    X11SourceEnumerator enumerator(display(), own_pid);
    const std::vector<Source> windows = enumerator.list_windows();
    EXPECT_EQ(names(windows),
              (std::vector<std::string>{"Bad \uFFFD byte", "Padded", "Caf\u00E9", "Alpha"}));
    std::vector<uint64_t> handles;
    for (const Source& w : windows) {
        EXPECT_EQ(w.kind, SourceKind::Window);
        handles.push_back(w.handle);
    }
    EXPECT_EQ(handles, (std::vector<uint64_t>{broken, padded, latin1, alpha}));
}

TEST(X11SourcesWithoutDisplay, ListNothing) {
    X11SourceEnumerator enumerator(":9999", 1);
    EXPECT_TRUE(enumerator.list_monitors().empty());
    EXPECT_TRUE(enumerator.list_windows().empty());
}

}  // namespace
}  // namespace lumivane
