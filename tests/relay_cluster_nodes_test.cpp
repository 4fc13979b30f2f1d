// A cluster of three relay processes on 127.0.0.2, 127.0.0.3 and 127.0.0.4 (one port, one
// certificate) sharing a real Redis: Hosts on one node, Viewers on any, as clients see it.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "connection/link/link.h"
#include "connection/pinning/pinning.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "protocol/media.h"
#include "server/relay.h"
#include "tests/support/http_request.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay_process.h"
#include "tests/support/runtime.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace cm = client_message;
namespace sm = server_message;
using quic::test_support::UdpProxy;

constexpr const char* VERSION = "2026.10.26-5";
const StreamDescription STREAM{{VideoCodec::H264, 1280, 720, 30}, std::nullopt};
const std::array<std::string, 3> NODE_ADDRESSES = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr std::size_t A = 0, B = 1, C = 2;

// Waits for `condition` with a generous deadline for a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The items one Viewer received, in the order their streams arrived.
struct Received {
    std::mutex mutex;
    std::vector<Bytes> items;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return items.size();
    }
};

asio::awaitable<void> collect(quic::Connection connection, std::shared_ptr<Received> into) {
    for (;;) {
        auto stream = co_await connection.accept_uni();
        if (!stream) {
            co_return;
        }
        auto bytes = co_await stream->read_to_end(MAX_MEDIA_ITEM_BYTES);
        if (bytes) {
            std::lock_guard lock(into->mutex);
            into->items.push_back(std::move(*bytes));
        }
    }
}

