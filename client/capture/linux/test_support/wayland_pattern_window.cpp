// A Wayland client for the capture tests: a full-screen window showing step N of the test pattern
// (the one the X11 tests draw). With "tiled" after N it asks for no full screen: a tiling
// compositor (sway) gives its only window the whole output anyway, while a window that asks for
// full screen before it first appears there is sometimes left out of the picture. Standard input
// steers it, a line at a time: "step N" redraws it, "animate F" shows steps 0 to 7 in turn F times
// a second (for benchmarks); the end of input closes it.
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <map>
#include <string>

#include "client/capture/linux/test_support/xvfb.h"

namespace {

constexpr uint32_t kAnimationSteps = 8;

class PatternWindow final : public QRasterWindow {
  public:
    void set_step(uint32_t step) {
        step_ = step;
        update();
    }
    uint32_t step() const { return step_; }

  protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, picture(step_)); }

  private:
    // Drawn once per step and size, so that an animation costs this program little.
    const QImage& picture(uint32_t step) {
        if (pictures_size_ != size()) {
            pictures_.clear();
            pictures_size_ = size();
        }
        auto [it, added] = pictures_.try_emplace(step);
        if (added) {
            QImage image(size(), QImage::Format_RGB32);
            for (int y = 0; y < image.height(); ++y) {
                auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x) {
                    uint8_t bgr[3];
                    lumivane::test::TestDesktop::pattern_pixel(x, y, step, bgr);
                    row[x] =
                        0xFF000000u | (uint32_t{bgr[2]} << 16) | (uint32_t{bgr[1]} << 8) | bgr[0];
                }
            }
            it->second = std::move(image);
        }
        return it->second;
    }

    uint32_t step_ = 0;
    QSize pictures_size_;
    std::map<uint32_t, QImage> pictures_;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    PatternWindow window;
    window.setTitle("Pattern");
    if (argc > 1) {
        window.set_step(static_cast<uint32_t>(std::stoul(argv[1])));
    }
    if (argc > 2 && std::string(argv[2]) == "tiled") {
        window.show();
    } else {
        window.showFullScreen();
    }
    QTimer animation;
    QObject::connect(&animation, &QTimer::timeout,
                     [&] { window.set_step((window.step() + 1) % kAnimationSteps); });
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
            if (line.starts_with("step ")) {
                window.set_step(static_cast<uint32_t>(std::stoul(line.substr(5))));
            } else if (line.starts_with("animate ")) {
                animation.setTimerType(Qt::PreciseTimer);
                animation.start(1000 / std::max(1, std::stoi(line.substr(8))));
            }
        }
    });
    return QGuiApplication::exec();
}
