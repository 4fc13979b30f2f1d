// The desktop app end to end: two complete app instances in one process on Xvfb, a real relay and
// a private PulseAudio daemon. A shares the window of a tone player with its sound, B joins with
// the Join Code, watches the picture, hears the tone, uses the Viewer window's commands and
// leaves; every step is driven through the controls as a user would.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/app/test_support/controls.h"
#include "client/app/viewer/test_support/qt_test.h"
#include "client/capture/linux/test_support/x11_test.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/test_relay.h"
#include "tests/support/tone_window.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::process_events_until;
using test::save_screenshot;

constexpr double TONE_HZ = 660;
constexpr double TONE_AMPLITUDE = 0.25;

// One app instance and the user's hands on its main window.
class User {
  public:
    explicit User(std::unique_ptr<App> app) : app_(std::move(app)) {}

    MainWindow& window() { return app_->window(); }
    App& app() { return *app_; }

    template <class W = QWidget>
    W* control(const char* name) {
        return test::control<W>(window(), name);
    }
    std::string text(const char* name) { return test::control_text(window(), name); }
    void click(const char* name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
    // Picks the entry with `text` as a user would, so the box reports the choice.
    bool choose(const char* box, const std::string& text) {
        auto* combo = control<QComboBox>(box);
        const int index = combo->findText(QString::fromStdString(text));
        if (index < 0) {
            return false;
        }
        combo->setCurrentIndex(index);
        emit combo->activated(index);
        return true;
    }
    bool on_start_screen() {
        return window().screen() == MainWindow::Screen::Start && !window().session_running();
    }

  private:
    std::unique_ptr<App> app_;
};

QAction* viewer_action(QWidget* viewer, const QString& text) {
    for (QAction* action : viewer->findChildren<QAction*>()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

class AppEndToEndTest : public test::X11Test {
  protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The sound server first: the apps and the tone player find it through PULSE_SERVER.
        std::string why_not;
        pulse_ = test::shared_pulse_daemon(&why_not);
        if (pulse_ == nullptr) {
            GTEST_SKIP() << "no PulseAudio daemon: " << why_not;
        }
        // The tone plays on a sink of its own, so whatever the speakers play came through B.
        auto sink = pulse_->add_null_sink("app_out");
        ASSERT_TRUE(sink) << sink.error();
        if (!test::qt_application(display(), &why_not)) {
            GTEST_SKIP() << why_not;
        }
    }

    std::unique_ptr<User> start_app(const ServerSetting& server,
                                    quic::TransportConfig transport = {}) {
        AppOptions options;
        options.workers = 2;
        options.link.transport = transport;
        options.encoder_probe = [] { return false; };  // the software encoder, as here
        options.read_statistics_setting = false;
        auto app = App::create(server, std::move(options));
        EXPECT_TRUE(app) << app.error();
        if (!app) {
            return nullptr;
        }
        auto user = std::make_unique<User>(std::move(*app));
        user->window().show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&user->window()));
        user->window().warm_up_viewer();  // as the app's run does
        return user;
    }

    // The amplitude of the tone in what B's speakers play over the next half second.
    double speakers_tone_level() {
        auto heard = pulse_->record("speakers.monitor", 500ms);
        EXPECT_TRUE(heard) << heard.error();
        return heard ? test::tone_level(test::left_channel(*heard), TONE_HZ) : 0.0;
    }
    // Waits until the speakers' tone level satisfies `good`; returns the last level heard.
    template <class Good>
    double wait_for_tone(Good good) {
        double level = 0;
        process_events_until(
            [&] {
                level = speakers_tone_level();
                return good(level);
            },
            15s);
        return level;
    }

    test::PulseDaemon* pulse_ = nullptr;
};

