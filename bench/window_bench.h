// What the benchmarks that open Lumivane's windows share: a private Xvfb with Qt's X11 platform
// on it, and the Host's notices as a channel to wait on.
#pragma once

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/channel.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/host/host_session_driver.h"

namespace lumivane::bench {

// Starts Xvfb with a screen of `size`, points DISPLAY at it and opens the QApplication there.
// Throws when Xvfb does not start.
class QtOnXvfb {
  public:
    QtOnXvfb(PixelSize size, std::string program)
        : xvfb_(start_xvfb(size)), name_(std::move(program)), application_(argc_, argv_) {}

    const std::string& display() const { return xvfb_->display(); }

  private:
    static std::unique_ptr<test::Xvfb> start_xvfb(PixelSize size) {
        auto xvfb = test::Xvfb::start(size);
        if (!xvfb) {
            throw std::runtime_error("Xvfb: " + xvfb.error());
        }
        setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return std::move(*xvfb);
    }

    std::unique_ptr<test::Xvfb> xvfb_;
    std::string name_;
    int argc_ = 1;
    char* argv_[2] = {name_.data(), nullptr};
    QApplication application_;
};

class Notices final : public HostNotices {
  public:
    void post(HostNotice notice) override { sender_.send(std::move(notice)); }
    Channel<HostNotice> channel;

  private:
    Sender<HostNotice> sender_ = channel.sender();
};

}  // namespace lumivane::bench
