// A Host of our own, in process, sharing an X11 window with the software encoder through a relay
// of its own on loopback: what the benchmarks that time a Viewer's join watch.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/stop_signal.h"
#include "bench/window_bench.h"
#include "client/capture/linux/x11_capture.h"
#include "client/encode/encoder.h"
#include "client/host/host_session_driver.h"
#include "client/recorder/sound_starter.h"
#include "client/stats/statistics.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace lumivane::bench {

inline constexpr const char* BENCH_APP_VERSION = "2026.10.26-5";

// A live Host sharing `window`, with the relay it is on.
class LiveHost {
  public:
    LiveHost(const std::string& display, uint32_t window, relay::RelayConfig config = {})
        : relay_(std::move(config)) {
        auto [stop, stop_receiver] = make_stop_signal(runtime_.io.get_executor());
        stop_ = std::move(stop);
        HostStartRequest request;
        request.server = relay_.setting();
        request.source = {SourceKind::Window, window};
        request.picture = SOFTWARE_PICTURE;
        request.session.link.app_version = BENCH_APP_VERSION;
        request.capturer = std::make_shared<X11ScreenCapturer>(display);
        request.start_encoder = start_encoder;
        request.sound_starter = no_sound();
        request.statistics_folder = statistics_folder_from_environment();  // LUMIVANE_STATS
        auto inbox = std::make_shared<HostInbox>(runtime_.io.get_executor());
        asio::co_spawn(asio::make_strand(runtime_.io),
                       run_host_session(std::move(request), notices_, stop_receiver, inbox),
                       [this](std::exception_ptr) { done_.set_value(); });
        code_ = notices_->wait_until_live();
    }
    ~LiveHost() {
        stop_.send();
        done_.get_future().wait_for(std::chrono::seconds(5));
    }

    test::Runtime& runtime() { return runtime_; }
    const test::TestRelay& relay() const { return relay_; }
    const JoinCode& code() const { return *code_; }

  private:
    test::TestRelay relay_;
    test::Runtime runtime_;
    std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
    StopSender stop_;
    std::promise<void> done_;
    std::optional<JoinCode> code_;
};

}  // namespace lumivane::bench
