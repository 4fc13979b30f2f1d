// The main window on a real X server: screens, texts, keys, and sessions against a real relay.
#include "client/app/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include "client/app/app.h"
#include "client/app/settings_file.h"
#include "client/app/test_support/controls.h"
#include "client/app/viewer/test_support/qt_test.h"
#include "client/capture/linux/test_support/x11_test.h"
#include "tests/support/test_relay.h"

extern char** environ;

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::process_events_until;
using test::save_screenshot;

constexpr const char* NO_SESSION = "There's no Session with that code. Check it with the Host.";

class MainWindowTest : public test::X11Test {
  protected:
    void SetUp() override {
        test::X11Test::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string why_not;
        if (!test::qt_application(display(), &why_not)) {
            GTEST_SKIP() << why_not;
        }
    }

    void create(const ServerSetting& server, bool hardware = true,
                std::function<std::shared_ptr<ScreenCapturer>()> capturer = {}) {
        AppOptions options;
        options.workers = 2;
        options.make_capturer = std::move(capturer);
        options.encoder_probe = [this, hardware] {
            ++probes_;
            return hardware;
        };
        options.read_statistics_setting = false;
        options.playing_applications = playing_applications_;
        auto app = App::create(server, std::move(options));
        ASSERT_TRUE(app) << app.error();
        app_ = std::move(*app);
        window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    }

    MainWindow& window() { return app_->window(); }
    template <class W = QWidget>
    W* control(const char* name) {
        return test::control<W>(window(), name);
    }
    std::string text(const char* name) { return test::control_text(window(), name); }
    std::set<std::string> visible_controls() {
        std::set<std::string> names;
        for (QWidget* child : window().findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisible() && !child->objectName().isEmpty()) {
                names.insert(child->objectName().toStdString());
            }
        }
        return names;
    }
    std::vector<std::string> items(const char* box) {
        std::vector<std::string> out;
        auto* combo = control<QComboBox>(box);
        for (int i = 0; i < combo->count(); ++i) {
            out.push_back(combo->itemText(i).toStdString());
        }
        return out;
    }
    void click(const char* name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
    void press_enter_in(const char* name) {
        QWidget* widget = control(name);
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_Return);
    }
    // Picks the entry as a user would, so the box reports the choice.
    void choose(const char* box, int index) {
        auto* combo = control<QComboBox>(box);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }
    bool shows_start_with(const std::string& message) {
        return process_events_until([&] {
            return window().screen() == MainWindow::Screen::Start &&
                   text("start_message") == message && control("join")->isEnabled();
        });
    }

    int probes_ = 0;
    std::function<std::vector<std::string>()> playing_applications_;
    std::unique_ptr<App> app_;
};

ServerSetting nowhere(std::chrono::milliseconds timeout = 500ms) {
    ServerSetting setting;
    setting.address = "127.0.0.1:9";
    setting.connect_timeout = timeout;
    return setting;
}

TEST_F(MainWindowTest, TheStartScreenShowsItsControlsTextsAndFonts) {
    create(nowhere());
    EXPECT_EQ(window().windowTitle().toStdString(), "Lumivane");
    EXPECT_EQ(window().size(), QSize(360, 288));
    EXPECT_EQ(visible_controls(),
              (std::set<std::string>{"start_session", "join_prompt", "join_code", "join",
                                     "start_message", "version"}));
    EXPECT_EQ(text("start_session"), "Start Session");
    EXPECT_EQ(text("join_prompt"), "Or watch a Session with its Join Code:");
    EXPECT_EQ(text("join"), "Join with code");
    EXPECT_EQ(text("start_message"), "");
    EXPECT_EQ(text("version"), version_text(nowhere()));
    EXPECT_EQ(control("join_code")->geometry(), QRect(20, 108, 150, 30));
    EXPECT_EQ(control("join_code")->font().pointSize(), 16);
    EXPECT_EQ(control("join_code")->font().weight(), QFont::DemiBold);
    EXPECT_EQ(control("code")->font().pointSize(), 26);
    EXPECT_EQ(control("join")->font().pointSize(), 10);
    // A Wayland compositor activates the new window a moment later.
    EXPECT_TRUE(process_events_until([&] { return control("join_code")->hasFocus(); }, 5s));
    save_screenshot(window(), "main_start");
}

TEST_F(MainWindowTest, TheJoinCodeFieldShowsUpperCaseAndTakesSixteenCharacters) {
    create(nowhere());
    QTest::keyClicks(control("join_code"), "abc-def");
    EXPECT_EQ(text("join_code"), "ABC-DEF");
    QTest::keyClicks(control("join_code"), "ghijklmnopqrstuvwxyz");
    EXPECT_EQ(text("join_code"), "ABC-DEFGHIJKLMNO");
}