// A Host that sends a frame every 40 ms, a keyframe every `keyframe_every` (none after the first
// with 0), each one different, until `stop`.
asio::awaitable<void> pump(quic::Connection connection, std::shared_ptr<std::atomic<bool>> stop,
                           std::uint64_t keyframe_every = 5) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::uint64_t n = 0; !*stop; ++n) {
        Bytes payload(2000 + n % 500, static_cast<std::uint8_t>(n));
        write_u64(payload, n);
        const Bytes item = write_item(
            media_item::Frame{VideoCodec::H264, std::chrono::milliseconds(40 * n),
                              keyframe_every ? n % keyframe_every == 0 : n == 0, payload});
        auto stream = co_await connection.open_uni();
        if (!stream) {
            co_return;
        }
        (void)co_await stream->write(item, /*fin=*/true);
        timer.expires_after(40ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

class RelayCluster : public ::testing::Test {
  protected:
    void start(std::vector<std::string> options = {}) {
        auto redis = test::RedisServer::start();
        ASSERT_TRUE(redis) << redis.error();
        redis_ = std::move(*redis);
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "secret") << "a cluster secret of the test's own";
        // A secret every user could read is refused.
        std::filesystem::permissions(folder_ / "secret", std::filesystem::perms::owner_read);
        std::string port = "0";
        for (std::size_t i = 0; i < NODE_ADDRESSES.size(); ++i) {
            const std::string& ip = NODE_ADDRESSES[i];
            std::vector<std::string> args{"--redis",
                                          redis_->address(),
                                          "--node-id",
                                          "node-" + std::to_string(i),
                                          "--node-link",
                                          ip + ":0",
                                          "--cluster-secret-file",
                                          (folder_ / "secret").string(),
                                          "--admin",
                                          ip + ":0"};
            args.insert(args.end(), options.begin(), options.end());
            auto node = test::start_relay_node(LUMIVANE_RELAY_PATH, folder_, ip + ":" + port, args);
            ASSERT_TRUE(node) << node.error();
            port = node->server.substr(node->server.rfind(':') + 1);
            nodes_.push_back(std::move(*node));
        }
    }

    void TearDown() override {
        stop_->store(true);
        // Closed, the clients' connections end the coroutines that read them, which would
        // otherwise wait in the transport until the runtime stops.
        for (Link& link : links_) {
            link.connection.close(0);
        }
        if (host_) {
            host_->connection.close(0);
        }
        host_.reset();
        links_.clear();
        nodes_.clear();
        redis_.reset();
        std::filesystem::remove_all(folder_);
    }

    ServerSetting setting(std::size_t node) {
        return *parse_server_setting(nodes_[node].server, nodes_[node].fingerprint);
    }

    Result<Link, LinkError> connect_to(std::size_t node) {
        const ServerSetting at = setting(node);  // connect keeps a reference to it
        auto op = connect(at, LinkOptions{VERSION, {}});
        return runtime_.run(std::move(op));
    }

    // A UDP front (a load balancer, say) that sends clients' packets to `node` for now.
    std::unique_ptr<UdpProxy> front_to(std::size_t node) {
        return std::make_unique<UdpProxy>(endpoint_of(node));
    }
    asio::ip::udp::endpoint endpoint_of(std::size_t node) const {
        const std::string& at = nodes_[node].server;
        return {asio::ip::make_address(at.substr(0, at.rfind(':'))),
                static_cast<unsigned short>(std::stoi(at.substr(at.rfind(':') + 1)))};
    }

    Result<ServerMessage, LinkError> request_on(Link& link, ClientMessage message) {
        auto op = request(link, message);
        return runtime_.run(std::move(op));
    }

    // A Host on `node` sending media, through `front` when given; its Link stays with the test
    // for its control messages.
    std::optional<JoinCode> host_on(std::size_t node, std::uint64_t keyframe_every = 5,
                                    const UdpProxy* front = nullptr) {
        auto link = [&] {
            if (!front) {
                return connect_to(node);
            }
            const ServerSetting at = *parse_server_setting(
                "127.0.0.1:" + std::to_string(front->endpoint().port()), nodes_[node].fingerprint);
            auto op = connect(at, LinkOptions{VERSION, {}});
            return runtime_.run(std::move(op));
        }();
        EXPECT_TRUE(link) << link.error().text();
        if (!link) {
            return std::nullopt;
        }
        auto started = request_on(*link, cm::StartSession{STREAM});
        EXPECT_TRUE(started && std::holds_alternative<sm::SessionStarted>(*started));
        if (!started || !std::holds_alternative<sm::SessionStarted>(*started)) {
            return std::nullopt;
        }
        asio::co_spawn(runtime_.io, pump(link->connection, stop_, keyframe_every), asio::detached);
        host_ = std::move(*link);
        token_ = std::get<sm::SessionStarted>(*started).resume_token;
        return std::get<sm::SessionStarted>(*started).code;
    }

    // The Host resumes its Session on `node` with a new connection and sends media there.
    ServerMessage resume_on(std::size_t node, JoinCode code, ResumeToken token) {
        auto link = connect_to(node);
        EXPECT_TRUE(link) << link.error().text();
        if (!link) {
            return sm::Left{};
        }
        auto answer = request_on(*link, cm::ResumeSession{code, token, STREAM});
        EXPECT_TRUE(answer) << answer.error().text();
        if (answer && std::holds_alternative<sm::SessionResumed>(*answer)) {
            asio::co_spawn(runtime_.io, pump(link->connection, stop_), asio::detached);
            host_ = std::move(*link);
        } else {
            links_.push_back(std::move(*link));
        }
        return answer ? *answer : ServerMessage{sm::Left{}};
    }

    // Reads a Link's control messages until `wanted` (false at the deadline or the end).
    bool hears(Link& link, const ServerMessage& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto op = receive(link);
            try {
                auto message = runtime_.run(std::move(op), 20s);
                if (!message) {
                    return false;
                }
                if (*message == wanted) {
                    return true;
                }
            } catch (const std::exception&) {
                return false;  // nothing more within the deadline
            }
        }
        return false;
    }

    // A Viewer's Join on `node`: its answer, and what it receives once joined.
    ServerMessage join_on(std::size_t node, JoinCode code,
                          std::shared_ptr<Received> into = std::make_shared<Received>()) {
        auto link = connect_to(node);
        EXPECT_TRUE(link) << link.error().text();
        if (!link) {
            return sm::Left{};
        }
        auto answer = request_on(*link, cm::Join{code});
        EXPECT_TRUE(answer) << answer.error().text();
        if (answer && std::holds_alternative<sm::Joined>(*answer)) {
            asio::co_spawn(runtime_.io, collect(link->connection, into), asio::detached);
        }
        links_.push_back(std::move(*link));
        return answer ? *answer : ServerMessage{sm::Left{}};
    }

    // Reads the Host's control messages until it is told `count` Viewers.
    bool host_hears_count(std::uint8_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto op = receive(*host_);
            auto message = runtime_.run(std::move(op), 15s);
            if (!message) {
                return false;
            }
            if (const auto* c = std::get_if<sm::ViewerCount>(&*message); c && c->count == count) {
                return true;
            }
        }
        return false;
    }

    double metric(std::size_t node, const std::string& series) {
        auto answer = test::http_get(NODE_ADDRESSES[node], nodes_[node].admin_port, "/metrics");
        if (!answer) {
            return -1;
        }
        auto page = test::parse_prometheus_text(answer->body);
        return page ? (*page)[series] : -1;
    }

    // "<status> <body>" of a node's /readyz.
    std::string readiness(std::size_t node) {
        auto answer = test::http_get(NODE_ADDRESSES[node], nodes_[node].admin_port, "/readyz");
        return answer ? std::to_string(answer->status) + " " + answer->body : answer.error();
    }

    // Joins codes no one holds (numbered from `first`) until the node closes the connection, at
    // most `limit` of them: the number refused. The close must be for too many refusals.
    // Joins (or, with `resume`, resumes with a wrong token) of codes nobody holds until the
    // relay closes the connection; the number refused.
    int guess_until_cut_off(Link& guesser, int first, int limit = 100, bool resume = false) {
        int refused = 0;
        for (int n = first; refused < limit; ++n) {
            std::string chars(JOIN_CODE_LENGTH, '2');
            chars.back() = JOIN_CODE_ALPHABET[n % JOIN_CODE_ALPHABET.size()];
            chars[chars.size() - 2] = JOIN_CODE_ALPHABET[n / JOIN_CODE_ALPHABET.size()];
            const JoinCode code = *JoinCode::from_chars(chars);
            auto answer = resume ? request_on(guesser, cm::ResumeSession{code, ResumeToken{}, STREAM})
                                 : request_on(guesser, cm::Join{code});
            if (!answer) {
                const auto reason = guesser.connection.close_reason();
                EXPECT_TRUE(reason && reason->code == relay::CLOSE_TOO_MANY_REFUSALS)
                    << answer.error().text();
                break;
            }
            EXPECT_EQ(*answer, resume ? ServerMessage{sm::SessionEnded{}}
                                      : ServerMessage{sm::JoinRefused{RefusalReason::NoSuchSession}});
            ++refused;
        }
        return refused;
    }

    const std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("lumivane_cluster_" + std::to_string(::getpid()));
    std::unique_ptr<test::RedisServer> redis_;
    std::vector<test::RelayProcess> nodes_;
    test::Runtime runtime_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<Link> host_;
    ResumeToken token_;
    std::deque<Link> links_;  // stays put as it grows: tests hold on to a Viewer's
};

