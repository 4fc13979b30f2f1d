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
#include <random>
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

// Like CO_REQUIRE, but for a result that also carries an error: on failure the error's text goes
// into the failure message. The macro names `result` twice, so the expression is evaluated a
// second time when it has failed. Since it ends in co_return, it leaves only the coroutine it is
// written in, never the one that awaited it.
#define CO_REQUIRE_OK(result)                                              \
    do {                                                                   \
        if (!(result)) {                                                   \
            ADD_FAILURE() << #result " failed: " << (result).error().text; \
            co_return;                                                     \
        }                                                                  \
    } while (false)

// Copies the characters as they are, one byte each, with no terminating zero. An expected item
// built this way compares equal to what read_to_end returns for the same text.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Test data that can be made again from its size and seed alone, so the sender and the checker
// need share only those two numbers. Different seeds give different items, so items that arrive
// swapped or mixed up show up as mismatches.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        // The state wraps modulo 2^32 through unsigned overflow. Both constants are odd, so the
        // lowest bit of x simply alternates from step to step, which is why each byte is taken
        // from the top eight bits. Example: seed 7 gives x = 7 * 1664525 + 1013904223 =
        // 1025555898, and 1025555898 >> 24 = 61 is the first byte.
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// The timer runs on the calling coroutine's own executor, so it shares the test's strand. The
// tests race it against another wait with the `||` operator. Whichever side finishes first cancels
// the other, and the variant's index tells which one won: index 1 means the time ran out.
awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_awaitable);
}

// A fixture with one io_context and two threads calling run, so handlers run concurrently as in
// the app. Each test body is a coroutine started on a strand by run(). server_ holds the server
// that listen() last started.
class QuicTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite: every test serves the same certificate and key, and every pin
    // is built from the fingerprint of that certificate's PEM. identity_ is allocated here and
    // freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        auto made = generate_certificate();
        // A failed ASSERT here only returns from this function, before identity_ is set.
        ASSERT_TRUE(made) << made.error();
        identity_ = new CertificateAndKey(std::move(*made));
        fingerprint_ = *certificate_fingerprint(identity_->certificate_pem);
    }
    static void TearDownTestSuite() {
        delete identity_;
        identity_ = nullptr;
    }

    // The work guard keeps io_.run() from returning while nothing is pending, so both threads stay
    // up between operations. The threads start in the constructor body, after every member has
    // been initialised.
    QuicTest() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }

    // Teardown order: the server goes first, while the threads can still run whatever its
    // destruction posts. Resetting the guard lets run() return once idle. Joining through stop()
    // must happen before threads_ is destroyed, since destroying a joinable std::thread terminates
    // the program.
    ~QuicTest() override {
        server_.reset();
        work_.reset();
        // Connections close gracefully on their own; give them a moment, then stop regardless.
        std::this_thread::sleep_for(50ms);
        stop();
    }

    // The joinable check makes a second call harmless. That matters because run() calls stop() on
    // a timeout, and the destructor calls it again.
    void stop() {
        io_.stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // Runs a test coroutine on a strand and waits for it, at most `limit`.
    void run(std::function<awaitable<void>()> body, std::chrono::seconds limit = 20s) {
        // body() is called here to create the coroutine. With use_future, an exception that
        // escapes the coroutine is stored in the future rather than lost on a pool thread. The
        // strand keeps the body's own steps from running at the same time as each other.
        auto done = asio::co_spawn(asio::make_strand(io_), body(), asio::use_future);
        // On a timeout the io_context is stopped first. The body captures the test's locals by
        // reference, so it must never resume once FAIL has returned and those locals are gone.
        if (done.wait_for(limit) != std::future_status::ready) {
            // Nothing may run on once the test's locals are gone.
            stop();
            FAIL() << "the test did not finish within " << limit.count() << " s";
        }
        // Rethrows any exception the coroutine ended with, which fails the test.
        done.get();
    }

    // Port 0 lets the system choose a free port, and tests read it back through local_endpoint().
    // Any earlier server is replaced. The reference returned stays valid until the next listen()
    // or the fixture's teardown.
    Server& listen(const TransportConfig& config = {},
                   asio::ip::address address = asio::ip::address_v4::loopback()) {
        auto server = Server::listen(io_.get_executor(), {address, 0}, *identity_, config);
        EXPECT_TRUE(server) << server.error().text;
        server_.emplace(std::move(*server));
        return *server_;
    }

    // Each connection gets its own pin object, so a test can ask whether that connection's
    // handshake saw a mismatch.
    std::shared_ptr<PinnedCertificate> pin() {
        return std::make_shared<PinnedCertificate>(fingerprint_);
    }

    // On failure the error is recorded and a default-constructed Connection comes back, which the
    // tests' `client && server` checks then stop on.
    Connection connect(const asio::ip::udp::endpoint& to, std::shared_ptr<PinnedCertificate> pin,
                       const TransportConfig& config = {}) {
        auto connection = Connection::connect(io_.get_executor(), to, std::move(pin), config);
        EXPECT_TRUE(connection) << connection.error().text;
        return connection ? std::move(*connection) : Connection();
    }

    // A connected pair: the client's end and the server's accepted end. (Arguments of coroutines
    // stay trivially destructible: g++ 12 frees temporaries that are not twice.)
    awaitable<std::pair<Connection, Connection>> pair(
        const TransportConfig* config = nullptr, std::optional<asio::ip::udp::endpoint> via = {}) {
        // `defaults` stands in when no config is passed. The pointer parameter with a null default
        // keeps the coroutine's arguments trivially destructible, as the comment above explains.
        const TransportConfig defaults;
        Connection client =
            connect(via.value_or(server_->local_endpoint()), pin(), config ? *config : defaults);
        auto handshake = co_await client.handshake();
        EXPECT_TRUE(handshake) << handshake.error().text;
        // The client's handshake is awaited before the server's accept. Any failure is only
        // recorded, so a pair with default ends can still be returned for the caller's CO_REQUIRE
        // to stop on.
        auto accepted = co_await server_->accept();
        EXPECT_TRUE(accepted) << accepted.error().text;
        co_return std::pair(std::move(client), accepted ? std::move(*accepted) : Connection());
    }

    // Shared by every test in the suite. identity_ is owned between SetUpTestSuite and
    // TearDownTestSuite.
    static inline CertificateAndKey* identity_ = nullptr;
    static inline Fingerprint fingerprint_{};

    // The declaration order matters: io_ comes before work_, whose guard is made from it, and
    // server_ comes last, so it is destroyed before the threads and the context.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    // Held in an optional so a test can run without a server, or replace one, as the restart test
    // does.
    std::optional<Server> server_;
};

