// Qt in tests: one QApplication for the whole test program on an X display or, with
// LUMIVANE_TEST_QT_PLATFORM=wayland, on a headless Wayland compositor (the X display stays for what
// the tests draw and share); waiting on its event loop for a condition, and screenshots for a
// person to look at.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <string>

#include "client/watch/linux/test_support/qt_wayland.h"

namespace lumivane::test {

// The process-long QApplication, made on the first call on `display` with the X11 platform (or
// Wayland, see above); later calls return the same one whatever they pass. Null, with the reason
// in `why_not`, when the compositor cannot start. It is never destroyed: Qt's own threads and
// caches live as long as the process, like the X server.
inline QApplication* qt_application(const std::string& display, std::string* why_not) {
    static std::string reason;
    static QApplication* application = [&display]() -> QApplication* {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        if (qt_on_wayland()) {
            if (auto started = start_qt_wayland_desktop(); !started) {
                reason = started.error();
                return nullptr;
            }
        }
        static int argc = 1;
        static char name[] = "lumivane-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    *why_not = reason;
    return application;
}

// Runs the event loop until `done()` holds; false when `limit` passes first.
template <class Done>
bool process_events_until(Done done,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(15'000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Screenshots go to $LUMIVANE_TEST_SCREENSHOTS when it is set.
inline void save_screenshot(const QImage& image, const std::string& name) {
    if (const char* folder = std::getenv("LUMIVANE_TEST_SCREENSHOTS")) {
        image.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
}

// Qt's own render of the widget; on Wayland also the compositor's whole monitor as
// `name`_compositor, once the widget had a moment to reach it.
inline void save_screenshot(QWidget& widget, const std::string& name) {
    if (!std::getenv("LUMIVANE_TEST_SCREENSHOTS")) {
        return;
    }
    save_screenshot(widget.grab().toImage(), name);
    if (qt_on_wayland()) {
        process_events_until([] { return false; }, std::chrono::milliseconds(500));
        std::string why_not;
        const QImage monitor = grab_wayland_monitor(&why_not);
        if (!monitor.isNull()) {
            save_screenshot(monitor, name + "_compositor");
        }
    }
}

}  // namespace lumivane::test