// Viewers on the origin and on an edge receive the same items, byte for byte and in order; the
// Host counts the Viewers of both nodes.
TEST_F(RelayCluster, JoinAcrossNodesGivesIdenticalMedia) {
    start();
    const auto code = host_on(A);
    ASSERT_TRUE(code);
    auto on_a = std::make_shared<Received>();
    auto on_b = std::make_shared<Received>();
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(A, *code, on_a)));
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code, on_b)));
    EXPECT_TRUE(host_hears_count(2));
    ASSERT_TRUE(eventually([&] { return on_a->count() >= 30 && on_b->count() >= 20; }));

    std::scoped_lock lock(on_a->mutex, on_b->mutex);
    const auto first = std::find(on_a->items.begin(), on_a->items.end(), on_b->items.front());
    ASSERT_NE(first, on_a->items.end())
        << "the edge's first item never reached the origin's Viewer";
    const auto common = std::min<std::size_t>(on_b->items.size(), on_a->items.end() - first);
    EXPECT_GE(common, 10u);
    EXPECT_TRUE(std::equal(on_b->items.begin(), on_b->items.begin() + common, first));
}

// A Host that sent its only keyframe long ago (and does not answer keyframe requests): Viewers on
// an edge start from the origin's cached keyframe, the edge's later Viewers from the edge's own.
TEST_F(RelayCluster, EdgeViewersStartFromCachedKeyframes) {
    start();
    const auto code = host_on(A, /*keyframe_every=*/0);
    ASSERT_TRUE(code);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the edge's first Viewer" : "a later one");
        auto on_b = std::make_shared<Received>();
        ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code, on_b)));
        ASSERT_TRUE(eventually([&] { return on_b->count() >= 5; }));
        std::lock_guard lock(on_b->mutex);
        auto first = read_item(on_b->items.front());
        ASSERT_TRUE(first);
        const auto* frame = std::get_if<media_item::Frame>(&*first);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->keyframe);
    }
}