// ---------------------------------------------------------------------------------------------
// Handshake

TEST_F(QuicTest, HandshakeWithThePinnedCertificate) {
    // Runs the same handshake over IPv4 and over IPv6 loopback. Each pass replaces server_ with
    // one bound to that family.
    for (const asio::ip::address& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                                             asio::ip::address(asio::ip::address_v6::loopback())}) {
        SCOPED_TRACE(address.to_string());
        auto listening = Server::listen(io_.get_executor(), {address, 0}, *identity_);
        // Only the IPv6 pass may be skipped, on systems with no IPv6 loopback. A failure on IPv4
        // still fails the test.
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
            // The pin matched, so the pin object records no mismatch.
            EXPECT_FALSE(pinned->mismatched());
            // Checks only a lower bound on the datagram size the client learned in the handshake.
            EXPECT_GT(client.max_datagram_size(), 1000u);
            // With no proxy between them, the client's peer is exactly the server's bound
            // endpoint.
            EXPECT_EQ(client.remote_endpoint(), server_->local_endpoint());
            auto accepted = co_await server_->accept();
            CO_REQUIRE_OK(accepted);
            // The accepted connection is still open: it has no close reason.
            EXPECT_FALSE(accepted->close_reason());
        });
    }
}

TEST_F(QuicTest, WrongPinFailsAtOnceAndSaysSo) {
    listen();
    run([&]() -> awaitable<void> {
        // Flips one bit of byte 31. The pin then differs from the server's real fingerprint by a
        // single bit, and that alone must make it fail.
        Fingerprint other = fingerprint_;
        other[31] ^= 1;
        auto wrong = std::make_shared<PinnedCertificate>(other);
        const auto start = Clock::now();
        Connection client = connect(server_->local_endpoint(), wrong);
        auto handshake = co_await client.handshake();
        CO_REQUIRE(!handshake);
        // A pin mismatch must end the attempt at once, well before any handshake timeout.
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_EQ(handshake.error().kind, ErrorKind::HandshakeFailed);
        // Matches part of the message the transport writes for a mismatch, so a change to that
        // wording breaks this test.
        EXPECT_NE(handshake.error().text.find("not the pinned one"), std::string::npos)
            << handshake.error().text;
        EXPECT_TRUE(wrong->mismatched());
        // Every later operation fails the same way.
        auto stream = co_await client.open_uni();
        CO_REQUIRE(!stream);
        EXPECT_EQ(stream.error().kind, ErrorKind::HandshakeFailed);
        // closed() reports the same error that ended the handshake.
        EXPECT_EQ((co_await client.closed()).kind, ErrorKind::HandshakeFailed);
    });
}

