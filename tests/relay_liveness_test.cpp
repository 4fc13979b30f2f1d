// The relay notices a Host that vanished long before the transport's idle timeout, and its Viewers
// hear so: here the Host's packets stop reaching the relay, with every connection on the app's
// own settings.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "connection/link/link.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "tests/support/run.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quic::test_support::UdpProxy;

const LinkOptions OPTIONS{"2026.10.26-5", {}};
const StreamDescription STREAM{{VideoCodec::H264, 1280, 720, 30}, std::nullopt};

Link connected(test::Runtime& runtime, const ServerSetting& setting) {
    auto link = test::run_blocking(runtime.io, connect(setting, OPTIONS));
    EXPECT_TRUE(link) << link.error().text();
    return std::move(*link);
}

ServerMessage ask(test::Runtime& runtime, Link& link, const ClientMessage& message) {
    auto answer = test::run_blocking(runtime.io, request(link, message));
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : ServerMessage{};
}

TEST(RelayLiveness, ViewersHearOfASilentHostWithinSeconds) {
    test::TestRelay relay;
    UdpProxy proxy(relay.endpoint());
    test::Runtime runtime;
    Link host = connected(runtime, relay.setting_at(proxy.endpoint()));
    const auto started = ask(runtime, host, client_message::StartSession{STREAM});
    ASSERT_TRUE(std::holds_alternative<server_message::SessionStarted>(started));
    const JoinCode code = std::get<server_message::SessionStarted>(started).code;
    Link viewer = connected(runtime, relay.setting());
    ASSERT_TRUE(std::holds_alternative<server_message::Joined>(
        ask(runtime, viewer, client_message::Join{code})));

    // Quiet but alive for longer than the limit: the relay's pings keep it.
    std::this_thread::sleep_for(4500ms);
    EXPECT_FALSE(host.connection.close_reason());

    proxy.set_mode(UdpProxy::Mode::DropAll);
    const auto cut = Clock::now();
    for (;;) {
        auto message = test::run_blocking(runtime.io, receive(viewer));
        ASSERT_TRUE(message) << message.error().text();
        if (std::holds_alternative<server_message::HostReconnecting>(*message)) {
            break;
        }
    }
    const auto waited = Clock::now() - cut;
    EXPECT_GE(waited, 2500ms);
    EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace lumivane