// However many Viewers an edge has, the origin feeds it once.
TEST_F(RelayCluster, ViewersOfOneEdgeShareOneSubscription) {
    start();
    const auto code = host_on(A);
    ASSERT_TRUE(code);
    std::vector<std::shared_ptr<Received>> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(std::make_shared<Received>());
        ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code, viewers.back())));
    }
    EXPECT_TRUE(host_hears_count(3));
    EXPECT_TRUE(eventually([&] {
        return std::all_of(viewers.begin(), viewers.end(),
                           [](const auto& v) { return v->count() >= 10; });
    }));
    EXPECT_EQ(metric(A, "lumivane_relay_cluster_subscriptions"), 1);
    EXPECT_EQ(metric(A, "lumivane_relay_cluster_links_up"), 1);
}

// The origin enforces the Viewer limit over all nodes, also for two Joins racing for the last
// seat.
TEST_F(RelayCluster, ViewerLimitHoldsAcrossNodes) {
    start({"--max-viewers", "2"});
    const auto code = host_on(A);
    ASSERT_TRUE(code);
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(A, *code)));
    auto b = connect_to(B);
    auto c = connect_to(C);
    ASSERT_TRUE(b && c);
    const ClientMessage join = cm::Join{*code};
    auto join_b = request(*b, join);
    auto join_c = request(*c, join);
    using Answer = Result<ServerMessage, LinkError>;
    auto racing = asio::co_spawn(
        runtime_.io,
        [](asio::awaitable<Answer> op) -> asio::awaitable<std::optional<Answer>> {
            co_return co_await std::move(op);
        }(std::move(join_b)),
        asio::use_future);
    auto answer_c = runtime_.run(std::move(join_c));
    auto answer_b = *racing.get();
    ASSERT_TRUE(answer_b && answer_c);
    const bool b_joined = std::holds_alternative<sm::Joined>(*answer_b);
    const bool c_joined = std::holds_alternative<sm::Joined>(*answer_c);
    EXPECT_NE(b_joined, c_joined) << "exactly one of two racing Joins gets the last seat";
    const ServerMessage full = sm::JoinRefused{RefusalReason::SessionFull};
    EXPECT_EQ(b_joined ? *answer_c : *answer_b, full);
    EXPECT_EQ(join_on(C, *code), full);
    links_.push_back(std::move(*b));
    links_.push_back(std::move(*c));
}

// An edge that dies takes only its own Viewers along.
TEST_F(RelayCluster, KilledEdgeDropsOnlyItsViewers) {
    start();
    const auto code = host_on(A);
    ASSERT_TRUE(code);
    auto on_b = std::make_shared<Received>();
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code, on_b)));
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(C, *code)));
    ASSERT_TRUE(host_hears_count(2));
    nodes_[C].process->signal(SIGKILL);
    EXPECT_TRUE(host_hears_count(1));
    const std::size_t before = on_b->count();
    EXPECT_TRUE(eventually([&] { return on_b->count() >= before + 10; }));
}

