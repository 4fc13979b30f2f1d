// The fixture of the tests that draw into real windows: a QGuiApplication on the shared Xvfb
// (through Qt's xcb platform), made once on the test's main thread, which stays the user-interface
// thread. Tests skip, saying why, when the X server cannot start.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <string>

#include "client/capture/linux/test_support/xvfb.h"

namespace lumivane::test {

// Null, with the reason in `why_not`, when no display can be had.
inline QGuiApplication* test_gui_application(std::string* why_not) {
    static std::string reason;
    static QGuiApplication* application = []() -> QGuiApplication* {
        Xvfb* xvfb = shared_xvfb(&reason);
        if (!xvfb) {
            return nullptr;
        }
        // Qt reads both when the application is made.
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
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
            GTEST_SKIP() << "Xvfb cannot start, so the window tests are skipped: " << why_not;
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

    static void show_surface(QWindow& surface, int width, int height) {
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
        grab_surface(surface);
    }

    // What the X server shows in the window.
    static QImage grab_surface(QWindow& surface) {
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
};

}  // namespace lumivane::test
