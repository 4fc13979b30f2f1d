// Sessions over the network laboratory's links instead of loopback: the relay, the Host and the
// Viewer each on a machine of their own, with the companion tool run as a person runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "connection/quic/test_support/udp_proxy.h"
#include "tests/support/cli_test.h"
#include "tests/support/http_request.h"
#include "tests/support/network_lab.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/watch_line.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using Clock = std::chrono::steady_clock;
using quic::test_support::Impairment;
using quic::test_support::UdpProxy;

class NetworkSessionTest : public test::CliTest {
  protected:
    void SetUp() override {
        if (auto why = test::network_lab_unavailable()) {
            GTEST_SKIP() << *why;
        }
        test::CliTest::SetUp();
    }

    Result<test::RelayProcess> start_relay() override {
        auto lab = test::NetworkLab::create();
        if (!lab) {
            return fail(lab.error());
        }
        lab_ = std::move(*lab);
        for (const char* machine : {"host", "viewer"}) {
            if (auto added = lab_->add_machine(machine); !added) {
                return fail(added.error());
            }
        }
        auto address = lab_->add_machine("relay");
        if (!address) {
            return fail(address.error());
        }
        return test::start_relay_node(LUMIVANE_RELAY_PATH, work_, *address + ":0",
                                      {"--admin", "127.0.0.1:0"}, lab_->command_in("relay", {}));
    }

    // The relay's metrics page, read on its machine.
    test::PrometheusPage relay_metrics() {
        test::PrometheusPage page;
        EXPECT_TRUE(lab_->enter("relay", [&] {
            auto answer = test::http_get("127.0.0.1", relay_.admin_port, "/metrics");
            ASSERT_TRUE(answer) << answer.error();
            auto parsed = test::parse_prometheus_text(answer->body);
            ASSERT_TRUE(parsed) << parsed.error();
            page = std::move(*parsed);
        }));
        return page;
    }

    // Where the relay listens, for a proxy on the way to it.
    asio::ip::udp::endpoint relay_endpoint() const {
        return {asio::ip::make_address(lab_->address("relay")), relay_.port};
    }

    // The companion tool on a machine of the laboratory.
    std::unique_ptr<ChildProcess> cli_on(const std::string& machine,
                                         std::vector<std::string> args) {
        return run_cli(lab_->command_in(machine, {LUMIVANE_CLI_PATH}), std::move(args));
    }

    // A Host sharing a window whose pattern changes every `period`, so that every second of the
    // Session carries new pictures; `code` is its Join Code.
    std::unique_ptr<ChildProcess> host_sharing_moving_window(
        std::string& code, uint16_t width = 320, uint16_t height = 200,
        std::vector<std::string> options = {},
        std::chrono::milliseconds period = std::chrono::milliseconds(100)) {
        window_ = desktop().open_window(test::window_at(40, 30, width, height));
        desktop().draw_pattern(window_, 0);
        const std::string index = source_index("Pattern");
        if (index.empty()) {
            return nullptr;
        }
        std::vector<std::string> args{"host", "--source", index, "--software-encoder"};
        args.insert(args.end(), options.begin(), options.end());
        auto host = cli_on("host", std::move(args));
        code = host->read_line(15s).value_or("");
        painter_ = std::thread([this, period] {
            for (uint32_t step = 1; !stop_painting_; ++step) {
                desktop().draw_pattern(window_, step % 16);
                std::this_thread::sleep_for(period);
            }
        });
        return host;
    }

    void TearDown() override {
        stop_painting_ = true;
        if (painter_.joinable()) {
            painter_.join();
        }
        relay_.process.reset();
        lab_.reset();
        test::CliTest::TearDown();
    }

    std::unique_ptr<test::NetworkLab> lab_;
    uint32_t window_ = 0;
    std::thread painter_;
    std::atomic<bool> stop_painting_{false};
};

// The once-a-second lines until one shows decoded pictures; the time it came, none when
// `timeout` passes, the Viewer prints anything else, or its output ends.
std::optional<Clock::time_point> next_decoded_second(ChildProcess& watch,
                                                     std::chrono::seconds timeout) {
    bool other = false;
    const auto line = watch.read_until(
        [&](const std::string& l) {
            const auto second = test::parse_watch_second(l);
            other = !second && l != "HostReconnecting" && l != "HostReconnected";
            return other || (second && second->decoded > 0);
        },
        timeout);
    if (!line || other) {
        return std::nullopt;
    }
    return Clock::now();
}