// Without Redis the running Session goes on; a new Session or a Join across nodes fails as
// clients already know it. Redis back and empty, the directory heals.
TEST_F(RelayCluster, RedisGoneKeepsMediaAndRefusesNewWork) {
    start();
    const auto code = host_on(A);
    ASSERT_TRUE(code);
    auto on_b = std::make_shared<Received>();
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code, on_b)));
    ASSERT_TRUE(eventually([&] { return on_b->count() >= 5; }));
    redis_->kill();
    const std::size_t before = on_b->count();
    EXPECT_TRUE(eventually([&] { return on_b->count() >= before + 20; }));

    auto link = connect_to(C);
    ASSERT_TRUE(link);
    auto started = request_on(*link, cm::StartSession{STREAM});
    EXPECT_FALSE(started && std::holds_alternative<sm::SessionStarted>(*started));
    EXPECT_EQ(join_on(C, *code), ServerMessage{sm::JoinRefused{RefusalReason::NoSuchSession}});
    EXPECT_TRUE(
        eventually([&] { return readiness(C) == "503 cannot reach the cluster's directory\n"; }));

    // Guessing on a node still meets that node's own limit.
    auto guesser = connect_to(B);
    ASSERT_TRUE(guesser);
    EXPECT_EQ(guess_until_cut_off(*guesser, 0), 10);

    // Back, but empty: the origin's refreshes write its Session anew.
    ASSERT_TRUE(redis_->restart());
    bool joined = false;
    for (int i = 0; i < 30 && !joined; ++i) {
        std::this_thread::sleep_for(500ms);
        joined = std::holds_alternative<sm::Joined>(join_on(C, *code));
    }
    EXPECT_TRUE(joined);
    EXPECT_TRUE(eventually([&] { return readiness(C) == "200 ready\n"; }));
}

// A guesser who spreads its Joins and resumes over every node gets the budget of one relay: ten
// refusals in all (give or take one a node whose count was still on its way to Redis), not ten a
// node, nor ten for each kind. Then each node closes the next guess before looking its code up.
TEST_F(RelayCluster, GuessingSpreadOverNodesMeetsOneBudget) {
    start();
    std::array<std::optional<Link>, 3> guessers;
    for (const std::size_t node : {A, B, C}) {
        auto link = connect_to(node);
        ASSERT_TRUE(link);
        guessers[node].emplace(std::move(*link));
    }
    int refused = 0;
    int next_code = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) {
        for (std::size_t node = 0; node < guessers.size(); ++node) {
            auto& guesser = guessers[node];
            if (guesser) {
                // Node B is sent resumes, the others Joins.
                const int answered = guess_until_cut_off(*guesser, next_code++, 1, node == B);
                refused += answered;
                if (answered == 0) {
                    guesser.reset();
                }
            }
        }
    }
    std::printf("guessing over three nodes: %d refused Joins and resumes (%.1f ms each), then cut off\n",
                refused, 1000 * seconds_since(began) / std::max(refused, 1));
    EXPECT_TRUE(std::none_of(guessers.begin(), guessers.end(),
                             [](const auto& g) { return g.has_value(); }));
    EXPECT_GE(refused, 10);
    EXPECT_LE(refused, 10 + 3);
    auto again = connect_to(A);
    ASSERT_TRUE(again);
    EXPECT_EQ(guess_until_cut_off(*again, next_code, 1), 0) << "a new connection neither";
}

