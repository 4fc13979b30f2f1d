// Qt in tests: one QApplication for the whole test program on an X display, waiting on its event
// loop for a condition, and screenshots for a person to look at.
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

namespace lumivane::test {

// The process-long QApplication, made on the first call on `display` with the X11 platform;
// later calls return the same one whatever they pass. It is never destroyed: Qt's own threads
// and caches live as long as the process, like the X server.
inline QApplication& qt_application(const std::string& display) {
    static QApplication* application = [&display] {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "lumivane-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *application;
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

inline void save_screenshot(QWidget& widget, const std::string& name) {
    save_screenshot(widget.grab().toImage(), name);
}

}  // namespace lumivane::test