TEST_F(QuicTest, ClientAndServerMustAgreeOnTheApplicationProtocol) {
    listen();
    run([&]() -> awaitable<void> {
        TransportConfig other;
        // The ALPN differs while the certificate matches. The handshake fails, yet the pin records
        // no mismatch, which keeps the two causes apart.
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
        // Index 1 means the 200 ms timer won. The `||` operator cancelled the handshake wait, and
        // the connection still has no close reason.
        auto outcome = co_await (client.handshake() || sleep_for(200ms));
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_FALSE(client.close_reason());
        // Cancelling only ended the wait, not the attempt.
        auto again = co_await (client.handshake() || sleep_for(50ms));
        EXPECT_EQ(again.index(), 1u);
    });
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST_F(QuicTest, BidirectionalEcho) {
    listen();
    run([&]() -> awaitable<void> {
        // `true` also finishes the stream. read_to_end on the other side needs that to return, and
        // it fails if more than its limit arrives.
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        auto opened = co_await client.open_bidi();
        CO_REQUIRE_OK(opened);
        const auto hello = bytes_of("hello, relay");
        auto wrote = co_await opened->send.write(hello, true);
        CO_REQUIRE_OK(wrote);

        auto accepted = co_await server.accept_bidi();
        CO_REQUIRE_OK(accepted);
        auto request = co_await accepted->recv.read_to_end(1024);
        CO_REQUIRE_OK(request);
        EXPECT_EQ(*request, hello);
        auto echoed = co_await accepted->send.write(*request, true);
        CO_REQUIRE_OK(echoed);

        auto answer = co_await opened->recv.read_to_end(1024);
        CO_REQUIRE_OK(answer);
        EXPECT_EQ(*answer, hello);
        // done() on the server's sending side completes only once the client has acknowledged the
        // echo.
        auto settled = co_await accepted->send.done();
        EXPECT_TRUE(settled) << settled.error().text;
    });
}

TEST_F(QuicTest, FourMebibyteStreamArrivesByteIdentical) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        // 4 << 20 is 4,194,304 bytes. The reader's limit of 8 << 20 is twice that, so the limit is
        // never what stops the read.
        const auto item = pattern(4 << 20, 7);
        const auto start = Clock::now();
        auto stream = co_await client.open_uni();
        CO_REQUIRE_OK(stream);
        auto wrote = co_await stream->write(item, true);
        CO_REQUIRE_OK(wrote);
        auto incoming = co_await server.accept_uni();
        CO_REQUIRE_OK(incoming);
        auto received = co_await incoming->read_to_end(8 << 20);
        CO_REQUIRE_OK(received);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(*received == item);
        // 4 MiB is 4 * 1.048576 = 4.194304 MB, or 33.55 Mbit. A transfer of 0.5 s, for example,
        // prints 67.1 Mbit/s.
        std::cout << "4 MiB on one stream: " << seconds * 1000 << " ms, "
                  << (4.0 * 8 * 1.048576) / seconds << " Mbit/s\n";
        auto settled = co_await stream->done();
        EXPECT_TRUE(settled) << settled.error().text;
    });
}

TEST_F(QuicTest, SharedBytesGoOutOnManyStreamsByteIdentical) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        // A single buffer behind a shared_ptr to const serves all five streams through
        // write_shared, and every copy that arrives is compared against it.
        auto item = std::make_shared<const std::vector<std::uint8_t>>(pattern(300'000, 9));
        std::vector<SendStream> streams;
        // All five streams are written and finished before any is accepted, so all five are in
        // flight at the same time.
        for (int i = 0; i < 5; ++i) {
            auto stream = co_await client.open_uni();
            CO_REQUIRE_OK(stream);
            auto wrote = co_await stream->write_shared(item, true);
            CO_REQUIRE_OK(wrote);
            streams.push_back(std::move(*stream));
        }
        for (int i = 0; i < 5; ++i) {
            auto incoming = co_await server.accept_uni();
            CO_REQUIRE_OK(incoming);
            auto received = co_await incoming->read_to_end(400'000);
            CO_REQUIRE_OK(received);
            EXPECT_TRUE(*received == *item);
        }
        // Each stream settles only after the server has read it whole.
        for (auto& stream : streams) {
            auto settled = co_await stream.done();
            EXPECT_TRUE(settled);
        }
    });
}

TEST_F(QuicTest, ThousandSequentialStreamsOutlastTheStreamLimit) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        // Each stream is opened, finished, accepted and read to its end before the next one. The
        // loop only gets far if every ended stream gives its place back in the peer's count of
        // open streams.
        for (int i = 0; i < 1000; ++i) {
            auto stream = co_await client.open_uni();
            CO_REQUIRE_OK(stream);
            const auto item = bytes_of("item " + std::to_string(i));
            auto wrote = co_await stream->write(item, true);
            CO_REQUIRE_OK(wrote);
            auto incoming = co_await server.accept_uni();
            CO_REQUIRE_OK(incoming);
            // The longest item, "item 999", is 8 bytes, well under the limit of 64.
            auto received = co_await incoming->read_to_end(64);
            CO_REQUIRE_OK(received);
            // Stops at the first mismatch rather than recording up to a thousand failures.
            CO_REQUIRE(*received == item);
        }
    });
}

// Items sent one after another, each on a stream of its own, read whole on the other side.
awaitable<void> send_items(Connection& client, Connection& server, int first, int count) {
    // Seeded by the item's index, so every item is distinct: 4000 bytes each, against a reader's
    // limit of 8000. CO_REQUIRE here leaves only send_items, and the calling test carries on after
    // the failure has been recorded.
    for (int i = first; i < first + count; ++i) {
        auto stream = co_await client.open_uni();
        CO_REQUIRE_OK(stream);
        const auto item = pattern(4000, static_cast<std::uint32_t>(i));
        auto wrote = co_await stream->write(item, true);
        CO_REQUIRE_OK(wrote);
        auto incoming = co_await server.accept_uni();
        CO_REQUIRE_OK(incoming);
        auto received = co_await incoming->read_to_end(8000);
        CO_REQUIRE_OK(received);
        CO_REQUIRE(*received == item);
    }
}

