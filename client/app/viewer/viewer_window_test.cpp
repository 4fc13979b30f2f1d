#include "client/app/viewer/viewer_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/viewer/test_support/qt_test.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/encode/test_support/encoder_harness.h"
#include "client/encode/test_support/nv12_pattern.h"

namespace lumivane {
namespace {

using test::process_events_until;
using test::save_screenshot;

// A QApplication on a private Xvfb large enough for a 960 × 768 client area with its menu.
QApplication* test_application(std::string* why_not) {
    static std::string reason;
    static std::unique_ptr<test::Xvfb> xvfb;
    static QApplication* application = []() -> QApplication* {
        auto started = test::Xvfb::start({1920, 1200});
        if (!started) {
            reason = started.error();
            return nullptr;
        }
        xvfb = std::move(*started);
        return test::qt_application(xvfb->display(), &reason);
    }();
    *why_not = reason;
    return application;
}

// What the display shows of the window, menu bar included, its top-left corner at (0, 0). On
// Wayland that is the compositor's picture of the monitor, which the window must fill (see
// ViewerWindowTest::make_grabbable): a Wayland client never learns where its window sits.
QImage grab(QWidget* window) {
    if (test::qt_on_wayland()) {
        std::string why_not;
        QImage monitor = test::grab_wayland_monitor(&why_not);
        EXPECT_FALSE(monitor.isNull()) << why_not;
        return monitor;
    }
    return window->screen()
        ->grabWindow(window->winId())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Stands in for the audio thread: keeps every message until Stop.
struct AudioLog {
    std::mutex mutex;
    std::vector<AudioMessage::Volume> volumes;
    bool started = false;
    bool stopped = false;
};

ViewerWindow::StartAudio logging_audio(std::shared_ptr<AudioLog> log) {
    return [log](Channel<AudioMessage> receiver, std::shared_ptr<AudioClock>,
                 std::shared_ptr<AudioOutputStatus>) {
        log->started = true;
        return std::jthread([log, receiver = std::move(receiver)]() mutable {
            while (auto message = receiver.receive()) {
                std::lock_guard lock(log->mutex);
                if (auto* volume = std::get_if<AudioMessage::Volume>(&message->body)) {
                    log->volumes.push_back(*volume);
                } else if (std::holds_alternative<AudioMessage::Stop>(message->body)) {
                    log->stopped = true;
                    return;
                }
            }
        });
    };
}

// Counts the pictures the video thread shows.
class CountingPresenter final : public ForwardingPresenter {
  public:
    CountingPresenter(std::unique_ptr<Presenter> inner, std::shared_ptr<std::atomic<int>> count)
        : ForwardingPresenter(std::move(inner)), count_(std::move(count)) {}
    Status present(const DecodedPicture& picture) override {
        Status presented = ForwardingPresenter::present(picture);
        if (presented) {
            ++*count_;
        }
        return presented;
    }

  private:
    std::shared_ptr<std::atomic<int>> count_;
};

// Keeps the statistics lines the video thread last handed to the presenter.
struct OverlayLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    int updates = 0;

    std::pair<std::vector<std::string>, int> get() {
        std::lock_guard lock(mutex);
        return {lines, updates};
    }
    void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
        updates = 0;
    }
};

class OverlayWatcher final : public ForwardingPresenter {
  public:
    OverlayWatcher(std::unique_ptr<Presenter> inner, std::shared_ptr<OverlayLines> seen)
        : ForwardingPresenter(std::move(inner)), seen_(std::move(seen)) {}
    Status set_overlay(const std::vector<std::string>& lines) override {
        {
            std::lock_guard lock(seen_->mutex);
            seen_->lines = lines;
            ++seen_->updates;
        }
        return ForwardingPresenter::set_overlay(lines);
    }

