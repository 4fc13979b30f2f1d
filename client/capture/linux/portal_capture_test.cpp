// The ScreenCast portal's flow against the real xdg-desktop-portal with its wlroots backend on a
// headless sway, set to pick its one output without a dialog. Sway renders in software here, and
// a preloaded shim stands in for the GPU that the backend insists on (see screencopy_shm_shim.c);
// the pictures themselves travel in shared memory as on any desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/capture/linux/portal_capture.h"
#include "client/capture/linux/portal_session.h"
#include "client/capture/linux/test_support/wayland_test.h"
#include "client/capture/platform.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using test::Inbox;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

class PortalCaptureTest : public test::PortalDesktopTest {
  protected:
    void SetUp() override {
        PortalDesktopTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // This process is the Host: it finds the portal on the desktop's bus and keeps its
        // restore token in a state folder of this test's own.
        state_ = fs::temp_directory_path() / ("lumivane-portal-test." + std::to_string(getpid()));
        fs::remove_all(state_);
        setenv("DBUS_SESSION_BUS_ADDRESS", session().bus_address().c_str(), 1);
        setenv("XDG_STATE_HOME", state_.c_str(), 1);
    }
    void TearDown() override {
        if (!state_.empty()) {
            fs::remove_all(state_);
        }
    }

    // Opens the Source, waits for the pattern, and closes the capture again. The window draws
    // its step again while no picture comes: the wlroots backend sends a picture only when the
    // screen changes, and the last change may have come just before its stream was ready.
    void share(test::PatternWindow& window, SourceId source, uint32_t step) {
        Inbox inbox;
        auto opened = capturer_.open_capture(source, 30, 4, inbox.callback());
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->item_size, (PixelSize{1280, 720}));
        EXPECT_TRUE(test::frame_showing(inbox, step, [&] { window.show(step); }));
    }

    fs::path state_;
    PortalScreenCapturer capturer_;
};

TEST_F(PortalCaptureTest, SharesWhatThePortalPicksAndThenWhatWasSharedLastWithItsToken) {
    test::PatternWindow window(session(), 2);
    PortalSourceEnumerator sources;
    std::vector<Source> list = sources.list_monitors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Choose what to share\u2026");
    EXPECT_TRUE(sources.list_windows().empty());

    share(window, list[0].id(), 2);
    const std::string token_file = state_ / "lumivane" / "screencast-restore-token";
    const std::string first_token = read_file(token_file);
    ASSERT_FALSE(first_token.empty()) << "the portal's restore token was not kept";

    list = sources.list_monitors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "What you shared last");
    window.show(6);
    share(window, list[1].id(), 6);
    EXPECT_FALSE(read_file(token_file).empty()) << "the newest token was not kept";
}

TEST_F(PortalCaptureTest, AStaleOrUnreadableTokenFallsBackToChoosingWithoutAnError) {
    test::PatternWindow window(session(), 8);
    const fs::path token_file = state_ / "lumivane" / "screencast-restore-token";
    for (const char* token : {"4f1d2c3b-0000-4000-8000-000000000000", "not a token"}) {
        SCOPED_TRACE(token);
        fs::create_directories(token_file.parent_path());
        std::ofstream(token_file) << token << "\n";
        share(window, {SourceKind::Monitor, PORTAL_LAST_SHARED}, 8);
        EXPECT_NE(read_file(token_file), token);
    }
}

TEST_F(PortalCaptureTest, WithoutAPortalSharingFailsWithAReason) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    Inbox inbox;
    auto opened =
        capturer_.open_capture({SourceKind::Monitor, PORTAL_CHOOSE}, 30, 1, inbox.callback());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Screen sharing is not available: ")) << opened.error();
}

}  // namespace
}  // namespace lumivane