// What the library holds for a stream the peer opened to send only must go when the stream ends,
// also when its packets arrive out of order: an older ngtcp2 kept every such stream (and its
// reordering buffers) for the life of the connection, and every media item is one.
TEST_F(QuicTest, PeerOpenedStreamsLeaveTheLibraryFlat) {
    // Under Wine, where every datagram is a trip through its server, a pass takes 15 s.
    constexpr auto kLimit = 60s;
    // Each mode starts from a fresh server and proxy: listen() replaces server_, and the proxy is
    // built again in front of it.
    for (const bool reorder : {false, true}) {
        SCOPED_TRACE(reorder ? "packets swapped in pairs" : "packets in order");
        TransportConfig config;
        // Only the server's config carries the counter. The clients use default configs, so
        // live_bytes measures the side that receives the streams the peer opened.
        config.memory_counter = std::make_shared<MemoryCounter>();
        listen(config);
        UdpProxy proxy(server_->local_endpoint());
        run(
            [&]() -> awaitable<void> {
                auto [client, server] = co_await pair(nullptr, proxy.endpoint());
                CO_REQUIRE(client && server);
                // The mode is set after the handshake, so only stream traffic to the server is
                // reordered.
                proxy.set_mode(reorder ? UdpProxy::Mode::SwapToServer : UdpProxy::Mode::Pass);
                co_await send_items(client, server, 0, 200);
                co_await sleep_for(100ms);
                // The first 200 items put any one-time allocations into the baseline, and the 100
                // ms pause lets in-flight packets settle before the counter is read.
                const std::int64_t warm = config.memory_counter->live_bytes;
                co_await send_items(client, server, 200, 2000);
                co_await sleep_for(100ms);
                const std::int64_t after = config.memory_counter->live_bytes;
                // 2,000 lost streams would be 430 KB in order and megabytes reordered.
                EXPECT_GT(warm, 0);  // the counter sees the library
                // 48 KiB is 49,152 bytes for 2,000 streams, under 25 bytes per stream on average,
                // so any state kept for each stream would go over.
                EXPECT_LT(after - warm, 48 * 1024) << "warm " << warm << " after " << after;
                std::cout << "library bytes after 200 streams " << warm << ", after 2,200 " << after
                          << "\n";
            },
            kLimit);
    }
}

// A stream we stop may cross its end, which the peer already saw acknowledged, with bytes that
// arrived out of order before it: the peer then never resets it, and its credit must come back
// all the same.
TEST_F(QuicTest, StoppedStreamsGiveTheirCreditBack) {
    TransportConfig config;
    // With room for only 8 open uni streams, 300 streams need their credit back at least 37 times.
    // If a stopped stream never returned its credit, open_uni would stall and the test would hit
    // the time limit.
    config.max_streams_uni = 8;
    listen(config);
    UdpProxy proxy(server_->local_endpoint());
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair(nullptr, proxy.endpoint());
        CO_REQUIRE(client && server);
        proxy.set_mode(UdpProxy::Mode::SwapToServer);
        for (int i = 0; i < 300; ++i) {
            auto stream = co_await client.open_uni();
            CO_REQUIRE_OK(stream);
            const auto item = pattern(8000, static_cast<std::uint32_t>(i));
            auto wrote = co_await stream->write(item, true);
            CO_REQUIRE_OK(wrote);
            auto incoming = co_await server.accept_uni();
            CO_REQUIRE_OK(incoming);
            // Only the first chunk of at most 1000 bytes is read before the stream is stopped with
            // code 7, leaving most of its 8000 bytes unread.
            auto first = co_await incoming->read_chunk(1000);
            CO_REQUIRE_OK(first);
            incoming->stop(7);
        }
        // Neither side closed the connection over the stopped streams.
        EXPECT_FALSE(client.close_reason());
        EXPECT_FALSE(server.close_reason());
    });
}

TEST_F(QuicTest, DoneOnlyOnceThePeerAcknowledged) {
    listen();
    UdpProxy proxy(server_->local_endpoint());
    run([&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [client, server] = co_await pair(nullptr, proxy.endpoint());
        CO_REQUIRE(client && server);
        // From here on, nothing sent by the server reaches the client, acknowledgements included.
        proxy.set_mode(UdpProxy::Mode::DropToClient);
        auto stream = co_await client.open_uni();
        CO_REQUIRE_OK(stream);
        const auto item = pattern(20'000, 3);
        auto wrote = co_await stream->write(item, true);
        CO_REQUIRE_OK(wrote);
        // The server has every byte, yet no acknowledgement can reach the client.
        auto incoming = co_await server.accept_uni();
        CO_REQUIRE_OK(incoming);
        auto received = co_await incoming->read_to_end(1 << 20);
        CO_REQUIRE_OK(received);
        // The server has read every byte, yet done() must still be waiting when the 300 ms timer
        // fires, since no acknowledgement has reached the client.
        auto early = co_await (stream->done() || sleep_for(300ms));
        EXPECT_EQ(early.index(), 1u) << "done before any acknowledgement arrived";

        // Once traffic flows again, an acknowledgement arrives within 3 s, and done() completes
        // with success.
        proxy.set_mode(UdpProxy::Mode::Pass);
        auto settled = co_await (stream->done() || sleep_for(3s));
        CO_REQUIRE(settled.index() == 0);
        EXPECT_TRUE(std::get<0>(settled)) << std::get<0>(settled).error().text;
    });
}

TEST_F(QuicTest, DoneReportsAStreamThePeerStopped) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        auto stream = co_await client.open_uni();
        CO_REQUIRE_OK(stream);
        const auto start = pattern(1000, 1);
        // Written without finishing, so the stream is still open when the reader stops it.
        auto wrote = co_await stream->write(start);
        CO_REQUIRE_OK(wrote);
        auto incoming = co_await server.accept_uni();
        CO_REQUIRE_OK(incoming);
        auto chunk = co_await incoming->read_chunk();
        CO_REQUIRE_OK(chunk);
        incoming->stop(7);

        // done() reports the stop, with its code 7, and every later write fails the same way.
        auto settled = co_await stream->done();
        CO_REQUIRE(!settled);
        EXPECT_EQ(settled.error().kind, ErrorKind::StreamStopped);
        EXPECT_EQ(settled.error().code, 7u) << settled.error().text;
        auto more = co_await stream->write(start);
        CO_REQUIRE(!more);
        EXPECT_EQ(more.error().kind, ErrorKind::StreamStopped);
    });
}

