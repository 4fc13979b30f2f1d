// The fixture of the X11 integration tests: the shared Xvfb, a TestDesktop of the test's own,
// and the pointer parked in the screen's bottom-right corner, away from the test windows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/capture/linux/test_support/xvfb.h"

namespace lumivane::test {

class X11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        xvfb_ = shared_xvfb(&why_not);
        if (!xvfb_) {
            GTEST_SKIP() << "Xvfb cannot start, so the X11 tests are skipped: " << why_not;
        }
        Result<std::unique_ptr<TestDesktop>> desktop = TestDesktop::connect(xvfb_->display());
        ASSERT_TRUE(desktop) << desktop.error();
        desktop_ = std::move(*desktop);
        desktop_->warp_pointer(1279, 719);
    }

    const std::string& display() const { return xvfb_->display(); }
    // What puts a program on this desktop.
    std::vector<std::string> desktop_environment() const { return {"DISPLAY=" + display()}; }
    TestDesktop& desktop() { return *desktop_; }

  private:
    Xvfb* xvfb_ = nullptr;
    std::unique_ptr<TestDesktop> desktop_;
};

}  // namespace lumivane::test