// Joins sent at once on parallel connections to one node meet the same budget as one after
// another: the node looks them up in turn, not all before the first is refused.
TEST_F(RelayCluster, ParallelGuessesOnOneNodeMeetOneBudget) {
    start();
    std::vector<Link> guessers;
    for (int i = 0; i < 20; ++i) {
        auto link = connect_to(A);
        ASSERT_TRUE(link);
        guessers.push_back(std::move(*link));
    }
    // The requests refer to their messages until they are answered.
    std::vector<ClientMessage> joins;
    for (std::size_t i = 0; i < guessers.size(); ++i) {
        std::string chars(JOIN_CODE_LENGTH, '3');
        chars.back() = JOIN_CODE_ALPHABET[i];
        joins.push_back(cm::Join{*JoinCode::from_chars(chars)});
    }
    using Answer = Result<ServerMessage, LinkError>;
    std::vector<std::future<std::optional<Answer>>> answers;
    for (std::size_t i = 0; i < guessers.size(); ++i) {
        answers.push_back(asio::co_spawn(
            runtime_.io,
            [](asio::awaitable<Answer> op) -> asio::awaitable<std::optional<Answer>> {
                co_return co_await std::move(op);
            }(request(guessers[i], joins[i])),
            asio::use_future));
    }
    int refused = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(20s), std::future_status::ready);
        if (*answers[i].get()) {
            ++refused;
        } else {
            const auto reason = guessers[i].connection.close_reason();
            EXPECT_TRUE(reason && reason->code == relay::CLOSE_TOO_MANY_REFUSALS);
        }
    }
    EXPECT_EQ(refused, 10);
}

// Live Sessions from one address count on every node together: at the cap, a Session on a third
// node is refused; once one ends, there is room again.
TEST_F(RelayCluster, SessionsPerAddressHoldAcrossNodes) {
    start({"--sessions-per-address", "2"});
    const auto start_on = [&](std::size_t node) -> std::optional<quic::Error> {
        auto link = connect_to(node);
        EXPECT_TRUE(link);
        if (!link) {
            return std::nullopt;
        }
        auto started = request_on(*link, cm::StartSession{STREAM});
        const auto reason = link->connection.close_reason();
        links_.push_back(std::move(*link));
        if (started && std::holds_alternative<sm::SessionStarted>(*started)) {
            return std::nullopt;
        }
        return reason.value_or(quic::Error{});
    };
    ASSERT_FALSE(start_on(A));
    Link& first = links_.back();
    ASSERT_FALSE(start_on(B));
    const auto refused = start_on(C);
    ASSERT_TRUE(refused) << "a third Session from the address";
    EXPECT_EQ(refused->code, relay::CLOSE_BUSY) << refused->text;

    first.connection.close(relay::CLOSE_NORMAL);
    EXPECT_TRUE(eventually([&] { return !start_on(C); })) << "the ended Session's slot is free";
}

// The Host resumes on another node: that node takes the Session over (a wrong token does not),
// the old origin closes its stale Host connection, and the edges' Viewers go on with the new
// origin. An old origin that was paused meanwhile cannot take the Session back.
TEST_F(RelayCluster, HostResumesOnAnotherNode) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "old origin paused" : "old origin running");
        start({"--grace-period", "30"});
        const auto code = host_on(A);
        ASSERT_TRUE(code);
        auto on_b = std::make_shared<Received>();
        ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code, on_b)));
        Link& viewer = links_.back();
        ASSERT_TRUE(eventually([&] { return on_b->count() >= 5; }));
        Link old_host = std::move(*host_);

        ResumeToken wrong = token_;
        wrong.bytes[0] ^= 1;
        EXPECT_EQ(resume_on(C, *code, wrong), ServerMessage{sm::SessionEnded{}});
        if (paused) {
            nodes_[A].process->signal(SIGSTOP);
        }
        const auto resumed_at = std::chrono::steady_clock::now();
        ASSERT_EQ(resume_on(C, *code, token_), ServerMessage{sm::SessionResumed{}});
        EXPECT_TRUE(hears(viewer, sm::HostReconnected{}));
        std::printf("Host resumed on another node -> edge Viewer hears HostReconnected: %.2f s%s\n",
                    seconds_since(resumed_at), paused ? " (old origin paused)" : "");
        const std::size_t before = on_b->count();
        EXPECT_TRUE(eventually([&] { return on_b->count() >= before + 10; }));
        EXPECT_TRUE(host_hears_count(1));
        if (paused) {
            nodes_[A].process->signal(SIGCONT);
        }
        auto closed = runtime_.run(old_host.connection.closed());
        EXPECT_EQ(closed.code, relay::CLOSE_TAKEN_OVER) << closed.text;
        const auto origin =
            redis_->cli({"HGET", "session:" + std::string(code->chars()), "origin"});
        EXPECT_TRUE(origin && *origin == "node-2") << "the paused node wrote over the newer epoch";
        auto on_a = std::make_shared<Received>();
        EXPECT_TRUE(std::holds_alternative<sm::Joined>(join_on(A, *code, on_a)));
        EXPECT_TRUE(eventually([&] { return on_a->count() >= 10; })) << "fed from the new origin";
        TearDown();
        stop_->store(false);
    }
}