TEST_F(QuicTest, ReaderSeesTheResetAndItsCode) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        // Reset explicitly, and by dropping a stream that was never finished.
        for (const bool drop : {false, true}) {
            auto stream = co_await client.open_uni();
            CO_REQUIRE_OK(stream);
            const auto start = bytes_of("partial media item");
            auto wrote = co_await stream->write(start);
            CO_REQUIRE_OK(wrote);
            auto incoming = co_await server.accept_uni();
            CO_REQUIRE_OK(incoming);
            auto chunk = co_await incoming->read_chunk();
            CO_REQUIRE_OK(chunk);
            if (drop) {
                *stream = SendStream();
            } else {
                stream->reset(42);
            }
            auto rest = co_await incoming->read_to_end(1 << 20);
            CO_REQUIRE(!rest);
            EXPECT_EQ(rest.error().kind, ErrorKind::StreamReset);
            EXPECT_EQ(rest.error().code, drop ? 0u : 42u) << rest.error().text;
            // In neither case does done() report success.
            auto settled = co_await stream->done();
            EXPECT_FALSE(settled);
        }
    });
}

TEST_F(QuicTest, UnacceptedStreamsHoldThePeerBack) {
    TransportConfig config;
    // The server allows the client 3 uni streams at a time.
    config.max_streams_uni = 3;
    listen(config);
    run([&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        std::vector<SendStream> sent;
        for (int i = 0; i < 3; ++i) {
            auto stream = co_await client.open_uni();
            CO_REQUIRE_OK(stream);
            const auto item = bytes_of("x");
            auto wrote = co_await stream->write(item, true);
            CO_REQUIRE_OK(wrote);
            sent.push_back(std::move(*stream));
        }
        // Finished but never accepted: they still count.
        auto fourth = co_await (client.open_uni() || sleep_for(300ms));
        EXPECT_EQ(fourth.index(), 1u);
        auto first = co_await server.accept_uni();
        CO_REQUIRE_OK(first);
        // Accepting one of the three frees its place, so the fourth open completes well within the
        // 2 s.
        auto opened = co_await (client.open_uni() || sleep_for(2s));
        EXPECT_EQ(opened.index(), 0u);
    });
}

// ---------------------------------------------------------------------------------------------
// Datagrams

TEST_F(QuicTest, DatagramsBothWays) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        const auto ping = bytes_of("ping");
        const auto pong = bytes_of("pong");
        // send_datagram is not awaited: its result comes back directly.
        CO_REQUIRE_OK(client.send_datagram(ping));
        auto got = co_await server.receive_datagram();
        CO_REQUIRE_OK(got);
        EXPECT_EQ(*got, ping);
        CO_REQUIRE_OK(server.send_datagram(pong));
        auto back = co_await client.receive_datagram();
        CO_REQUIRE_OK(back);
        EXPECT_EQ(*back, pong);

        // The client's maximum datagram size is the exact limit. A datagram of that many bytes
        // arrives intact, and one byte more is refused at once with TooLarge, before anything is
        // sent.
        const std::size_t largest = client.max_datagram_size();
        const auto full = pattern(largest, 9);
        CO_REQUIRE_OK(client.send_datagram(full));
        auto big = co_await server.receive_datagram();
        CO_REQUIRE_OK(big);
        EXPECT_EQ(*big, full);
        const auto oversized = pattern(largest + 1, 9);
        auto refused = client.send_datagram(oversized);
        CO_REQUIRE(!refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge);
    });
}

// ---------------------------------------------------------------------------------------------
// How connections end

TEST_F(QuicTest, SilentPeerIsReportedAsLost) {
    listen();
    UdpProxy proxy(server_->local_endpoint());
    run([&]() -> awaitable<void> {
        TransportConfig config;
        // The 1 s idle timeout is given only to the client.
        config.idle_timeout = 1s;
        auto [client, server] = co_await pair(&config, proxy.endpoint());
        CO_REQUIRE(client && server);
        auto stream = co_await client.open_bidi();
        CO_REQUIRE_OK(stream);
        // All traffic is dropped after the stream is opened. The pending read must then fail with
        // TimedOut, between 900 ms (allowing timer slack) and 4 s.
        proxy.set_mode(UdpProxy::Mode::DropAll);
        const auto start = Clock::now();
        auto read = co_await stream->recv.read_chunk();
        CO_REQUIRE(!read);
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(read.error().kind, ErrorKind::TimedOut) << read.error().text;
        EXPECT_TRUE(read.error().connection_lost());
        EXPECT_GE(elapsed, 900ms);
        EXPECT_LT(elapsed, 4s);
        const Error reason = co_await client.closed();
        EXPECT_EQ(reason.kind, ErrorKind::TimedOut);
    });
}