TEST_F(MainWindowTest, WithoutAHardwareEncoderThePromptOffersTheSoftwareOneUntilItIsChosen) {
    create(nowhere(), /*hardware=*/false);
    click("start_session");
    EXPECT_EQ(window().screen(), MainWindow::Screen::Prompt);
    EXPECT_EQ(visible_controls(),
              (std::set<std::string>{"prompt_text", "use_software_encoder", "prompt_back"}));
    EXPECT_EQ(text("prompt_text"),
              "This PC has no hardware video encoder Lumivane can use. It can share with the x264 "
              "software encoder instead: at most 720p30, and it takes much more of the CPU, which "
              "can slow a game down.");
    save_screenshot(window(), "main_prompt");
    press_enter_in("use_software_encoder");  // Enter does nothing here
    EXPECT_EQ(window().screen(), MainWindow::Screen::Prompt);
    EXPECT_FALSE(window().session_running());

    click("prompt_back");
    EXPECT_EQ(window().screen(), MainWindow::Screen::Start);
    click("start_session");
    EXPECT_EQ(window().screen(), MainWindow::Screen::Prompt);
    EXPECT_EQ(probes_, 2);  // asked again on every press

    click("use_software_encoder");
    EXPECT_EQ(window().screen(), MainWindow::Screen::Share);
    EXPECT_EQ(items("quality"), std::vector<std::string>{"720p"});
    EXPECT_EQ(items("frame_rate"), std::vector<std::string>{"30 fps"});
    click("share_back");
    click("start_session");
    EXPECT_EQ(window().screen(), MainWindow::Screen::Share);
    EXPECT_EQ(probes_, 2);
    EXPECT_EQ(items("quality"), std::vector<std::string>{"720p"});
}

TEST_F(MainWindowTest, TheShareScreenOffersAudioChoicesForTheSelectedSource) {
    const uint32_t window_id = desktop().open_window(test::window_at(40, 40, 200, 150));
    create(nowhere());
    click("start_session");
    ASSERT_EQ(window().screen(), MainWindow::Screen::Share);
    EXPECT_EQ(visible_controls(),
              (std::set<std::string>{"share_label", "sources", "audio_label", "audio", "mic",
                                     "discord", "quality_label", "quality", "frame_rate_label",
                                     "frame_rate", "go_live", "share_back"}));
    EXPECT_EQ(items("quality"), (std::vector<std::string>{"720p", "1080p", "1440p"}));
    EXPECT_EQ(control<QComboBox>("quality")->currentText().toStdString(), "1080p");
    EXPECT_EQ(control<QComboBox>("frame_rate")->currentText().toStdString(), "60 fps");

    // Monitors come first and the first entry is selected; the window is last.
    const std::vector<std::string> sources = items("sources");
    ASSERT_GE(sources.size(), 2u);
    EXPECT_EQ(sources.back(), "Pattern");
    EXPECT_EQ(control<QComboBox>("sources")->currentIndex(), 0);
    EXPECT_EQ(items("audio"), (std::vector<std::string>{"None", "All system audio"}));
    EXPECT_EQ(control<QComboBox>("audio")->currentText().toStdString(), "All system audio");
    save_screenshot(window(), "main_share");

    const int window_index = static_cast<int>(sources.size()) - 1;
    choose("sources", window_index);
    EXPECT_EQ(items("audio"),
              (std::vector<std::string>{"None", "This app only", "All system audio"}));
    EXPECT_EQ(control<QComboBox>("audio")->currentText().toStdString(), "This app only");
    choose("audio", 0);
    choose("sources", window_index);  // the same Source again keeps the choice
    EXPECT_EQ(control<QComboBox>("audio")->currentText().toStdString(), "None");
    choose("sources", 0);
    EXPECT_EQ(control<QComboBox>("audio")->currentText().toStdString(), "All system audio");
    choose("sources", window_index);
    EXPECT_EQ(control<QComboBox>("audio")->currentText().toStdString(), "This app only");
    (void)window_id;
}

