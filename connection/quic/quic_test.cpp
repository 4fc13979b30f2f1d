// The transport end to end over real UDP on loopback: a server and clients on one io_context run
// by two threads, as in the app.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <numeric>
#include <thread>

#include "connection/pinning/pinning.h"
#include "connection/quic/certificate.h"
#include "connection/quic/connection.h"
#include "connection/quic/server.h"
#include "connection/quic/test_support/udp_proxy.h"

namespace lumivane::quic {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using test_support::UdpProxy;
using Clock = std::chrono::steady_clock;

// Fails the test and leaves the coroutine.
#define CO_REQUIRE(condition)                         \
    do {                                              \
        if (!(condition)) {                           \
            ADD_FAILURE() << "required: " #condition; \
            co_return;                                \
        }                                             \
    } while (false)

#define CO_REQUIRE_OK(result)                                              \
    do {                                                                   \
        if (!(result)) {                                                   \
            ADD_FAILURE() << #result " failed: " << (result).error().text; \
            co_return;                                                     \
        }                                                                  \
    } while (false)

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_awaitable);
}

class QuicTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto made = generate_certificate();
        ASSERT_TRUE(made) << made.error();
        identity_ = new CertificateAndKey(std::move(*made));
        fingerprint_ = *certificate_fingerprint(identity_->certificate_pem);
    }
    static void TearDownTestSuite() {
        delete identity_;
        identity_ = nullptr;
    }

    QuicTest() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }

    ~QuicTest() override {
        server_.reset();
        work_.reset();
        // Connections close gracefully on their own; give them a moment, then stop regardless.
        std::this_thread::sleep_for(50ms);
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Runs a test coroutine on a strand and waits for it, at most `limit`.
    void run(std::function<awaitable<void>()> body, std::chrono::seconds limit = 20s) {
        auto done = asio::co_spawn(asio::make_strand(io_), body(), asio::use_future);
        if (done.wait_for(limit) != std::future_status::ready) {
            FAIL() << "the test did not finish within " << limit.count() << " s";
        }
        done.get();
    }

    Server& listen(const TransportConfig& config = {},
                   asio::ip::address address = asio::ip::address_v4::loopback()) {
        auto server = Server::listen(io_.get_executor(), {address, 0}, *identity_, config);
        EXPECT_TRUE(server) << server.error().text;
        server_.emplace(std::move(*server));
        return *server_;
    }

    std::shared_ptr<PinnedCertificate> pin() {
        return std::make_shared<PinnedCertificate>(fingerprint_);
    }

    Connection connect(const asio::ip::udp::endpoint& to, std::shared_ptr<PinnedCertificate> pin,
                       const TransportConfig& config = {}) {
        auto connection = Connection::connect(io_.get_executor(), to, std::move(pin), config);
        EXPECT_TRUE(connection) << connection.error().text;
        return connection ? std::move(*connection) : Connection();
    }

    // A connected pair: the client's end and the server's accepted end.
    awaitable<std::pair<Connection, Connection>> pair(
        const TransportConfig& config = {}, std::optional<asio::ip::udp::endpoint> via = {}) {
        Connection client = connect(via.value_or(server_->local_endpoint()), pin(), config);
        auto handshake = co_await client.handshake();
        EXPECT_TRUE(handshake) << handshake.error().text;
        auto accepted = co_await server_->accept();
        EXPECT_TRUE(accepted) << accepted.error().text;
        co_return std::pair(std::move(client), accepted ? std::move(*accepted) : Connection());
    }

    static inline CertificateAndKey* identity_ = nullptr;
    static inline Fingerprint fingerprint_{};

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::optional<Server> server_;
};

// ---------------------------------------------------------------------------------------------
// Handshake

