// A Wayland client for the capture tests: a full-screen window showing step N of the test pattern
// (the one the X11 tests draw). Each line "step N" on standard input redraws it; the end of input
// closes it.
#include <unistd.h>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <cstdio>
#include <string>

#include "client/capture/linux/test_support/xvfb.h"

namespace {

class PatternWindow final : public QRasterWindow {
  public:
    void set_step(uint32_t step) {
        step_ = step;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QImage image(size(), QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                uint8_t bgr[3];
                lumivane::test::TestDesktop::pattern_pixel(x, y, step_, bgr);
                row[x] = 0xFF000000u | (uint32_t{bgr[2]} << 16) | (uint32_t{bgr[1]} << 8) | bgr[0];
            }
        }
        QPainter(this).drawImage(0, 0, image);
    }

  private:
    uint32_t step_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    PatternWindow window;
    window.setTitle("Pattern");
    if (argc > 1) {
        window.set_step(static_cast<uint32_t>(std::stoul(argv[1])));
    }
    window.showFullScreen();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QGuiApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("step ", 0) == 0) {
                window.set_step(static_cast<uint32_t>(std::stoul(line.substr(5))));
            }
        }
    });
    return QGuiApplication::exec();
}