TEST_F(MainWindowTest, WhereTheSoundServerListsThePlayingProgramsTheyAreOfferedAndFollowed) {
    std::vector<std::string> playing = {"Firefox", "Music"};
    playing_applications_ = [&playing] { return playing; };
    create(nowhere());
    click("start_session");
    ASSERT_EQ(window().screen(), MainWindow::Screen::Share);
    auto* audio = control<QComboBox>("audio");
    EXPECT_EQ(items("audio"),
              (std::vector<std::string>{"None", "All system audio", "Firefox", "Music"}));
    EXPECT_EQ(audio->currentText().toStdString(), "All system audio");
    save_screenshot(window(), "main_share_playing_programs");

    // A program starts playing: offered within the refresh, the choice kept.
    playing = {"Firefox", "Games", "Music"};
    EXPECT_TRUE(process_events_until([&] { return items("audio").size() == 5; }, 5s));
    EXPECT_EQ(audio->currentText().toStdString(), "All system audio");
    choose("audio", 4);
    EXPECT_EQ(audio->currentText().toStdString(), "Music");

    // The chosen one falls quiet and another stops: the choice stays offered and chosen.
    playing = {"Games"};
    EXPECT_TRUE(process_events_until([&] { return items("audio").size() == 4; }, 5s));
    EXPECT_EQ(items("audio"),
              (std::vector<std::string>{"None", "All system audio", "Games", "Music"}));
    EXPECT_EQ(audio->currentText().toStdString(), "Music");

    // Opening the list asks at once.
    playing = {"Games", "Music", "Radio"};
    audio->showPopup();
    EXPECT_EQ(items("audio").back(), "Radio");
    save_screenshot(window(), "main_share_audio_list");  // the open list: in the compositor's
    audio->hidePopup();
    EXPECT_EQ(audio->currentText().toStdString(), "Music");
}

// What a portal does when the person closes its dialog instead of picking.
class CancelledCapturer final : public ScreenCapturer {
  public:
    Result<OpenedCapture> open_capture(SourceId, uint32_t, uint64_t, CaptureCallback) override {
        return fail(SHARING_CANCELLED_TEXT);
    }
};

TEST_F(MainWindowTest, CancellingTheDesktopsSharingDialogKeepsTheShareScreenAsItWas) {
    desktop().open_window(test::window_at(40, 40, 200, 150));
    create(nowhere(), true, [] { return std::make_shared<CancelledCapturer>(); });
    click("start_session");
    const int last = static_cast<int>(items("sources").size()) - 1;
    choose("sources", last);
    choose("audio", 0);
    control<QCheckBox>("mic")->setChecked(true);
    click("go_live");
    ASSERT_TRUE(process_events_until([&] {
        return !window().session_running() && window().screen() == MainWindow::Screen::Share;
    })) << text("start_message");
    EXPECT_EQ(control<QComboBox>("sources")->currentIndex(), last);
    EXPECT_EQ(control<QComboBox>("audio")->currentIndex(), 0);
    EXPECT_TRUE(control<QCheckBox>("mic")->isChecked());
    EXPECT_TRUE(control("go_live")->isEnabled());
}

TEST_F(MainWindowTest, JoinFailuresShowTheirTextOnTheStartScreen) {
    test::TestRelay relay;
    ServerSetting untrusted = relay.setting();
    untrusted.fingerprint[0] ^= 0xff;
    struct Case {
        const char* name;
        ServerSetting server;
        const char* code;
        std::string want;
    };
    const Case cases[] = {
        {"unknown code", relay.setting(), "zzz-zzz", NO_SESSION},
        {"empty field", relay.setting(), "", NO_SESSION},
        {"untrusted server", untrusted, "ABC-DEF", "The server is not the one this app trusts."},
        {"unreachable server", nowhere(), "ABC-DEF", "The server can't be reached."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create(c.server);
        QTest::keyClicks(control("join_code"), c.code);
        press_enter_in("join_code");
        EXPECT_EQ(text("start_message"), "Connecting\u2026");
        EXPECT_FALSE(control("join")->isEnabled());
        EXPECT_FALSE(control("join_code")->isEnabled());
        EXPECT_FALSE(control("start_session")->isEnabled());
        EXPECT_TRUE(shows_start_with(c.want)) << text("start_message");
        EXPECT_FALSE(window().session_running());
        EXPECT_TRUE(control("join_code")->isEnabled());
        if (std::string(c.name) == "unknown code") {
            save_screenshot(window(), "main_join_failed");
        }
        app_.reset();
    }
}

TEST_F(MainWindowTest, GoingLiveShowsTheCodeAndFiguresCopyPutsItOnTheClipboardAndStopEnds) {
    test::TestRelay relay;
    const uint32_t shared = desktop().open_window(test::window_at(40, 40, 320, 240));
    desktop().draw_pattern(shared, 1);
    create(relay.setting(), /*hardware=*/false);
    click("start_session");
    click("use_software_encoder");
    const int window_index = static_cast<int>(items("sources").size()) - 1;
    choose("sources", window_index);
    choose("audio", 0);     // no sound: this test is about the picture's session
    press_enter_in("mic");  // Enter on the share screen goes live
    EXPECT_EQ(window().screen(), MainWindow::Screen::Start);
    EXPECT_EQ(text("start_message"), "Connecting\u2026");

    ASSERT_TRUE(process_events_until([&] { return window().screen() == MainWindow::Screen::Live; }))
        << text("start_message");
    EXPECT_EQ(visible_controls(),
              (std::set<std::string>{"code_label", "code", "copy", "sharing_label", "live_sources",
                                     "live_status", "viewers", "live_quality", "bitrate", "stop"}));
    const std::string code = text("code");
    EXPECT_TRUE(QRegularExpression("^[2-9A-HJKMNP-Z]{3}-[2-9A-HJKMNP-Z]{3}$")
                    .match(QString::fromStdString(code))
                    .hasMatch())
        << code;
    EXPECT_EQ(text("viewers"), "Viewers: 0");
    EXPECT_EQ(text("live_quality"), "Quality: 320 \u00d7 240, 30 fps, software encoder");
    EXPECT_EQ(text("bitrate"), "Bitrate: 3.0 Mbps");
    EXPECT_EQ(text("live_status"), "");
    EXPECT_EQ(control<QComboBox>("live_sources")->currentText().toStdString(), "Pattern");
    // The window the test shares may hold the compositor's activation; Copy is the widget that
    // takes the keys whenever this window has it.
    EXPECT_EQ(window().focusWidget(), control("copy"));
    save_screenshot(window(), "main_live");

    for (int i = 0; i < 2; ++i) {
        click("copy");
        EXPECT_EQ(text("copy"), "Copied");
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), code);

    // The shared window goes away: the live screen says so and the box loses its selection.
    desktop().destroy(shared);
    EXPECT_TRUE(process_events_until([&] {
        return text("live_status") ==
               "The shared window closed. Choose another Source to keep sharing.";
    })) << text("live_status");
    EXPECT_EQ(control<QComboBox>("live_sources")->currentIndex(), -1);
    EXPECT_EQ(window().screen(), MainWindow::Screen::Live);

    click("stop");
    EXPECT_EQ(window().screen(), MainWindow::Screen::Start);
    EXPECT_EQ(text("start_message"), "");
    EXPECT_FALSE(window().session_running());
    EXPECT_TRUE(control("start_session")->isEnabled());

    // Closing the app while live: the Host task ends politely well inside the shutdown limit.
    const uint32_t second = desktop().open_window(test::window_at(60, 60, 320, 240));
    desktop().draw_pattern(second, 2);
    click("start_session");
    choose("sources", static_cast<int>(items("sources").size()) - 1);
    choose("audio", 0);
    click("go_live");
    ASSERT_TRUE(process_events_until([&] { return window().screen() == MainWindow::Screen::Live; }))
        << text("start_message");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_->shut_down());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return value;
}

