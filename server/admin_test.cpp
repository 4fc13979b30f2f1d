// The admin port over real TCP: its HTTP handling with a fixed handler, and the relay's pages with
// a real relay on loopback.
#include "server/admin.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "server/health.h"
#include "tests/support/http_request.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/test_relay.h"

namespace lumivane::relay {
namespace {

using namespace std::chrono_literals;

// An admin port on 127.0.0.1 served by two threads.
class AdminPort {
  public:
    // Port 0 lets the system pick a free loopback port, which is read back before serving starts.
    // Two threads let the handler run on either, as AdminHandler allows.
    explicit AdminPort(AdminHandler handler, std::chrono::milliseconds timeout = 5s)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, serve_admin(acceptor_, std::move(handler), timeout), asio::detached);
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    // The close is posted so that the acceptor is touched only from io_'s threads; stop ends run()
    // on both threads so they can be joined.
    ~AdminPort() {
        asio::post(io_, [this] { acceptor_.close(); });
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    unsigned short port = 0;

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// exchange lets only the first request set the promise: a promise can be set only once, and later
// requests reach the handler too.
TEST(AdminPort, AnswersGetAndHeadAndRefusesTheRest) {
    std::promise<std::string> seen_path;
    std::atomic<bool> first{true};
    AdminPort admin([&](const AdminRequest& request) {
        if (first.exchange(false)) {
            seen_path.set_value(request.path);
        }
        return AdminResponse{200, "text/plain", "hello\n"};
    });
    // The query string is stripped before the handler sees the path, so the promise gets
    // "/metrics".
    auto got = test::http_get("127.0.0.1", admin.port, "/metrics?x=1");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello\n");
    EXPECT_NE(got->head.find("Content-Length: 6"), std::string::npos) << got->head;
    EXPECT_EQ(seen_path.get_future().get(), "/metrics");

    // HEAD gets the same head as GET, including Content-Length, but no body.
    auto head = test::http_exchange("127.0.0.1", admin.port, "HEAD /x HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");

    // POST parses but is not GET or HEAD, so it gets 405. Each 400 breaks one parse rule: no
    // spaces, a target without '/', a third space, an unknown version, a control byte, and a
    // 9000-byte head beyond the 8192-byte read limit.
    const std::pair<std::string, int> refused[] = {
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"hello\r\n\r\n", 400},
        {"GET metrics HTTP/1.1\r\n\r\n", 400},
        {"GET /a b HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2\r\n\r\n", 400},
        {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 400},
    };
    for (const auto& [request, status] : refused) {
        auto answer = test::http_exchange("127.0.0.1", admin.port, request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, status) << request.substr(0, 40);
    }
}

// Only the request line is sent, without the blank line, so the read never completes. The 200 ms
// limit closes the socket well before the client's own 3 s timeout, and the under-2 s check tells
// the two apart.
TEST(AdminPort, ClosesAConnectionThatSendsNothing) {
    AdminPort admin([](const AdminRequest&) { return AdminResponse{}; }, 200ms);
    const auto start = std::chrono::steady_clock::now();
    auto answer = test::http_exchange("127.0.0.1", admin.port, "GET / HTTP/1.1\r\n", 3s);
    EXPECT_FALSE(answer) << "an incomplete request was answered";
    EXPECT_NE(answer.error().find("not an HTTP answer"), std::string::npos) << answer.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Idle connections that fill every slot (and keep coming) cannot lock a health probe out: each
// new connection takes the place of the oldest one still silent.
TEST(AdminPort, IdleConnectionsCannotStarveAProbe) {
    // With 32 slots, 64 idle connections fill every one of them, and 40 more arrive between
    // probes. Each probe sends its request on connect, so it stops counting as reading, and
    // admitting it evicts the oldest still-silent connection.
    AdminPort admin([](const AdminRequest&) { return AdminResponse{200, "text/plain", "ok\n"}; });
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    const asio::ip::tcp::endpoint port(asio::ip::make_address("127.0.0.1"), admin.port);
    const auto open_idle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            idle.emplace_back(io).connect(port);
        }
    };
    open_idle(64);
    for (int probe = 0; probe < 5; ++probe) {
        auto answer = test::http_get("127.0.0.1", admin.port, "/livez");
        ASSERT_TRUE(answer) << "probe " << probe << ": " << answer.error();
        EXPECT_EQ(answer->status, 200);
        open_idle(40);
    }
}

TEST(AdminPort, PrivateAddresses) {
    const struct {
        const char* address;
        bool is_private;
    } cases[] = {
        {"127.0.0.1", true},      {"10.1.2.3", true},    {"172.16.0.1", true},
        {"172.31.255.255", true}, {"192.168.1.1", true}, {"100.64.0.9", true},
        {"169.254.1.1", true},    {"::1", true},         {"fd12:3456::1", true},
        {"fe80::1", true},        {"::ffff:10.0.0.1", true},
        {"0.0.0.0", false},       {"::", false},         {"8.8.4.4", false},
        {"172.32.0.1", false},    {"192.169.0.1", false}, {"2001:db8::1", false},
        {"::ffff:8.8.4.4", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(private_address(asio::ip::make_address(c.address)), c.is_private) << c.address;
    }
}

// Both the registry and the readiness limit are 5 sessions, so a relay with none is ready.
// Draining turns /readyz to 503 while /livez stays 200.
TEST(RelayPages, HealthAndMetricsOfARealRelay) {
    RelayConfig config;
    config.registry.max_sessions = 5;
    test::TestRelay relay(config);
    AdminPort admin(relay_admin_handler(relay.relay(), ReadinessLimits{5, std::nullopt}));
    const auto get = [&](std::string_view path) {
        auto answer = test::http_get("127.0.0.1", admin.port, path);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : test::HttpAnswer{};
    };
    EXPECT_EQ(get("/livez").status, 200);
    EXPECT_EQ(get("/readyz").status, 200);
    EXPECT_EQ(get("/nothing").status, 404);
    const auto metrics = get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.head.find("text/plain; version=0.0.4"), std::string::npos);
    const auto page = test::parse_prometheus_text(metrics.body);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["lumivane_relay_sessions"], 0);
    EXPECT_GT((*page)["lumivane_relay_resident_bytes"], 0);

    relay.relay().start_draining();
    const auto draining = get("/readyz");
    EXPECT_EQ(draining.status, 503);
    EXPECT_EQ(draining.body, "draining\n");
    EXPECT_EQ(get("/livez").status, 200) << "a draining relay is still alive";
}

// A limit of 0 sessions is reached even with none open. A memory budget of 1 is below the nonzero
// resident size that the metrics page reports.
TEST(RelayPages, NotReadyAtTheSessionLimitOrOverTheMemoryBudget) {
    test::TestRelay relay;
    AdminPort full(relay_admin_handler(relay.relay(), ReadinessLimits{0, std::nullopt}));
    auto answer = test::http_get("127.0.0.1", full.port, "/readyz");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "at its maximum of Sessions\n");

    AdminPort heavy(relay_admin_handler(relay.relay(), ReadinessLimits{9, 1}));
    answer = test::http_get("127.0.0.1", heavy.port, "/readyz");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "over its memory budget\n");
}

}  // namespace
}  // namespace lumivane::relay