TEST_F(QuicTest, ApplicationCloseReachesThePeerWithItsCode) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        auto stream = co_await client.open_bidi();
        CO_REQUIRE_OK(stream);
        // Closing on the server side with code 77 and the reason "bye" reaches the client's
        // pending read as ClosedByPeer with the same code and text. It does not count as a lost
        // connection.
        server.close(77, "bye");
        auto read = co_await stream->recv.read_chunk();
        CO_REQUIRE(!read);
        EXPECT_EQ(read.error().kind, ErrorKind::ClosedByPeer);
        EXPECT_EQ(read.error().code, 77u);
        EXPECT_FALSE(read.error().connection_lost());
        EXPECT_NE(read.error().text.find("bye"), std::string::npos) << read.error().text;
        // The closing side sees its own close as ClosedLocally, carrying the code it gave.
        const Error local = co_await server.closed();
        EXPECT_EQ(local.kind, ErrorKind::ClosedLocally);
        EXPECT_EQ(local.code, 77u);
        // Operations started after the close fail with the same error.
        auto late = co_await client.accept_uni();
        CO_REQUIRE(!late);
        EXPECT_EQ(late.error().kind, ErrorKind::ClosedByPeer);
    });
}

TEST_F(QuicTest, DroppingTheLastHandleDeliversWhatWasSentThenCloses) {
    listen();
    run([&]() -> awaitable<void> {
        const auto item = pattern(300'000, 5);
        Connection server;
        {
            // The client's connection and its stream live only inside this block. Only the
            // server's end is moved out, so both client handles are dropped at the closing brace.
            auto [client, accepted] = co_await pair();
            CO_REQUIRE(client && accepted);
            server = std::move(accepted);
            auto stream = co_await client.open_uni();
            CO_REQUIRE_OK(stream);
            auto wrote = co_await stream->write(item, true);
            CO_REQUIRE_OK(wrote);
        }
        // The 300,000 bytes still arrive whole after the last client handle is gone. The server
        // then sees an application close with code 0.
        auto incoming = co_await server.accept_uni();
        CO_REQUIRE_OK(incoming);
        auto received = co_await incoming->read_to_end(1 << 20);
        CO_REQUIRE_OK(received);
        EXPECT_TRUE(*received == item);
        const Error reason = co_await server.closed();
        EXPECT_EQ(reason.kind, ErrorKind::ClosedByPeer) << reason.text;
        EXPECT_EQ(reason.code, 0u);
    });
}

// A server may end a connection as if it had restarted: the client hears a stateless reset at
// once and takes its connection for lost, as a Host that then resumes elsewhere.
TEST_F(QuicTest, ServerResetLooksLikeALostConnectionToThePeer) {
    listen();
    run([&]() -> awaitable<void> {
        auto [client, accepted] = co_await pair();
        CO_REQUIRE(client && accepted);
        const auto start = Clock::now();
        // The server discards its connection and answers the client with a stateless reset. Within
        // 1 s the client reports Reset, which counts as lost, while the server's own end reports
        // ClosedLocally.
        server_->reset(accepted);
        const Error heard = co_await client.closed();
        EXPECT_EQ(heard.kind, ErrorKind::Reset) << heard.text;
        EXPECT_TRUE(heard.connection_lost());
        EXPECT_LT(Clock::now() - start, 1s) << "not at once";
        const Error own = co_await accepted.closed();
        EXPECT_EQ(own.kind, ErrorKind::ClosedLocally) << own.text;
    });
}

TEST_F(QuicTest, RestartedServerResetsItsFormerConnections) {
    // The client's packets in between meet a closed port.
    if (!test_support::receives_after_port_unreachable()) {
        GTEST_SKIP() << "on this system a connected socket stops receiving once its peer's port "
                        "was reported unreachable (Wine 8), which the client meets here";
    }
    // The first server runs on a context of its own that is then stopped dead, like a relay that
    // crashed; the second one has the same key and port.
    auto doomed = std::make_unique<asio::io_context>();
    // The first server runs on a context of its own, served by a thread of its own, so it can be
    // halted without touching io_.
    auto first =
        Server::listen(doomed->get_executor(), {asio::ip::address_v4::loopback(), 0}, *identity_);
    ASSERT_TRUE(first) << first.error().text;
    const auto address = first->local_endpoint();
    std::thread doomed_thread([&] { doomed->run(); });
    Connection client;
    Connection forgotten;
    run([&]() -> awaitable<void> {
        client = connect(address, pin());
        auto handshake = co_await client.handshake();
        CO_REQUIRE_OK(handshake);
        auto accepted = co_await first->accept();
        CO_REQUIRE_OK(accepted);
        forgotten = std::move(*accepted);
    });
    // The context is stopped and its thread joined before the objects that use it are destroyed,
    // so no handler runs while they go. Assigning an error result destroys the held Server, and
    // only after that is the context itself reset.
    doomed->stop();
    doomed_thread.join();
    forgotten = Connection();
    first = fail(Error{});
    doomed.reset();

    // The new server uses the same address, port and identity, so it receives the client's next
    // packets for a connection it has never known.
    auto restarted = Server::listen(io_.get_executor(), address, *identity_);
    ASSERT_TRUE(restarted) << restarted.error().text;
    server_.emplace(std::move(*restarted));
    const auto start = Clock::now();
    run([&]() -> awaitable<void> {
        // The client learns on its next packet; that may already have gone (an acknowledgement).
        const auto probe = bytes_of("still there?");
        // If the reset has already been heard, the send itself fails with Reset; otherwise it
        // succeeds.
        if (auto sent = client.send_datagram(probe); !sent) {
            EXPECT_EQ(sent.error().kind, ErrorKind::Reset) << sent.error().text;
        }
        const Error reason = co_await client.closed();
        EXPECT_EQ(reason.kind, ErrorKind::Reset) << reason.text;
        EXPECT_TRUE(reason.connection_lost());
        // The reset must come within 2 s of the restart.
        EXPECT_LT(Clock::now() - start, 2s);
    });
}

// Servers behind one front (a load balancer that re-hashes a flow, say): the server that gets
// another's connection passes its packets on, and the connection goes on as if nothing happened;
// once no server owns the connection, its client hears a stateless reset at once.
TEST_F(QuicTest, ServersOfOneFrontPassEachOtherTheirConnectionsPackets) {
    // Only the owner's id is forwarded. Any other id, or the owner marked as gone, makes the
    // callback return false, and the other server then answers with a stateless reset.
    constexpr std::uint32_t kOwnerId = 0x0a0b0c0d;
    TransportConfig owner_config;
    owner_config.server_id = kOwnerId;
    Server& owner = listen(owner_config);
    TransportConfig other_config;
    other_config.server_id = 2;
    auto other = Server::listen(io_.get_executor(), {asio::ip::address_v4::loopback(), 0},
                                *identity_, other_config);
    ASSERT_TRUE(other) << other.error().text;
    // Atomics, because the callback runs on the io threads while the coroutine reads these values.
    std::atomic<int> passed{0};
    std::atomic<bool> owner_alive{true};
    other->forward_foreign_packets([&](std::uint32_t server_id, const asio::ip::udp::endpoint& from,
                                       std::span<const std::uint8_t> packet) {
        if (server_id != kOwnerId || !owner_alive) {
            return false;
        }
        ++passed;
        owner.receive_forwarded(from, packet);
        return true;
    });
    // The front proxy first leads to the owner, which completes the handshake. Once retargeted,
    // every client packet lands on the other server, which passes it on through receive_forwarded.
    UdpProxy front(owner.local_endpoint());
    run([&]() -> awaitable<void> {
        auto [client, accepted] = co_await pair(nullptr, front.endpoint());
        CO_REQUIRE(client && accepted);
        front.retarget(other->local_endpoint());
        // More than the windows hold, so that acknowledgements must come through the other server.
        const auto up = pattern(6 << 20, 1);
        auto stream = co_await client.open_uni();
        CO_REQUIRE_OK(stream);
        auto written = co_await stream->write(up, true);
        CO_REQUIRE_OK(written);
        auto incoming = co_await accepted.accept_uni();
        CO_REQUIRE_OK(incoming);
        auto received = co_await incoming->read_to_end(8 << 20);
        CO_REQUIRE_OK(received);
        EXPECT_EQ(*received, up);
        // Forwarding actually happened at least once.
        EXPECT_GT(passed.load(), 0);

        // With forwarding refused, the client's next packet meets a server that owns nothing for
        // it, and the client must report Reset within 2 s.
        owner_alive = false;
        const auto start = Clock::now();
        (void)client.send_datagram(bytes_of("anyone there?"));
        const Error reason = co_await client.closed();
        EXPECT_EQ(reason.kind, ErrorKind::Reset) << reason.text;
        EXPECT_LT(Clock::now() - start, 2s);
    });
}

// Under a handshake flood clients first prove their address with a Retry, and the caps refuse
// the rest before any TLS work: here every client goes through a Retry, and one address may hold
// two connections.
TEST_F(QuicTest, RetryAndThePerAddressCapGuardTheHandshake) {
    // A proxy sending from this address lets the server see a second client address.
    const auto second_source = asio::ip::make_address("127.0.0.2");
    if (!test_support::loopback_source_is_kept(second_source)) {
        GTEST_SKIP() << "this system sends from 127.0.0.1 whatever loopback address a socket is "
                        "bound to (Wine 8), so a second client address cannot be made";
    }
    TransportConfig config;
    // A value of 0 sends every client through a Retry first, and each address may hold at most 2
    // connections.
    config.retry_from_handshakes = 0;
    config.max_connections_per_address = 2;
    listen(config);
    UdpProxy second_address(server_->local_endpoint(), second_source);
    TransportConfig impatient;
    impatient.handshake_timeout = 1s;
    run([&]() -> awaitable<void> {
        const auto target = server_->local_endpoint();
        Connection first = connect(target, pin());
        CO_REQUIRE_OK(co_await first.handshake());
        Connection second = connect(target, pin());
        CO_REQUIRE_OK(co_await second.handshake());
        // One Retry for each of the two connections.
        EXPECT_EQ(server_->counters().retries_sent, 2u);

        // The third connection from the same address is refused without any answer. With a 1 s
        // handshake timeout it fails with TimedOut, and the server counts the refused Initial.
        Connection third = connect(target, pin(), impatient);
        auto refused = co_await third.handshake();
        CO_REQUIRE(!refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::TimedOut) << refused.error().text;
        EXPECT_GE(server_->counters().initials_refused, 1u);

        // Another address has a cap of its own.
        Connection elsewhere = connect(second_address.endpoint(), pin());
        CO_REQUIRE_OK(co_await elsewhere.handshake());

        // Once one of the first two has gone, its address has room again.
        first.close(0);
        // Polls for up to 500 * 10 ms = 5 s. The first, second and elsewhere connections make 3;
        // once the first has closed, 2 remain.
        for (int i = 0; i < 500 && server_->counters().connections > 2; ++i) {
            co_await sleep_for(10ms);
        }
        Connection fourth = connect(target, pin());
        CO_REQUIRE_OK(co_await fourth.handshake());
        // Retries went to the first, second, elsewhere and fourth connections: 2 + 1 + 1 = 4.
        EXPECT_EQ(server_->counters().retries_sent, 4u);  // none for the refused one
        // The server's side completes once the client's Finished arrives, just after the client's.
        for (int i = 0; i < 100 && server_->counters().handshakes > 0; ++i) {
            co_await sleep_for(10ms);
        }
        EXPECT_EQ(server_->counters().handshakes, 0u);
    });
}

TEST_F(QuicTest, HostilePacketsLeaveTheServerServing) {
    listen();
    // A plain UDP socket that sends junk straight to the server.
    asio::ip::udp::socket attacker(io_, {asio::ip::address_v4::loopback(), 0});
    const auto target = server_->local_endpoint();
    // A fixed seed makes the junk the same on every run.
    std::mt19937 random(42);
    // Junk of every size: bare noise, short headers with made-up IDs, Initial packets full of
    // noise, and full-size packets of a version nobody speaks.
    for (int i = 0; i < 4000; ++i) {
        // Sizes run from 1 to 1500 bytes.
        std::vector<std::uint8_t> packet(1 + random() % 1500);
        for (auto& b : packet) {
            b = static_cast<std::uint8_t>(random());
        }
        // Case 0 keeps the header form bit clear and sets the fixed bit, giving a short header.
        // Case 1, when there is room, makes a long Initial header with version 1 and a 16-byte
        // destination ID length. Case 3 stays pure noise.
        switch (i % 4) {
            case 0:
                packet[0] = (packet[0] & 0x3f) | 0x40;
                break;
            case 1:
                if (packet.size() > 20) {
                    packet[0] = 0xc0;
                    packet[1] = 0, packet[2] = 0, packet[3] = 0, packet[4] = 1;
                    packet[5] = 16;
                }
                break;
            case 2:
                // Case 2 pads to 1200 bytes, the size a client's first datagram must reach, so the
                // server does not discard it for its length. The destination ID length is 8 at
                // byte 5, so the ID fills bytes 6 to 13, and byte 14 holds the source ID length,
                // also 8.
                packet.resize(1200);
                packet[0] = 0xc0;
                packet[1] = 0x1a, packet[2] = 0x2a, packet[3] = 0x3a, packet[4] = 0x4a;
                packet[5] = 8;
                packet[14] = 8;
                break;
            default:
                break;
        }
        attacker.send_to(asio::buffer(packet), target);
    }
    // An unknown version is answered with the versions this server speaks.
    attacker.non_blocking(true);
    bool negotiation = false;
    const auto deadline = Clock::now() + 2s;
    while (!negotiation && Clock::now() < deadline) {
        std::array<std::uint8_t, 2048> answer;
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        const std::size_t size = attacker.receive_from(asio::buffer(answer), from, 0, ec);
        if (ec) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        // A Version Negotiation packet has the long-header bit set and a version field of four
        // zero bytes. `size > 5` makes sure those first five bytes were received.
        negotiation = size > 5 && (answer[0] & 0x80) && answer[1] == 0 && answer[2] == 0 &&
                      answer[3] == 0 && answer[4] == 0;
    }
    EXPECT_TRUE(negotiation);

    // After all the junk, a normal connection still completes and carries a stream.
    run([&]() -> awaitable<void> {
        auto [client, server] = co_await pair();
        CO_REQUIRE(client && server);
        auto stream = co_await client.open_uni();
        CO_REQUIRE_OK(stream);
        const auto item = bytes_of("still serving");
        auto wrote = co_await stream->write(item, true);
        CO_REQUIRE_OK(wrote);
        auto incoming = co_await server.accept_uni();
        CO_REQUIRE_OK(incoming);
        auto received = co_await incoming->read_to_end(64);
        CO_REQUIRE_OK(received);
        EXPECT_EQ(*received, item);
    });
}

TEST_F(QuicTest, ServerRefusesAKeyThatIsNotTheCertificates) {
    auto other = generate_certificate();
    ASSERT_TRUE(other);
    // Pairs the suite's certificate with the private key of a different certificate.
    CertificateAndKey mixed{identity_->certificate_pem, other->private_key_pem};
    auto server = Server::listen(io_.get_executor(), {asio::ip::address_v4::loopback(), 0}, mixed);
    ASSERT_FALSE(server);
    // listen must refuse the pair with an Endpoint error rather than start serving.
    EXPECT_EQ(server.error().kind, ErrorKind::Endpoint) << server.error().text;
}

}  // namespace
}  // namespace lumivane::quic