// The Host's Wi-Fi drops for two seconds: nobody leaves, and the picture moves again soon after
// the link returns.
TEST_F(NetworkSessionTest, AfterTheHostsLinkIsCutForTwoSecondsTheViewerKeepsWatching) {
    std::string code;
    auto host = host_sharing_moving_window(code);
    ASSERT_TRUE(host);
    ASSERT_FALSE(code.empty()) << host->transcript();
    auto watch = cli_on("viewer", {"watch", code, "--mute"});
    ASSERT_TRUE(watch->read_line(15s).value_or("").starts_with("Joined: ")) << watch->transcript();
    ASSERT_TRUE(next_decoded_second(*watch, 10s)) << watch->transcript();

    ASSERT_TRUE(lab_->set_link_up("host", false));
    // The lines of the cut are read while it lasts, so that every line read after it was
    // printed after the link returned.
    watch->read_until([](const std::string&) { return false; }, 2s);
    ASSERT_TRUE(lab_->set_link_up("host", true));
    const auto back = Clock::now();
    const auto moving = next_decoded_second(*watch, 20s);
    ASSERT_TRUE(moving) << watch->transcript();
    std::printf("pictures decoded again %.2f s after the Host's link returned\n",
                std::chrono::duration<double>(*moving - back).count());
    EXPECT_FALSE(watch->wait(0s)) << "the Viewer left\n" << watch->transcript();
    EXPECT_FALSE(host->wait(0s)) << "the Host ended\n" << host->transcript();
}

// 1 % of the Host's packets are lost, each way, on a path of 50 ms round trip: retransmission
// repairs every frame in time, so the relay gives up on none, no Viewer waits for a keyframe, and
// the Viewer decodes every frame that reaches it.
TEST_F(NetworkSessionTest, AtOnePercentLossTheViewerDecodesEverySecond) {
    std::unique_ptr<UdpProxy> proxy;
    ASSERT_TRUE(lab_->enter("host", [&] {
        proxy = std::make_unique<UdpProxy>(relay_endpoint(), asio::ip::address_v4::any());
    }));
    const Impairment lossy{.delay = 25ms, .loss = 0.01};
    proxy->impair(UdpProxy::Direction::ToServer, lossy, 11);
    proxy->impair(UdpProxy::Direction::ToClient, lossy, 12);
    std::string code;
    // Thirty small pictures a second, a packet each: a lost packet lets the next frame's stream
    // arrive before the lost one's.
    auto host = host_sharing_moving_window(
        code, 96, 64, {"--server", "127.0.0.1:" + std::to_string(proxy->endpoint().port())}, 33ms);
    ASSERT_TRUE(host);
    ASSERT_FALSE(code.empty()) << host->transcript();
    auto watch = cli_on("viewer", {"watch", code, "--mute"});
    ASSERT_TRUE(watch->read_line(15s).value_or("").starts_with("Joined: ")) << watch->transcript();
    ASSERT_TRUE(next_decoded_second(*watch, 10s)) << watch->transcript();

    int frames = 0;
    int decoded = 0;
    for (int second = 0; second < 8; ++second) {
        const auto line = watch->read_line(5s);
        ASSERT_TRUE(line) << watch->transcript();
        const auto counts = test::parse_watch_second(*line);
        ASSERT_TRUE(counts) << *line;
        EXPECT_GT(counts->decoded, 0) << watch->transcript();
        frames += counts->frames;
        decoded += counts->decoded;
    }
    std::printf("%d of %d frames decoded in 8 s at 1 %% loss; the proxy lost %llu packets\n",
                decoded, frames, static_cast<unsigned long long>(proxy->dropped()));
    // A frame or two counted in one second may be decoded in the next.
    EXPECT_NEAR(decoded, frames, 2);
    EXPECT_GT(proxy->dropped(), 0u);
    const test::PrometheusPage metrics = relay_metrics();
    EXPECT_EQ(metrics["lumivane_relay_items_lost_total"], 0);
    EXPECT_EQ(metrics["lumivane_relay_items_dropped_total"], 0);
}

// The Host's upload carries 1 Mbit/s, a third of what the software encoder starts with: the
// bitrate falls below the link's rate and the Viewer goes on receiving pictures.
TEST_F(NetworkSessionTest, ANarrowUplinkBringsTheBitrateBelowItsRateAndTheViewerKeepsWatching) {
    ASSERT_TRUE(lab_->limit_uplink("host", 1'000'000));
    std::string code;
    auto host = host_sharing_moving_window(code, 960, 540);
    ASSERT_TRUE(host);
    ASSERT_FALSE(code.empty()) << host->transcript();
    auto watch = cli_on("viewer", {"watch", code, "--mute"});
    ASSERT_TRUE(watch->read_line(15s).value_or("").starts_with("Joined: ")) << watch->transcript();

    static const std::regex lowered(R"(^Bitrate: (\d+\.\d) of 3\.0 Mbps, for your upload$)");
    std::smatch m;
    const auto below_link = host->read_until(
        [&](const std::string& l) {
            return std::regex_match(l, m, lowered) && std::stod(m[1]) < 1.0;
        },
        30s);
    ASSERT_TRUE(below_link) << host->transcript();
    std::printf("%s\n", below_link->c_str());
    // Lines read now were printed after the bitrate fell.
    for (int second = 0; second < 3; ++second) {
        ASSERT_TRUE(next_decoded_second(*watch, 10s)) << watch->transcript();
    }
}

}  // namespace
}  // namespace lumivane