TEST_F(AppEndToEndTest, AHostSharesAWindowWithItsSoundAndAViewerWatchesListensAndLeaves) {
    test::TestRelay relay;
    auto tone = test::start_tone_window(TONE_HZ, TONE_AMPLITUDE, "Tone");
    ASSERT_TRUE(tone) << tone.error();
    const uint32_t shared = desktop().open_window(tone->spec);
    desktop().sync();

    auto a = start_app(relay.setting());
    auto b = start_app(relay.setting());
    ASSERT_TRUE(a && b);

    // A goes live with the tone player's window and its sound.
    a->click("start_session");
    a->click("use_software_encoder");
    ASSERT_TRUE(a->choose("sources", "Tone"));
    ASSERT_TRUE(a->choose("audio", "This app only"));
    a->click("go_live");
    ASSERT_TRUE(process_events_until([&] {
        return a->window().screen() == MainWindow::Screen::Live;
    })) << a->text("start_message");
    const std::string code = a->text("code");
    EXPECT_EQ(a->text("viewers"), "Viewers: 0");

    // B types the code and joins: the Viewer window replaces its main window.
    QTest::keyClicks(b->control("join_code"), QString::fromStdString(code));
    b->click("join");
    ASSERT_TRUE(process_events_until([&] { return b->window().viewer_window() != nullptr; }))
        << b->text("start_message");
    QWidget* viewer = b->window().viewer_window();
    EXPECT_FALSE(b->window().isVisible());
    EXPECT_EQ(viewer->windowTitle().toStdString(), "Lumivane");
    ASSERT_TRUE(process_events_until([&] { return a->text("viewers") == "Viewers: 1"; }))
        << a->text("viewers");

    // The shared window's picture (green enough to tell from anything else) fills B's client area
    // (960 × 600 for 320 × 200).
    QWidget* client = viewer->findChild<QWidget*>("viewer_client_area");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->size(), QSize(960, 600));
    QImage image;
    auto shows_the_window = [&] {
        // What the window shows from before its capture started is not kept: draw it again.
        desktop().fill(shared, 40, 200, 60);
        image = viewer->screen()->grabWindow(viewer->winId()).toImage();
        const QPoint centre = client->mapTo(viewer, client->rect().center());
        const QRgb pixel = image.pixel(centre);
        return std::abs(qRed(pixel) - 40) < 20 && std::abs(qGreen(pixel) - 200) < 20 &&
               std::abs(qBlue(pixel) - 60) < 20;
    };
    const bool shown = process_events_until(shows_the_window);
    save_screenshot(image, "app_e2e_viewer");
    ASSERT_TRUE(shown) << "B does not show the shared window's picture";

    // And the tone player's sound comes out of B's speakers. (The margins allow for a busy machine
    // or a sanitizer build, where a late packet now and then is concealed.)
    const double level = wait_for_tone([](double l) { return l > TONE_AMPLITUDE * 0.6; });
    EXPECT_NEAR(level, TONE_AMPLITUDE, TONE_AMPLITUDE * 0.4);

    // Full screen and back.
    const QRect windowed = viewer->geometry();
    QTest::keyClick(viewer, Qt::Key_F11);
    ASSERT_TRUE(
        process_events_until([&] { return viewer->geometry() == viewer->screen()->geometry(); }));
    QTest::keyClick(viewer, Qt::Key_Escape);
    ASSERT_TRUE(process_events_until([&] { return viewer->geometry() == windowed; }));

    // Mute silences the speakers; Up un-mutes at 100 %, then two steps down play at 50 %, a
    // quarter of the amplitude.
    QTest::keyClick(viewer, Qt::Key_M);
    EXPECT_LT(wait_for_tone([](double l) { return l < 0.005; }), 0.005);
    QTest::keyClick(viewer, Qt::Key_Up);
    EXPECT_GT(wait_for_tone([](double l) { return l > TONE_AMPLITUDE * 0.6; }),
              TONE_AMPLITUDE * 0.6);
    viewer_action(viewer, "Volume 50%")->trigger();
    EXPECT_NEAR(wait_for_tone([](double l) { return l < TONE_AMPLITUDE * 0.4; }),
                TONE_AMPLITUDE / 4, TONE_AMPLITUDE / 4 * 0.4);

    // B leaves by the menu and is back on its start screen, without a message; A counts 0.
    viewer_action(viewer, "&Leave")->trigger();
    ASSERT_TRUE(process_events_until([&] { return b->on_start_screen(); }));
    EXPECT_EQ(b->window().viewer_window(), nullptr);
    EXPECT_TRUE(b->window().isVisible());
    EXPECT_EQ(b->text("start_message"), "");
    ASSERT_TRUE(process_events_until([&] { return a->text("viewers") == "Viewers: 0"; }))
        << a->text("viewers");

    // A stops and is back on its start screen.
    a->click("stop");
    ASSERT_TRUE(process_events_until([&] { return a->on_start_screen(); }));
    EXPECT_TRUE(a->app().shut_down());
    EXPECT_TRUE(b->app().shut_down());
}

TEST_F(AppEndToEndTest, WhileTheHostsPathIsCutTheViewerShowsThatTheHostIsReconnecting) {
    // The relay notices the Host's loss after a short idle timeout; keep-alives hold every other
    // connection up.
    quic::TransportConfig transport;
    transport.idle_timeout = 1s;
    transport.keep_alive_interval = 200ms;
    test::TestRelay relay({}, transport);
    quic::test_support::UdpProxy proxy(relay.endpoint());
    const uint32_t shared = desktop().open_window(test::window_at(40, 30, 320, 200));
    desktop().draw_pattern(shared, 1);

    auto a = start_app(relay.setting_at(proxy.endpoint()), transport);
    auto b = start_app(relay.setting(), transport);
    ASSERT_TRUE(a && b);
    a->click("start_session");
    a->click("use_software_encoder");
    ASSERT_TRUE(a->choose("sources", "Pattern"));
    ASSERT_TRUE(a->choose("audio", "None"));
    a->click("go_live");
    ASSERT_TRUE(process_events_until([&] {
        return a->window().screen() == MainWindow::Screen::Live;
    })) << a->text("start_message");
    QTest::keyClicks(b->control("join_code"), QString::fromStdString(a->text("code")));
    b->click("join");
    ASSERT_TRUE(process_events_until([&] { return b->window().viewer_window() != nullptr; }))
        << b->text("start_message");
    QWidget* viewer = b->window().viewer_window();
    QWidget* banner = viewer->findChild<QWidget*>("viewer_banner");
    ASSERT_NE(banner, nullptr);

    proxy.set_mode(quic::test_support::UdpProxy::Mode::DropAll);
    ASSERT_TRUE(process_events_until([&] {
        return viewer->windowTitle() == QString("Lumivane: Host reconnecting\u2026");
    })) << viewer->windowTitle().toStdString();
    EXPECT_TRUE(banner->isVisible());

    // The Host resumes its Session once its path is back.
    proxy.set_mode(quic::test_support::UdpProxy::Mode::Pass);
    ASSERT_TRUE(process_events_until([&] { return viewer->windowTitle() == "Lumivane"; }, 20s))
        << viewer->windowTitle().toStdString();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(b->window().viewer_window(), viewer) << "the Viewer kept watching";
}

}  // namespace
}  // namespace lumivane
