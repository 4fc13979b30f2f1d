// What the benchmarks that open Lumivane's windows share: a private Xvfb with Qt's X11 platform
// on it, and the Host's notices as a channel to wait on.
#pragma once

#include <QApplication>
#include <chrono>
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

    // The Join Code once the Host is live; throws when it fails or takes over 10 s.
    JoinCode wait_until_live() {
        for (;;) {
            auto notice =
                channel.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
            if (!notice) {
                throw std::runtime_error("the Host did not go live");
            }
            if (auto* live = std::get_if<host_notice::Live>(&*notice)) {
                return live->code;
            }
            if (auto* failed = std::get_if<host_notice::Failed>(&*notice)) {
                throw std::runtime_error("the Host failed: " + failed->text.value_or(""));
            }
        }
    }

  private:
    Sender<HostNotice> sender_ = channel.sender();
};

}  // namespace lumivane::bench
