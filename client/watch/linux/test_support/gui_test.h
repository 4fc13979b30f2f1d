// The fixture of the tests that draw into real windows: a QGuiApplication on the shared Xvfb
// (through Qt's xcb platform), or with LUMIVANE_TEST_QT_PLATFORM=wayland on a headless mutter
// (through Qt's Wayland platform), made once on the test's main thread, which stays the
// user-interface thread. Tests skip, saying why, when the display server cannot start.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRasterWindow>
#include <QScreen>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/capture/linux/test_support/xvfb.h"
#include "client/watch/linux/test_support/qt_wayland.h"

namespace lumivane::test {

// Null, with the reason in `why_not`, when no display can be had.
inline QGuiApplication* test_gui_application(std::string* why_not) {
    static std::string reason;
    static QGuiApplication* application = []() -> QGuiApplication* {
        if (qt_on_wayland()) {
            if (auto started = start_qt_wayland_desktop(); !started) {
                reason = started.error();
                return nullptr;
            }
        } else {
            Xvfb* xvfb = shared_xvfb(&reason);
            if (!xvfb) {
                return nullptr;
            }
            // Qt reads both when the application is made.
            setenv("DISPLAY", xvfb->display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        static int argc = 1;
        static char name[] = "lumivane-test";
        static char* argv[] = {name, nullptr};
        // Never destroyed: it lives until the process exits, like the server it talks to.
        return new QGuiApplication(argc, argv);
    }();
    *why_not = reason;
    return application;
}

class GuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        if (!test_gui_application(&why_not)) {
            GTEST_SKIP() << "the display server cannot start, so the window tests are skipped: "
                         << why_not;
        }
    }

    // Handles the window's events until `done()` or five seconds have passed.
    template <class Done>
    static bool process_events_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // On Wayland the surface goes into a full-screen grey stage at its top-left corner, as the
    // Viewer's surface sits in its window: the compositor's picture of the monitor then shows it
    // at a known place, which a Wayland client cannot choose for a window of its own.
    void show_surface(QWindow& surface, int width, int height) {
        if (qt_on_wayland()) {
            stage_ = std::make_unique<Stage>();
            stage_->showFullScreen();
            ASSERT_TRUE(process_events_until([&] { return stage_->isExposed(); }))
                << "the stage was never exposed";
            // Mutter fades a new window in: what it shows is checked once the stage's own grey
            // is on the monitor.
            ASSERT_TRUE(process_events_until([] {
                std::string why_not;
                const QImage monitor = grab_wayland_monitor(&why_not);
                return !monitor.isNull() &&
                       monitor.pixel(monitor.width() - 1, monitor.height() - 1) ==
                           QColor(Qt::gray).rgb();
            })) << "the stage never showed";
            surface.setParent(stage_.get());
        }
        surface.setGeometry(0, 0, width, height);
        surface.show();
        ASSERT_TRUE(process_events_until([&] { return surface.isExposed(); }))
            << "the window was never exposed";
    }

    static void resize_surface(QWindow& surface, int width, int height) {
        surface.resize(width, height);
        ASSERT_TRUE(process_events_until(
            [&] { return surface.width() == width && surface.height() == height; }));
        QCoreApplication::processEvents();
        // A round trip on Qt's own connection: the X server has resized the window before a
        // presenter on another connection draws into it (else the resize, coming later, clears
        // what was drawn beyond the old size).
        if (!qt_on_wayland()) {
            grab_surface(surface);
        }
    }

    // What the display server shows in the window.
    static QImage grab_surface(QWindow& surface) {
        if (qt_on_wayland()) {
            std::string why_not;
            const QImage monitor = grab_wayland_monitor(&why_not);
            EXPECT_FALSE(monitor.isNull()) << why_not;
            return monitor.copy(0, 0, surface.width(), surface.height());
        }
        return QGuiApplication::primaryScreen()
            ->grabWindow(surface.winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // For a person to look at: saved when LUMIVANE_TEST_SCREENSHOTS names a folder.
    static void save_screenshot(const QImage& image, const std::string& name) {
        if (const char* folder = std::getenv("LUMIVANE_TEST_SCREENSHOTS")) {
            image.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
        }
    }

  private:
    class Stage final : public QRasterWindow {
        void paintEvent(QPaintEvent*) override {
            QPainter(this).fillRect(QRect(QPoint(), size()), Qt::gray);
        }
    };
    std::unique_ptr<Stage> stage_;
};

}  // namespace lumivane::test