TEST_F(QuicTest, HandshakeWithThePinnedCertificate) {
    for (const asio::ip::address& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                                             asio::ip::address(asio::ip::address_v6::loopback())}) {
        SCOPED_TRACE(address.to_string());
        auto listening = Server::listen(io_.get_executor(), {address, 0}, *identity_);
        if (!listening && address.is_v6()) {
            std::cout << "[ SKIPPED  ] no IPv6 loopback: " << listening.error().text << "\n";
            continue;
        }
        ASSERT_TRUE(listening) << listening.error().text;
        server_.emplace(std::move(*listening));
        run([&]() -> awaitable<void> {
            const auto start = Clock::now();
            auto pinned = pin();
            Connection client = connect(server_->local_endpoint(), pinned);
            auto handshake = co_await client.handshake();
            CO_REQUIRE_OK(handshake);
            const auto elapsed = Clock::now() - start;
            std::cout << "handshake on " << address.to_string() << ": "
                      << std::chrono::duration<double, std::milli>(elapsed).count() << " ms\n";
            EXPECT_FALSE(pinned->mismatched());
            EXPECT_GT(client.max_datagram_size(), 1000u);
            EXPECT_EQ(client.remote_endpoint(), server_->local_endpoint());
            auto accepted = co_await server_->accept();
            CO_REQUIRE_OK(accepted);
            EXPECT_FALSE(accepted->close_reason());
        });
    }
}

TEST_F(QuicTest, WrongPinFailsAtOnceAndSaysSo) {
    listen();
    run([&]() -> awaitable<void> {
        Fingerprint other = fingerprint_;
        other[31] ^= 1;
        auto wrong = std::make_shared<PinnedCertificate>(other);
        const auto start = Clock::now();
        Connection client = connect(server_->local_endpoint(), wrong);
        auto handshake = co_await client.handshake();
        CO_REQUIRE(!handshake);
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_EQ(handshake.error().kind, ErrorKind::HandshakeFailed);
        EXPECT_NE(handshake.error().text.find("not the pinned one"), std::string::npos)
            << handshake.error().text;
        EXPECT_TRUE(wrong->mismatched());
        // Every later operation fails the same way.
        auto stream = co_await client.open_uni();
        CO_REQUIRE(!stream);
        EXPECT_EQ(stream.error().kind, ErrorKind::HandshakeFailed);
        EXPECT_EQ((co_await client.closed()).kind, ErrorKind::HandshakeFailed);
    });
}

TEST_F(QuicTest, ClientAndServerMustAgreeOnTheApplicationProtocol) {
    listen();
    run([&]() -> awaitable<void> {
        TransportConfig other;
        other.alpn = "something-else";
        auto pinned = pin();
        Connection client = connect(server_->local_endpoint(), pinned, other);
        auto handshake = co_await client.handshake();
        CO_REQUIRE(!handshake);
        EXPECT_EQ(handshake.error().kind, ErrorKind::HandshakeFailed) << handshake.error().text;
        EXPECT_FALSE(pinned->mismatched());
    });
}

TEST_F(QuicTest, HandshakeWaitCanBeCancelled) {
    // A socket that never answers: the handshake cannot complete.
    asio::ip::udp::socket silent(io_, {asio::ip::address_v4::loopback(), 0});
    run([&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        Connection client = connect(silent.local_endpoint(), pin());
        const auto start = Clock::now();
        auto outcome = co_await (client.handshake() || sleep_for(200ms));
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_FALSE(client.close_reason());
        // Cancelling only ended the wait, not the attempt.
        auto again = co_await (client.handshake() || sleep_for(50ms));
        EXPECT_EQ(again.index(), 1u);
    });
}

TEST_F(QuicTest, ServerRefusesAKeyThatIsNotTheCertificates) {
    auto other = generate_certificate();
    ASSERT_TRUE(other);
    CertificateAndKey mixed{identity_->certificate_pem, other->private_key_pem};
    auto server = Server::listen(io_.get_executor(), {asio::ip::address_v4::loopback(), 0}, mixed);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind, ErrorKind::Endpoint) << server.error().text;
}

}  // namespace
}  // namespace lumivane::quic