// The Host's connection is lost (its network changed, say) and it resumes on another node: the
// old origin's own Viewers and its edges' Viewers hear that it is back and get its media.
TEST_F(RelayCluster, LostHostResumesOnAnotherNode) {
    start({"--grace-period", "30"});
    const auto proxy = front_to(A);
    const auto started = host_on(A, 5, proxy.get());
    ASSERT_TRUE(started);
    const JoinCode code = *started;
    const ResumeToken token = token_;

    auto on_a = std::make_shared<Received>();
    auto on_b = std::make_shared<Received>();
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(A, code, on_a)));
    Link& viewer_a = links_.back();
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, code, on_b)));
    Link& viewer_b = links_.back();
    ASSERT_TRUE(eventually([&] { return on_a->count() >= 5 && on_b->count() >= 5; }));

    proxy->set_mode(UdpProxy::Mode::DropAll);
    EXPECT_TRUE(hears(viewer_a, sm::HostReconnecting{}));
    EXPECT_TRUE(hears(viewer_b, sm::HostReconnecting{}));
    const auto resumed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(resume_on(C, code, token), ServerMessage{sm::SessionResumed{}});
    EXPECT_TRUE(hears(viewer_a, sm::HostReconnected{})) << nodes_[A].process->errors();
    EXPECT_TRUE(hears(viewer_b, sm::HostReconnected{}));
    std::printf("lost Host resumed on another node -> Viewers hear HostReconnected: %.2f s\n",
                seconds_since(resumed_at));
    const std::size_t before_a = on_a->count(), before_b = on_b->count();
    EXPECT_TRUE(eventually(
        [&] { return on_a->count() >= before_a + 10 && on_b->count() >= before_b + 10; }));
    EXPECT_TRUE(host_hears_count(2));
}

// A front moves the Host's flow to another node mid-Session (a load balancer that re-hashed it,
// say): that node passes the Host's packets to the Session's origin, so the Session goes on without
// a break for a Viewer on a third node, longer than the origin would wait for a silent Host.
TEST_F(RelayCluster, PacketsForAnotherNodesConnectionAreForwarded) {
    start();
    const auto front = front_to(A);
    const auto code = host_on(A, 5, front.get());
    ASSERT_TRUE(code);
    auto on_c = std::make_shared<Received>();
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(C, *code, on_c)));
    ASSERT_TRUE(eventually([&] { return on_c->count() >= 5; }));

    const double accepted = metric(A, "lumivane_relay_connections_total");
    front->retarget(endpoint_of(B));
    const std::size_t before = on_c->count();
    // 100 items take 4 s: the origin drops a Host it has not heard from for 3 s.
    EXPECT_TRUE(eventually([&] { return on_c->count() >= before + 100; }));
    EXPECT_GT(metric(B, "lumivane_relay_cluster_packets_forwarded_total"), 50);
    EXPECT_GT(metric(A, "lumivane_relay_cluster_forwarded_packets_received_total"), 50);
    EXPECT_EQ(metric(A, "lumivane_relay_connections_total"), accepted)
        << "the Host kept its connection";
}