// The window of process `pid` titled "Lumivane" that is on the screen, or 0.
uint32_t shown_window_of(xcb_connection_t* c, pid_t pid) {
    auto atom = [c](const char* name) { return intern(c, name); };
    auto property = [c](xcb_window_t window, xcb_atom_t name) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, name, XCB_ATOM_ANY, 0, 256), nullptr);
        std::string bytes;
        if (reply) {
            bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<size_t>(xcb_get_property_value_length(reply)));
        }
        free(reply);
        return bytes;
    };
    const xcb_atom_t net_wm_pid = atom("_NET_WM_PID");
    const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) {
        return 0;
    }
    uint32_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        const std::string window_pid = property(children[i], net_wm_pid);
        if (viewable && window_pid.size() == 4 &&
            *reinterpret_cast<const uint32_t*>(window_pid.data()) == static_cast<uint32_t>(pid) &&
            property(children[i], net_wm_name) == "Lumivane") {
            found = children[i];
        }
    }
    free(tree);
    return found;
}

// What the user does to a message box with the window's close button.
void close_window(xcb_connection_t* c, uint32_t window) {
    auto atom = [c](const char* name) { return intern(c, name); };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

TEST_F(MainWindowTest, ABadSettingsFileStopsTheStartWithAMessageBoxAndTheProgramExitsWithZero) {
    if (test::qt_on_wayland()) {
        GTEST_SKIP() << "the message box is found and closed through the X server";
    }
    // The real program, copied into a folder of its own so that it reads the file beside it.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("lumivane-entry-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(LUMIVANE_APP_BINARY, folder / "lumivane",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(folder / "lumivane.ini") << "# a relay of our own\nport = 5000\n";

    const std::string program = (folder / "lumivane").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    xcb_connection_t* c = xcb_connect(display().c_str(), nullptr);
    uint32_t box = 0;
    process_events_until([&] { return (box = shown_window_of(c, pid)) != 0; }, 10s);
    ASSERT_NE(box, 0u) << "no message box appeared";
    QTest::qWait(300);  // let it paint
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(box).toImage();
    if (const char* screenshots = std::getenv("LUMIVANE_TEST_SCREENSHOTS")) {
        shot.save(QString(screenshots) + "/entry_bad_settings.png");
    }
    close_window(c, box);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end when its message box was closed";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    xcb_disconnect(c);
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace lumivane
