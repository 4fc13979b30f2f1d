// The server link against a real relay on loopback, and against scripted servers for the answers a
// good relay never gives.
#include "connection/link/link.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "connection/quic/certificate.h"
#include "connection/quic/server.h"
#include "server/greeting.h"
#include "tests/support/run.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* VERSION = "2026.10.26-5";

using test::Runtime;

Result<Link, LinkError> connect_blocking(Runtime& runtime, const ServerSetting& setting) {
    auto op = connect(setting, LinkOptions{VERSION, {}});
    return test::run_blocking(runtime.io, std::move(op));
}

std::string outcome(const Result<Link, LinkError>& result) {
    return result ? "Welcome" : result.error().text();
}

TEST(Link, GreetsTheRelay) {
    test::TestRelay relay;
    Runtime runtime;
    auto link = connect_blocking(runtime, relay.setting());
    ASSERT_EQ(outcome(link), "Welcome");
}

TEST(Link, PleaseUpdateNamesVersionAndDownloadAddress) {
    relay::RelayConfig config;
    config.minimum_version = "2027.1.2-0";
    test::TestRelay relay(config);
    Runtime runtime;
    auto by_ip = connect_blocking(runtime, relay.setting());
    EXPECT_EQ(outcome(by_ip),
              "Please update to v2027.1.2-0 or later: download it from http://127.0.0.1/.");

    ServerSetting by_name = relay.setting();
    by_name.address = "localhost:" + std::to_string(relay.endpoint().port());
    EXPECT_EQ(outcome(connect_blocking(runtime, by_name)),
              "Please update to v2027.1.2-0 or later: download it from https://localhost/.");
}

TEST(Link, AnotherCertificateIsUntrustedAtOnce) {
    test::TestRelay relay;
    Runtime runtime;
    ServerSetting setting = relay.setting();
    setting.fingerprint[0] ^= 1;
    const auto start = Clock::now();
    EXPECT_EQ(outcome(connect_blocking(runtime, setting)),
              "The server is not the one this app trusts.");
    EXPECT_LT(Clock::now() - start, 2s);
}

// Only the TCP greeting answers: UDP is blocked. Nothing answers: unreachable. Both after the
// connect timeout, which the test shortens.
TEST(Link, TellsBlockedUdpFromUnreachable) {
    asio::io_context tcp_io;
    asio::ip::tcp::acceptor greeting(tcp_io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(tcp_io, relay::serve_greeting(greeting), asio::detached);
    std::thread tcp_thread([&] { tcp_io.run(); });

    auto fingerprint = quic::certificate_fingerprint(quic::generate_certificate()->certificate_pem);
    Runtime runtime;
    ServerSetting setting;
    setting.fingerprint = *fingerprint;
    setting.connect_timeout = 1s;
    setting.address = "127.0.0.1:" + std::to_string(greeting.local_endpoint().port());
    EXPECT_EQ(
        outcome(connect_blocking(runtime, setting)),
        "UDP is blocked on this network, so the server can't be reached. Try another network.");

    asio::post(tcp_io, [&] { greeting.close(); });
    tcp_thread.join();
    // The port is closed now on both protocols.
    EXPECT_EQ(outcome(connect_blocking(runtime, setting)), "The server can't be reached.");

    setting.address = "name.invalid:443";
    EXPECT_EQ(outcome(connect_blocking(runtime, setting)), "The server can't be reached.");
}

// A server on our transport that answers Hello with whatever the test scripts.
struct ScriptedServer {
    asio::io_context io;
    std::optional<quic::Server> server;
    Fingerprint fingerprint{};
    std::thread thread;

    explicit ScriptedServer(Bytes answer, bool close_after = false) {
        auto identity = quic::generate_certificate();
        fingerprint = *quic::certificate_fingerprint(identity->certificate_pem);
        server.emplace(std::move(*quic::Server::listen(
            io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *identity)));
        asio::co_spawn(io, serve(std::move(answer), close_after), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~ScriptedServer() {
        asio::post(io, [this] { server->close(); });
        std::this_thread::sleep_for(20ms);
        io.stop();
        thread.join();
    }
    asio::awaitable<void> serve(Bytes answer, bool close_after) {
        auto connection = co_await server->accept();
        if (!connection)
            co_return;
        auto control = co_await connection->accept_bidi();
        if (!control)
            co_return;
        auto hello = co_await control->recv.read_chunk();
        (void)hello;
        co_await control->send.write(answer, close_after);
        asio::steady_timer hold(io, 2s);
        std::error_code ec;
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ServerSetting setting() const {
        ServerSetting setting;
        setting.fingerprint = fingerprint;
        setting.address = "127.0.0.1:" + std::to_string(server->local_endpoint().port());
        return setting;
    }
};

TEST(Link, UnexpectedAndMalformedAnswers) {
    Runtime runtime;
    const struct {
        Bytes answer;
        bool close_after;
        std::string text;
    } cases[] = {
        {encode(ServerMessage{server_message::ViewerCount{3}}), false,
         "Talking to the server failed: unexpected answer from the server: ViewerCount { count: 3 "
         "}."},
        {Bytes{0, 0, 0, 2, 1, 0}, false,
         "Talking to the server failed: malformed message: trailing bytes."},
        {Bytes{0, 1, 0, 1}, false,
         "Talking to the server failed: malformed message: message too long."},
        {Bytes{0, 0, 0}, true,
         "Talking to the server failed: the server closed the control stream."},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.answer, c.close_after);
        EXPECT_EQ(outcome(connect_blocking(runtime, server.setting())), c.text);
    }
}

TEST(Link, DownloadAddress) {
    EXPECT_EQ(download_address("203.0.113.7:9000"), "http://203.0.113.7/");
    EXPECT_EQ(download_address("[2001:db8::1]:443"), "http://[2001:db8::1]/");
    EXPECT_EQ(download_address("relay.example.org:443"), "https://relay.example.org/");
    EXPECT_EQ(download_address("relay.example.org."), "https://relay.example.org./");
}

}  // namespace
}  // namespace lumivane