// The origin dies: its edges' Viewers hear that the Host is reconnecting, and that it is back
// once it resumed on another node.
TEST_F(RelayCluster, KilledOriginHandsOverToTheNodeItsHostResumesOn) {
    start({"--grace-period", "30"});
    const auto code = host_on(A);
    ASSERT_TRUE(code);
    auto on_b = std::make_shared<Received>();
    ASSERT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code, on_b)));
    Link& viewer = links_.back();
    ASSERT_TRUE(eventually([&] { return on_b->count() >= 5; }));

    const auto killed_at = std::chrono::steady_clock::now();
    nodes_[A].process->signal(SIGKILL);
    EXPECT_TRUE(hears(viewer, sm::HostReconnecting{}));
    std::printf("origin killed -> edge Viewer hears HostReconnecting: %.2f s\n",
                seconds_since(killed_at));
    const auto resumed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(resume_on(C, *code, token_), ServerMessage{sm::SessionResumed{}});
    EXPECT_TRUE(hears(viewer, sm::HostReconnected{}));
    std::printf("Host resumed on another node -> edge Viewer hears HostReconnected: %.2f s\n",
                seconds_since(resumed_at));
    const std::size_t before = on_b->count();
    EXPECT_TRUE(eventually([&] { return on_b->count() >= before + 10; }));
}

// A node's link answers only the cluster's nodes, and what a peer sends there malformed closes
// that link, not the node.
TEST_F(RelayCluster, LinkRefusesStrangersAndMalformedInput) {
    start();
    const auto code = host_on(A);
    ASSERT_TRUE(code);
    const auto address = redis_->cli({"HGET", "node:node-0", "link"});
    ASSERT_TRUE(address && !address->empty());
    const auto colon = address->rfind(':');
    const asio::ip::udp::endpoint link_at(
        asio::ip::make_address(address->substr(0, colon)),
        static_cast<unsigned short>(std::stoi(address->substr(colon + 1))));
    quic::TransportConfig transport;
    transport.alpn = "vorirozad-node";

    const auto frame = [](std::uint8_t type, Bytes body) {
        Bytes out;
        write_u32(out, static_cast<std::uint32_t>(1 + body.size()));
        write_u8(out, type);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Bytes join_body;
    write_u64(join_body, 7);
    write_join_code(join_body, *code);
    const std::string secret = "a cluster secret of the test's own";
    const Bytes hello = frame(0, Bytes(secret.begin(), secret.end()));
    struct Case {
        const char* what;
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"a Join without the cluster's secret", {frame(1, join_body)}},
        {"a wrong secret", {frame(0, Bytes(secret.size(), 'x'))}},
        {"an unknown message", {hello, frame(9, Bytes(8, 0))}},
        {"a truncated Join", {hello, frame(1, Bytes(5, 0))}},
        {"an answer only an origin sends", {hello, frame(4, Bytes(30, 0))}},
        {"a frame longer than any message", {hello, Bytes{0xff, 0xff, 0xff, 0xff, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fingerprint = parse_server_setting(nodes_[A].server, nodes_[A].fingerprint);
        auto connection = quic::Connection::connect(
            runtime_.io.get_executor(), link_at,
            std::make_shared<PinnedCertificate>(fingerprint->fingerprint), transport);
        ASSERT_TRUE(connection);
        const auto closed = runtime_.run(
            [](quic::Connection link, std::vector<Bytes> frames) -> asio::awaitable<quic::Error> {
                auto control = co_await link.open_bidi();
                if (!control) {
                    co_return control.error();
                }
                for (const auto& f : frames) {
                    (void)co_await control->send.write(f);
                }
                co_return co_await link.closed();
            }(*connection, c.frames));
        EXPECT_EQ(closed.code, relay::CLOSE_PROTOCOL_ERROR) << closed.text;
    }
    EXPECT_TRUE(std::holds_alternative<sm::Joined>(join_on(B, *code))) << "the node serves on";
}

}  // namespace
}  // namespace lumivane