  private:
    std::shared_ptr<OverlayLines> seen_;
};

std::vector<std::string> action_texts(const QList<QAction*>& actions) {
    std::vector<std::string> texts;
    for (QAction* action : actions) {
        texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    }
    return texts;
}

QAction* action_named(QWidget* window, const QString& text) {
    for (QAction* action : window->findChildren<QAction*>()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

class ViewerWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        if (!test_application(&why_not)) {
            GTEST_SKIP() << "no display, so the window tests are skipped: " << why_not;
        }
    }

    void TearDown() override {
        window_.reset();
        QCoreApplication::processEvents();
    }

    // Opens a Viewer window for a stream of the given size, with or without sound.
    void open(uint16_t width, uint16_t height, bool sound = true,
              ViewerWindow::Media media = ViewerWindow::Media{}) {
        ViewerJoined joined;
        joined.video_sender = video_.sender();
        joined.video_receiver = std::move(video_);
        video_sender_ = joined.video_sender;
        if (sound) {
            Channel<AudioMessage> audio;
            joined.audio = ViewerJoined::Audio{audio.sender(), std::move(audio)};
        }
        joined.format.width = width;
        joined.format.height = height;
        joined.format.frame_rate = 30;
        media.start_audio = logging_audio(audio_log_);
        ViewerWindow::Callbacks callbacks;
        callbacks.leave = [this] { ++leaves_; };
        callbacks.ended_with_text = [this](std::string text) { failures_.push_back(text); };
        auto opened = ViewerWindow::open(std::move(joined), std::move(callbacks), std::nullopt,
                                         std::move(media));
        ASSERT_TRUE(opened) << opened.error();
        window_ = std::move(*opened);
        ASSERT_TRUE(process_events_until([&] { return widget()->windowHandle()->isExposed(); }));
    }

    // Two 320 × 240 frames of x264: green in BT.709 limited range on the left half, blue on the
    // right.
    void send_green_and_blue() {
        test::EncoderHarness harness(encoder_config(320, 240, 30, 4'000'000));
        ASSERT_TRUE(harness.ok());
        auto draw = [](const Nv12View& v) {
            for (uint32_t y = 0; y < v.size.height; ++y) {
                for (uint32_t x = 0; x < v.size.width; ++x) {
                    v.y[y * v.y_stride + x] = x < v.size.width / 2 ? 173 : 32;
                }
            }
            for (uint32_t y = 0; y < v.size.height / 2; ++y) {
                for (uint32_t x = 0; x < v.size.width / 2; ++x) {
                    const bool left = 2 * x < v.size.width / 2;
                    v.uv[y * v.uv_stride + 2 * x] = left ? 42 : 240;
                    v.uv[y * v.uv_stride + 2 * x + 1] = left ? 26 : 118;
                }
            }
        };
        for (int i = 0; i < 2; ++i) {
            for (auto& unit : harness.encode(draw, i * test::frame_ticks(30))) {
                video_sender_.send({VideoMessage::Frame{
                    std::move(unit.data), std::chrono::nanoseconds(unit.sample_time * 100),
                    unit.keyframe, std::chrono::steady_clock::now()}});
            }
        }
    }

    // Where grab() can see the window: as it is on X11, full screen on Wayland.
    void make_grabbable() {
        if (!test::qt_on_wayland()) {
            return;
        }
        QTest::keyClick(widget(), Qt::Key_F11);
        const QSize monitor = widget()->screen()->size();
        ASSERT_TRUE(process_events_until([&] { return client()->size() == monitor; }));
    }

    QMainWindow* widget() { return static_cast<QMainWindow*>(window_->widget()); }
    QWidget* client() { return widget()->centralWidget(); }
    QLabel* banner() { return widget()->findChild<QLabel*>("viewer_banner"); }

    // Volume marks in menu order, then the mute mark.
    std::string marks() {
        std::string text;
        for (const char* name : {"Volume 100%", "Volume 75%", "Volume 50%", "Volume 25%"}) {
            text += action_named(widget(), name)->isChecked() ? "x" : ".";
        }
        return text + (action_named(widget(), "&Mute (M)")->isChecked() ? " muted" : "");
    }

    // Ends the window and returns what reached the audio thread.
    std::vector<AudioMessage::Volume> close_and_take_volumes() {
        window_.reset();
        std::lock_guard lock(audio_log_->mutex);
        EXPECT_TRUE(audio_log_->stopped);
        return audio_log_->volumes;
    }

    Channel<VideoMessage> video_;
    Sender<VideoMessage> video_sender_;
    std::shared_ptr<AudioLog> audio_log_ = std::make_shared<AudioLog>();
    std::unique_ptr<ViewerWindow> window_;
    int leaves_ = 0;
    std::vector<std::string> failures_;
};

TEST_F(ViewerWindowTest, OpensAtTheStreamsShapeWithTitleMenusAndWaitingText) {
    struct Case {
        uint16_t width, height;
        int client_height;
    };
    for (const Case& c : {Case{1920, 1080, 540}, Case{1280, 1024, 768}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        open(c.width, c.height);
        EXPECT_EQ(client()->size(), QSize(960, c.client_height));
        EXPECT_EQ(widget()->windowTitle().toStdString(), "Lumivane");
        window_.reset();
        video_ = Channel<VideoMessage>();
    }

    open(1920, 1080);
    using Texts = std::vector<std::string>;
    EXPECT_EQ(action_texts(widget()->menuBar()->actions()),
              (Texts{"&Leave", "&Fullscreen (F11)", "&Audio", "&View"}));
    auto* audio_menu = widget()->findChild<QMenu*>("viewer_audio_menu");
    ASSERT_NE(audio_menu, nullptr);
    EXPECT_EQ(action_texts(audio_menu->actions()),
              (Texts{"&Mute (M)", "-", "Volume 100%", "Volume 75%", "Volume 50%", "Volume 25%"}));
    auto* context_menu = widget()->findChild<QMenu*>("viewer_context_menu");
    ASSERT_NE(context_menu, nullptr);
    EXPECT_EQ(action_texts(context_menu->actions()),
              (Texts{"&Leave", "&Fullscreen (F11)", "&Statistics\tCtrl+Shift+S", "-", "&Mute (M)",
                     "-", "Volume 100%", "Volume 75%", "Volume 50%", "Volume 25%"}));
    auto* view_menu = widget()->findChild<QMenu*>("viewer_view_menu");
    ASSERT_NE(view_menu, nullptr);
    EXPECT_EQ(action_texts(view_menu->actions()), (Texts{"&Statistics\tCtrl+Shift+S"}));
    EXPECT_EQ(marks(), "x...");

    // Before any picture the client area shows the waiting text: dark glyphs in its middle row
    // band, and nothing but background near its edges.
    make_grabbable();
    QImage image;
    auto dark_pixels = [&](int top, int bottom) {
        const QPoint origin = client()->mapTo(widget(), QPoint(0, 0));
        int dark = 0;
        for (int y = origin.y() + top; y < origin.y() + bottom; ++y) {
            for (int x = origin.x(); x < origin.x() + client()->width(); ++x) {
                dark += qGray(image.pixel(x, y)) < 100 ? 1 : 0;
            }
        }
        return dark;
    };
    const int middle = client()->height() / 2;
    const bool text_shown = process_events_until([&] {
        image = grab(widget());
        return dark_pixels(middle - 20, middle + 20) > 100 && dark_pixels(20, middle - 70) == 0;
    });
    save_screenshot(image, "ViewerWindowWaiting");
    EXPECT_TRUE(text_shown) << "the waiting text alone in the middle of the client area expected";
}

// Keys and menu commands in sequence: the marks after each step, and what the audio thread gets.
TEST_F(ViewerWindowTest, MuteAndVolumeCommandsKeepTheMarksAndTellTheAudioThread) {
    open(1280, 720);
    struct Step {
        const char* input;  // a key, or the text of the menu command to trigger
        const char* marks;
        AudioMessage::Volume sent;
    };
    const Step steps[] = {
        {"M", "x... muted", {100, true}},
        {"Up", "x...", {100, false}},  // already the loudest: stays, but un-mutes
        {"Down", ".x..", {75, false}},
        {"Down", "..x.", {50, false}},
        {"Down", "...x", {25, false}},
        {"Down", "...x", {25, false}},  // already the quietest
        {"&Mute (M)", "...x muted", {25, true}},
        {"Volume 50%", "..x.", {50, false}},  // choosing a volume while muted un-mutes
        {"M", "..x. muted", {50, true}},
        {"Up", ".x..", {75, false}},
        {"M", ".x.. muted", {75, true}},
        {"M", ".x..", {75, false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.input);
        const std::string input = step.input;
        if (input == "M") {
            QTest::keyClick(widget(), Qt::Key_M);
        } else if (input == "Up") {
            QTest::keyClick(widget(), Qt::Key_Up);
        } else if (input == "Down") {
            QTest::keyClick(widget(), Qt::Key_Down);
        } else {
            QAction* action = action_named(widget(), QString::fromUtf8(step.input));
            ASSERT_NE(action, nullptr);
            action->trigger();
        }
        EXPECT_EQ(marks(), step.marks);
    }
    const auto volumes = close_and_take_volumes();
    ASSERT_EQ(volumes.size(), std::size(steps));
    for (size_t i = 0; i < volumes.size(); ++i) {
        EXPECT_EQ(volumes[i].percent, steps[i].sent.percent) << "step " << i;
        EXPECT_EQ(volumes[i].muted, steps[i].sent.muted) << "step " << i;
    }
}

TEST_F(ViewerWindowTest, WithoutSoundNoAudioThreadStartsAndTheMenusStillFollow) {
    open(1280, 720, false);
    EXPECT_FALSE(audio_log_->started);
    QTest::keyClick(widget(), Qt::Key_M);
    QTest::keyClick(widget(), Qt::Key_Down);
    QTest::keyClick(widget(), Qt::Key_M);
    EXPECT_EQ(marks(), ".x.. muted");
}

TEST_F(ViewerWindowTest, FullScreenRoundTripsRestoreTheWindowAndTheMenuBar) {
    open(1280, 720);
    QWidget* window = widget();
    QScreen* screen = window->screen();
    // Geometry, not the window state: without a window manager the X server keeps no state.
    auto in_full_screen = [&] {
        return window->geometry() == screen->geometry() && client()->size() == screen->size();
    };

    // Escape in windowed mode does nothing.
    const QRect windowed = window->geometry();
    QTest::keyClick(window, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_EQ(window->geometry(), windowed);

    // F11 in, Escape out; the menu command in, a double-click out.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 0) {
            QTest::keyClick(window, Qt::Key_F11);
        } else {
            action_named(window, "&Fullscreen (F11)")->trigger();
        }
        ASSERT_TRUE(process_events_until(in_full_screen));
        EXPECT_FALSE(widget()->menuBar()->isVisible());
        if (round == 0) {
            QTest::keyClick(window, Qt::Key_Escape);
        } else {
            QTest::mouseDClick(window, Qt::LeftButton, {}, client()->geometry().center());
        }
        ASSERT_TRUE(process_events_until([&] { return window->geometry() == windowed; }));
        EXPECT_TRUE(widget()->menuBar()->isVisible());
    }

    // A maximised window comes back maximised.
    window->showMaximized();
    QCoreApplication::processEvents();
    if (!window->isMaximized()) {
        GTEST_SKIP() << "no window manager keeps the maximised state on this display";
    }
    QTest::keyClick(window, Qt::Key_F11);
    ASSERT_TRUE(process_events_until(in_full_screen));
    QTest::keyClick(window, Qt::Key_Escape);
    // A compositor hands the maximised state back in its own time.
    EXPECT_TRUE(process_events_until([&] { return window->isMaximized(); }));
    EXPECT_TRUE(widget()->menuBar()->isVisible());
}

TEST_F(ViewerWindowTest, ReconnectingShowsOneCentredBannerAndTitlesTheWindow) {
    open(1920, 1080);
    window_->set_reconnecting(true);
    window_->set_reconnecting(true);
    EXPECT_EQ(widget()->windowTitle().toStdString(), "Lumivane: Host reconnecting…");
    EXPECT_EQ(widget()->findChildren<QLabel*>("viewer_banner").size(), 1);
    ASSERT_TRUE(banner()->isVisible());
    EXPECT_EQ(banner()->text().toStdString(), "Host reconnecting…");
    auto banner_in_client = [&] {
        // A window of its own on X11, a child of the client area on Wayland.
        return QRect(client()->mapFromGlobal(banner()->mapToGlobal(QPoint(0, 0))),
                     banner()->size());
    };
    EXPECT_EQ(banner_in_client(), QRect((960 - 280) / 2, 16, 280, 44));
    EXPECT_EQ(banner()->font().pointSize(), 14);
    EXPECT_EQ(banner()->font().weight(), QFont::DemiBold);

    // It follows the client area's width.
    widget()->resize(widget()->width() + 200, widget()->height());
    ASSERT_TRUE(process_events_until([&] { return client()->width() == 1160; }));
    EXPECT_EQ(banner_in_client(), QRect((1160 - 280) / 2, 16, 280, 44));
    // And the window when it moves.
    widget()->move(widget()->pos() + QPoint(30, 40));
    ASSERT_TRUE(process_events_until(
        [&] { return banner_in_client() == QRect((1160 - 280) / 2, 16, 280, 44); }));
    process_events_until([] { return false; }, std::chrono::seconds(1));  // painted
    save_screenshot(grab(widget()), "ViewerWindowReconnecting");

    window_->set_reconnecting(false);
    EXPECT_EQ(widget()->windowTitle().toStdString(), "Lumivane");
    EXPECT_FALSE(banner()->isVisible());
}

TEST_F(ViewerWindowTest, LeavingByMenuOrCloseBoxCallsLeaveAndKeepsTheWindow) {
    open(1280, 720);
    action_named(widget(), "&Leave")->trigger();
    EXPECT_EQ(leaves_, 0) << "leave is called from the event loop, not from the command";
    ASSERT_TRUE(process_events_until([&] { return leaves_ == 1; }));

    widget()->close();  // the close box and Alt+F4
    ASSERT_TRUE(process_events_until([&] { return leaves_ == 2; }));
    EXPECT_TRUE(widget()->isVisible());
}

TEST_F(ViewerWindowTest, VideoThreadFailureReachesEndedWithText) {
    ViewerWindow::Media media;
    media.open_decoder = [](uint16_t, uint16_t, uint16_t) -> Result<std::unique_ptr<H264Decoder>> {
        return fail("the decoder is out of order");
    };
    open(1280, 720, true, std::move(media));
    ASSERT_TRUE(process_events_until([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_,
              std::vector<std::string>{"Cannot show the picture: the decoder is out of order"});
}

// A solid colour picture encoded by x264 reaches the window through the video channel and covers
// the waiting text; bands at the sides are black.
TEST_F(ViewerWindowTest, APictureSentOnTheVideoChannelIsShownInTheClientArea) {
    auto count = std::make_shared<std::atomic<int>>(0);
    ViewerWindow::Media media;
    media.wrap_presenter = [count](std::unique_ptr<Presenter> inner) {
        return std::unique_ptr<Presenter>(
            std::make_unique<CountingPresenter>(std::move(inner), count));
    };
    open(320, 240, true, std::move(media));
    // Wider than the picture, so that there are bands at the sides.
    if (test::qt_on_wayland()) {
        make_grabbable();
    } else {
        widget()->resize(1200, widget()->height());
        ASSERT_TRUE(process_events_until([&] { return client()->width() == 1200; }));
    }

    send_green_and_blue();
    QWidget* video = widget()->findChild<QWidget*>("viewer_video");
    ASSERT_NE(video, nullptr);
    ASSERT_TRUE(process_events_until([&] { return video->isVisible() && *count >= 2; }))
        << "pictures shown: " << *count << (failures_.empty() ? "" : ", " + failures_.front());

    // The presented picture as the X server shows it in the window.
    const QPoint origin = client()->mapTo(widget(), QPoint(0, 0));
    const int height = client()->height(), width = client()->width();
    const int picture_width = height * 320 / 240, left = (width - picture_width) / 2;
    auto colour_at = [&](const QImage& image, int x, int y) {
        const QRgb p = image.pixel(origin.x() + x, origin.y() + y);
        return std::array<int, 3>{qRed(p), qGreen(p), qBlue(p)};
    };
    auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (int i = 0; i < 3; ++i) {
            if (std::abs(got[i] - want[i]) > 16) {
                return false;
            }
        }
        return true;
    };
    // The whole client area settles once the video thread has drawn at the widened size.
    QImage image;
    auto picture_shown = [&] {
        return near(colour_at(image, left + picture_width / 4, height / 2), {0, 255, 0}) &&
               near(colour_at(image, left + 3 * picture_width / 4, height / 2), {0, 0, 255}) &&
               near(colour_at(image, left / 2, height / 2), {0, 0, 0}) &&
               near(colour_at(image, width - left / 2, height / 2), {0, 0, 0});
    };
    const bool shown = process_events_until([&] {
        image = grab(widget());
        return picture_shown();
    });
    save_screenshot(image, "ViewerWindowPicture");
    EXPECT_TRUE(shown) << "green and blue halves between black bands expected";
    EXPECT_TRUE(failures_.empty());

    // The banner stacks above the picture.
    window_->set_reconnecting(true);
    const QPoint inside_banner = QPoint(width / 2 - 130, 16 + 22);  // left of its text
    const bool banner_shown = process_events_until([&] {
        image = grab(widget());
        return qGray(image.pixel(origin + inside_banner)) > 200;
    });
    save_screenshot(image, "ViewerWindowPictureReconnecting");
    EXPECT_TRUE(banner_shown) << "the banner is hidden under the picture";
}

// The overlay follows Ctrl+Shift+S and the menu item, its mark says whether it shows, the
// presenter gets its text (and draws it over the picture's corner), and the next window starts
// the way the last one was left.
TEST_F(ViewerWindowTest, StatisticsOverlayFollowsItsSwitchAndIsRemembered) {
    const QString item = QStringLiteral("&Statistics\tCtrl+Shift+S");
    auto seen = std::make_shared<OverlayLines>();
    auto watched = [&] {
        ViewerWindow::Media media;
        media.wrap_presenter = [seen](std::unique_ptr<Presenter> inner) {
            return std::unique_ptr<Presenter>(
                std::make_unique<OverlayWatcher>(std::move(inner), seen));
        };
        return media;
    };
    open(320, 240, true, watched());
    make_grabbable();
    EXPECT_FALSE(action_named(widget(), item)->isChecked()) << "off by default";
    send_green_and_blue();
    QWidget* video = widget()->findChild<QWidget*>("viewer_video");
    ASSERT_TRUE(process_events_until([&] { return video->isVisible(); }));
    EXPECT_EQ(seen->get().second, 0) << "nothing drawn while hidden";

    QTest::keyClick(widget(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(action_named(widget(), item)->isChecked());
    ASSERT_TRUE(process_events_until([&] { return !seen->get().first.empty(); }));
    std::vector<std::string> lines = seen->get().first;
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Stream: 320 × 240 at 30 fps");
    EXPECT_EQ(lines[1].rfind("Decoding ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(", drawing with "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("Frames/s: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[9].rfind("Last frame: ", 0), 0u) << lines[9];
    // Twice a second, also without new frames: the last frame ages.
    const int updates = seen->get().second;
    ASSERT_TRUE(process_events_until([&] { return seen->get().second >= updates + 2; }));

    // The panel darkens the green picture at its top-left corner, and only there.
    const QPoint origin = client()->mapTo(widget(), QPoint(0, 0));
    const int picture_width = client()->height() * 320 / 240;
    const int left = (client()->width() - picture_width) / 2;
    QImage image;
    const bool darkened = process_events_until([&] {
        image = grab(widget());
        const QRgb panel = image.pixel(origin + QPoint(left + 10, 10));
        const QRgb below = image.pixel(origin + QPoint(left + 10, client()->height() - 10));
        return qGreen(panel) < 140 && qGreen(below) > 200;
    });
    save_screenshot(image, "ViewerWindowStatistics");
    EXPECT_TRUE(darkened);

    action_named(widget(), item)->trigger();
    EXPECT_FALSE(action_named(widget(), item)->isChecked());
    ASSERT_TRUE(process_events_until([&] { return seen->get().first.empty(); }));

    // Shown when the window goes: the next one starts with it.
    QTest::keyClick(widget(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    window_.reset();
    video_ = Channel<VideoMessage>();
    seen->clear();
    open(320, 240, true, watched());
    EXPECT_TRUE(action_named(widget(), item)->isChecked());
    send_green_and_blue();
    ASSERT_TRUE(process_events_until([&] { return !seen->get().first.empty(); }));
    QTest::keyClick(widget(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);  // off again
}

}  // namespace
}  // namespace lumivane
