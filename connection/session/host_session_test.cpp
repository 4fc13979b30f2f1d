// The Host's Session against a real relay on loopback: start, viewer counts, keyframe requests (and
// the relay's keyframe cache that spares them), the polite end, the upload with its congestion
// signals, and resumption through a UDP proxy that black-holes the Host's path. Scripted servers
// give the answers a good relay never gives.
#include "connection/session/host_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "connection/link/deadline.h"
#include "connection/quic/certificate.h"
#include "connection/quic/server.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "tests/support/run.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using EventResult = Result<HostEvent, LinkError>;
using quic::test_support::UdpProxy;

constexpr const char* VERSION = "2026.10.26-5";

const StreamDescription VIDEO_ONLY{{VideoCodec::H264, 1280, 720, 60}, std::nullopt};
const StreamDescription WITH_SOUND{{VideoCodec::H264, 1920, 1080, 30},
                                   AudioFormat{AudioCodec::Opus, 48000, 2}};

using test::Runtime;

// A short idle timeout so that a black-holed path is noticed within a second.
HostSessionOptions quick_loss_options() {
    HostSessionOptions options;
    options.link.app_version = VERSION;
    options.link.transport.idle_timeout = 1s;
    options.link.transport.keep_alive_interval = 300ms;
    return options;
}

Result<HostSession, LinkError> start(Runtime& runtime, const ServerSetting& setting,
                                     const StreamDescription& stream,
                                     HostSessionOptions options = {}) {
    options.link.app_version = VERSION;
    return runtime.run(HostSession::start(setting, stream, options));
}

asio::awaitable<std::optional<EventResult>> optional_event(HostSession* session) {
    co_return co_await session->next_event();
}

// The next event, or none when `timeout` passed first. Races next_event on a strand, as a driver
// that waits for several things at once does.
asio::awaitable<std::optional<EventResult>> event_within(HostSession* session,
                                                         std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timeout);
    auto race = optional_event(session) || timer.async_wait(asio::use_awaitable);
    auto result = co_await std::move(race);
    if (result.index() == 0) {
        co_return std::move(std::get<0>(result));
    }
    co_return std::nullopt;
}

std::optional<EventResult> event_within(Runtime& runtime, HostSession& session,
                                        std::chrono::milliseconds timeout) {
    auto strand = asio::make_strand(runtime.io);
    return runtime.run(run_on(strand, event_within(&session, timeout)), timeout + 5s);
}

std::string event_name(const std::optional<EventResult>& event) {
    if (!event) {
        return "no event";
    }
    if (!*event) {
        return event->error().text();
    }
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, host_event::KeyframeRequest>) {
                return "KeyframeRequest";
            } else if constexpr (std::is_same_v<E, host_event::ViewerCount>) {
                return "ViewerCount " + std::to_string(e.count);
            } else if constexpr (std::is_same_v<E, host_event::Congested>) {
                return "Congested";
            } else if constexpr (std::is_same_v<E, host_event::Clear>) {
                return "Clear";
            } else {
                return "Lost";
            }
        },
        **event);
}

// The next `n` events, sorted by description (the relay sends a count and a keyframe request
// together, in an order nobody relies on).
std::vector<std::string> events(Runtime& runtime, HostSession& session, int n,
                                std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(event_name(event_within(runtime, session, timeout)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Waits, racing next_event, until the session is reconnecting; fails on any event meanwhile.
void await_reconnecting(Runtime& runtime, HostSession& session) {
    const auto deadline = Clock::now() + 10s;
    while (session.state() != HostSession::State::Reconnecting && Clock::now() < deadline) {
        const auto event = event_within(runtime, session, 100ms);
        ASSERT_FALSE(event) << event_name(event);
    }
    ASSERT_EQ(session.state(), HostSession::State::Reconnecting);
}

// --- the Viewer side, straight on the link -------------------------------------------------

Link connect_viewer(Runtime& runtime, const ServerSetting& setting) {
    auto link = runtime.run(connect(setting, LinkOptions{VERSION, {}}));
    if (!link) {
        throw std::runtime_error(link.error().text());
    }
    return std::move(*link);
}

asio::awaitable<Result<ServerMessage, LinkError>> request_on(Link* link, ClientMessage message) {
    co_return co_await request(*link, message);
}
asio::awaitable<Result<ServerMessage, LinkError>> receive_on(Link* link) {
    co_return co_await receive(*link);
}

std::string message_name(const Result<ServerMessage, LinkError>& message) {
    return message ? describe(*message) : message.error().text();
}

std::string viewer_request(Runtime& runtime, Link& viewer, ClientMessage message) {
    return message_name(runtime.run(request_on(&viewer, std::move(message))));
}

std::string viewer_receive(Runtime& runtime, Link& viewer) {
    return message_name(runtime.run(receive_on(&viewer), 10s));
}

asio::awaitable<Result<Bytes, quic::Error>> accept_item_on(quic::Connection connection) {
    auto stream = co_await connection.accept_uni();
    if (!stream) {
        co_return fail(stream.error());
    }
    co_return co_await stream->read_to_end(MAX_MEDIA_ITEM_BYTES);
}

Bytes accept_item(Runtime& runtime, Link& viewer) {
    auto bytes = runtime.run(accept_item_on(viewer.connection), 10s);
    if (!bytes) {
        throw std::runtime_error(bytes.error().text);
    }
    return std::move(*bytes);
}

SoundPacket receive_sound(Runtime& runtime, Link& viewer) {
    auto datagram = runtime.run(viewer.connection.receive_datagram(), 10s);
    if (!datagram) {
        throw std::runtime_error(datagram.error().text);
    }
    return *read_sound(*datagram);
}

MediaItem frame(std::chrono::milliseconds timestamp, bool keyframe, std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7 + timestamp.count());
    }
    return media_item::Frame{VideoCodec::H264, timestamp, keyframe, std::move(payload)};
}

std::string send_item(Runtime& runtime, HostSession& session, const MediaItem& item) {
    auto sent = runtime.run(session.send_item(item));
    return sent ? "sent" : sent.error().text();
}

std::string send_sound(HostSession& session, std::chrono::milliseconds timestamp,
                       Clock::time_point made) {
    const Bytes opus{1, 2, 3};
    auto sent = session.send_sound(timestamp, opus, made);
    return sent ? "sent" : sent.error().text();
}

const std::string ENDED = "Talking to the server failed: the Session has ended.";

// --- tests -------------------------------------------------------------------------------------

TEST(HostSession, CountsViewersAndEndsPolitely) {
    test::TestRelay relay;
    Runtime runtime;
    auto session = start(runtime, relay.setting(), VIDEO_ONLY);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->state(), HostSession::State::Connected);
    EXPECT_EQ(session->grace_period(), relay::RegistryConfig{}.grace_period);

    Link viewer = connect_viewer(runtime, relay.setting());
    const ClientMessage join = client_message::Join{session->code()};
    EXPECT_EQ(viewer_request(runtime, viewer, join),
              describe(ServerMessage{server_message::Joined{VIDEO_ONLY}}));
    EXPECT_EQ(events(runtime, *session, 2),
              (std::vector<std::string>{"KeyframeRequest", "ViewerCount 1"}));

    EXPECT_EQ(viewer_request(runtime, viewer, client_message::Leave{}), "Left");
    EXPECT_EQ(event_name(event_within(runtime, *session, 5s)), "ViewerCount 0");

    // Joining again queues a count and a keyframe request that end() reads past.
    viewer_request(runtime, viewer, join);
    auto ended = runtime.run(session->end());
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(session->state(), HostSession::State::Ended);
    EXPECT_EQ(viewer_receive(runtime, viewer), "SessionEnded");

    EXPECT_EQ(send_item(runtime, *session, frame(0ms, true, 10)), ENDED);
    EXPECT_EQ(send_sound(*session, 0ms, Clock::now()), ENDED);
    EXPECT_EQ(event_name(event_within(runtime, *session, 1s)), "Lost");
    EXPECT_TRUE(runtime.run(session->end())) << "nothing left to end";
}

TEST(HostSession, UploadsItemsAndFreshSound) {
    test::TestRelay relay;
    Runtime runtime;
    auto session = start(runtime, relay.setting(), WITH_SOUND);
    ASSERT_TRUE(session) << session.error().text();
    Link viewer = connect_viewer(runtime, relay.setting());
    viewer_request(runtime, viewer, client_message::Join{session->code()});
    events(runtime, *session, 2);

    StreamDescription resized = WITH_SOUND;
    resized.video.width = 1600;
    resized.video.height = 900;
    const std::vector<MediaItem> items = {
        frame(0ms, true, 100'000),
        frame(16ms, false, 3000),
        media_item::Description{resized},
        frame(33ms, false, 0),
    };
    std::vector<Bytes> sent;
    for (const auto& item : items) {
        ASSERT_EQ(send_item(runtime, *session, item), "sent");
        sent.push_back(write_item(item));
    }
    std::vector<Bytes> received;
    for (std::size_t i = 0; i < items.size(); ++i) {
        received.push_back(accept_item(runtime, viewer));
    }
    // Each item travels on its own stream; the relay forwards them as they complete.
    std::sort(sent.begin(), sent.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, sent);

    const auto now = Clock::now();
    EXPECT_EQ(send_sound(*session, 10ms, now), "sent");
    EXPECT_EQ(send_sound(*session, 20ms, now - 60ms), "sent") << "dropped quietly";
    EXPECT_EQ(send_sound(*session, 30ms, now - 30ms), "sent");
    std::vector<std::chrono::nanoseconds> heard{receive_sound(runtime, viewer).timestamp,
                                                receive_sound(runtime, viewer).timestamp};
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::chrono::nanoseconds>{10ms, 30ms}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay.counters().datagrams_in, 2u);

    // Every frame was acknowledged and left the pending map: no congestion comes.
    EXPECT_EQ(event_name(event_within(runtime, *session, 700ms)), "no event");
}

// Waits until the relay has released `n` items of Hosts to their Viewers (or to nobody).
void await_items_in(const test::TestRelay& relay, std::uint64_t n) {
    const auto deadline = Clock::now() + 10s;
    while (relay.counters().items_in < n && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(relay.counters().items_in, n);
}

TEST(HostSession, AJoiningViewerStartsFromTheCachedKeyframeWithoutAskingTheHost) {
    test::TestRelay relay;
    Runtime runtime;
    auto session = start(runtime, relay.setting(), VIDEO_ONLY);
    ASSERT_TRUE(session) << session.error().text();
    const std::vector<MediaItem> before = {frame(0ms, false, 500), frame(16ms, true, 60'000),
                                           frame(33ms, false, 4000), frame(50ms, false, 0)};
    for (const auto& item : before) {
        ASSERT_EQ(send_item(runtime, *session, item), "sent");
    }
    await_items_in(relay, before.size());

    Link viewer = connect_viewer(runtime, relay.setting());
    viewer_request(runtime, viewer, client_message::Join{session->code()});
    // The keyframe first and everything after it, in order; nothing from before it.
    for (std::size_t i = 1; i < before.size(); ++i) {
        EXPECT_EQ(accept_item(runtime, viewer), write_item(before[i])) << i;
    }
    const MediaItem live = frame(66ms, false, 2000);
    ASSERT_EQ(send_item(runtime, *session, live), "sent");
    EXPECT_EQ(accept_item(runtime, viewer), write_item(live));
    EXPECT_EQ(events(runtime, *session, 1), std::vector<std::string>{"ViewerCount 1"});
    EXPECT_EQ(event_name(event_within(runtime, *session, 500ms)), "no event")
        << "the Host is not asked for a keyframe";
    EXPECT_EQ(relay.counters().items_from_cache, 3u);
}

TEST(HostSession, OverTheCacheBudgetAJoiningViewerWaitsForAFreshKeyframe) {
    relay::RelayConfig config;
    config.budgets.keyframe_cache_bytes = 50'000;
    test::TestRelay relay(config);
    Runtime runtime;
    auto session = start(runtime, relay.setting(), VIDEO_ONLY);
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_EQ(send_item(runtime, *session, frame(0ms, true, 60'000)), "sent");
    ASSERT_EQ(send_item(runtime, *session, frame(16ms, false, 1000)), "sent");
    await_items_in(relay, 2);

    Link viewer = connect_viewer(runtime, relay.setting());
    viewer_request(runtime, viewer, client_message::Join{session->code()});
    EXPECT_EQ(events(runtime, *session, 2),
              (std::vector<std::string>{"KeyframeRequest", "ViewerCount 1"}));
    // A frame before the fresh keyframe is of no use to the Viewer; the keyframe is its first item.
    ASSERT_EQ(send_item(runtime, *session, frame(33ms, false, 1000)), "sent");
    const MediaItem fresh = frame(50ms, true, 40'000);
    ASSERT_EQ(send_item(runtime, *session, fresh), "sent");
    EXPECT_EQ(accept_item(runtime, viewer), write_item(fresh));
    EXPECT_EQ(relay.counters().items_from_cache, 0u);
}

TEST(HostSession, UnacknowledgedFrameGivesCongestedOnceThenClear) {
    test::TestRelay relay;
    UdpProxy proxy(relay.endpoint());
    Runtime runtime;
    auto session = start(runtime, relay.setting_at(proxy.endpoint()), VIDEO_ONLY);
    ASSERT_TRUE(session) << session.error().text();

    proxy.set_mode(UdpProxy::Mode::DropToServer);
    const auto sent = Clock::now();
    ASSERT_EQ(send_item(runtime, *session, frame(0ms, true, 20'000)), "sent");
    EXPECT_EQ(event_name(event_within(runtime, *session, 3s)), "Congested");
    EXPECT_GT(Clock::now() - sent, 500ms);
    EXPECT_EQ(event_name(event_within(runtime, *session, 400ms)), "no event");

    proxy.set_mode(UdpProxy::Mode::Pass);
    EXPECT_EQ(event_name(event_within(runtime, *session, 5s)), "Clear");
}

TEST(HostSession, ResumesAfterLosingThePath) {
    relay::RelayConfig config;
    config.registry.grace_period = 8s;
    test::TestRelay relay(config);
    UdpProxy proxy(relay.endpoint());
    Runtime runtime;
    auto session =
        start(runtime, relay.setting_at(proxy.endpoint()), VIDEO_ONLY, quick_loss_options());
    ASSERT_TRUE(session) << session.error().text();
    Link viewer = connect_viewer(runtime, relay.setting());
    viewer_request(runtime, viewer, client_message::Join{session->code()});
    events(runtime, *session, 2);

    proxy.set_mode(UdpProxy::Mode::DropAll);
    await_reconnecting(runtime, *session);
    // Media while reconnecting is dropped without an error.
    EXPECT_EQ(send_item(runtime, *session, frame(100ms, true, 500)), "sent");
    EXPECT_EQ(send_sound(*session, 100ms, Clock::now()), "sent");
    EXPECT_EQ(viewer_receive(runtime, viewer), "HostReconnecting");

    proxy.set_mode(UdpProxy::Mode::Pass);
    // The resume itself gives no event; the relay's count and keyframe request follow it.
    EXPECT_EQ(events(runtime, *session, 2, 10s),
              (std::vector<std::string>{"KeyframeRequest", "ViewerCount 1"}));
    EXPECT_EQ(session->state(), HostSession::State::Connected);
    EXPECT_EQ(viewer_receive(runtime, viewer), "HostReconnected");

    const MediaItem after = frame(200ms, true, 500);
    ASSERT_EQ(send_item(runtime, *session, after), "sent");
    EXPECT_EQ(accept_item(runtime, viewer), write_item(after)) << "the dropped frame came first";

    auto ended = runtime.run(session->end());
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(viewer_receive(runtime, viewer), "SessionEnded");
}

TEST(HostSession, GracePeriodRunningOutIsLost) {
    relay::RelayConfig config;
    config.registry.grace_period = 1500ms;
    test::TestRelay relay(config);
    UdpProxy proxy(relay.endpoint());
    Runtime runtime;
    auto session =
        start(runtime, relay.setting_at(proxy.endpoint()), VIDEO_ONLY, quick_loss_options());
    ASSERT_TRUE(session) << session.error().text();
    Link viewer = connect_viewer(runtime, relay.setting());
    viewer_request(runtime, viewer, client_message::Join{session->code()});
    events(runtime, *session, 2);

    proxy.set_mode(UdpProxy::Mode::DropAll);
    const auto cut = Clock::now();
    EXPECT_EQ(event_name(event_within(runtime, *session, 10s)), "Lost");
    // About one idle timeout to notice, then the whole grace period of attempts.
    EXPECT_GT(Clock::now() - cut, 2s);
    EXPECT_EQ(session->state(), HostSession::State::Ended);
    EXPECT_EQ(send_item(runtime, *session, frame(0ms, true, 10)), ENDED);
    EXPECT_EQ(send_sound(*session, 0ms, Clock::now()), ENDED);

    EXPECT_EQ(viewer_receive(runtime, viewer), "HostReconnecting");
    EXPECT_EQ(viewer_receive(runtime, viewer), "SessionEnded");
}

// Racing next_event against a timer that keeps winning must not lose the events that arrive
// meanwhile.
TEST(HostSession, CancelledWaitsLoseNoEvent) {
    relay::RelayConfig config;
    config.registry.viewer_keyframe_spacing = 0ms;  // every Join asks: events to count
    test::TestRelay relay(config);
    Runtime runtime;
    auto session = start(runtime, relay.setting(), VIDEO_ONLY);
    ASSERT_TRUE(session) << session.error().text();
    Link viewer = connect_viewer(runtime, relay.setting());
    constexpr int kRounds = 10;
    std::thread churn([&] {
        for (int i = 0; i < kRounds; ++i) {
            viewer_request(runtime, viewer, client_message::Join{session->code()});
            viewer_request(runtime, viewer, client_message::Leave{});
        }
    });
    std::vector<std::string> counts;
    int keyframe_requests = 0;
    const auto deadline = Clock::now() + 15s;
    while (counts.size() < 2 * kRounds && Clock::now() < deadline) {
        const auto event = event_within(runtime, *session, 1ms);
        if (!event) {
            continue;
        }
        const auto name = event_name(event);
        if (name == "KeyframeRequest") {
            ++keyframe_requests;
        } else {
            counts.push_back(name);
        }
    }
    churn.join();
    std::vector<std::string> expected;
    for (int i = 0; i < kRounds; ++i) {
        expected.push_back("ViewerCount 1");
        expected.push_back("ViewerCount 0");
    }
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(keyframe_requests, kRounds);
}

// --- scripted servers ------------------------------------------------------------------------

// A server on our transport that greets every connection and answers each later message with
// what the test scripted for its kind, recording what it received.
class ScriptedRelay {
  public:
    using Script = std::map<std::size_t, std::vector<ServerMessage>>;  // by ClientMessage index

    explicit ScriptedRelay(Script script) : script_(std::move(script)) {
        auto identity = quic::generate_certificate();
        fingerprint_ = *quic::certificate_fingerprint(identity->certificate_pem);
        server_.emplace(std::move(*quic::Server::listen(
            io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *identity)));
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedRelay() {
        asio::post(io_, [this] { server_->close(); });
        std::this_thread::sleep_for(20ms);
        io_.stop();
        thread_.join();
    }

    asio::ip::udp::endpoint endpoint() const { return server_->local_endpoint(); }
    ServerSetting setting_at(const asio::ip::udp::endpoint& address) const {
        ServerSetting setting;
        setting.fingerprint = fingerprint_;
        setting.address = "127.0.0.1:" + std::to_string(address.port());
        return setting;
    }
    std::vector<ClientMessage> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto connection = co_await server_->accept();
            if (!connection) {
                co_return;
            }
            asio::co_spawn(io_, serve(std::move(*connection)), asio::detached);
        }
    }

    asio::awaitable<void> serve(quic::Connection connection) {
        auto control = co_await connection.accept_bidi();
        if (!control) {
            co_return;
        }
        FrameReader reader;
        for (;;) {
            auto body = reader.next();
            if (!body) {
                co_return;
            }
            if (!*body) {
                auto chunk = co_await control->recv.read_chunk();
                if (!chunk || !*chunk) {
                    co_return;
                }
                reader.append(**chunk);
                continue;
            }
            auto message = decode_client(**body);
            if (!message) {
                co_return;
            }
            {
                std::lock_guard lock(mutex_);
                received_.push_back(*message);
            }
            std::vector<ServerMessage> answers;
            if (std::holds_alternative<client_message::Hello>(*message)) {
                answers.push_back(server_message::Welcome{});
            } else if (auto it = script_.find(message->index()); it != script_.end()) {
                answers = it->second;
            }
            for (const auto& answer : answers) {
                const Bytes bytes = encode(answer);
                auto written = co_await control->send.write(bytes);
                if (!written) {
                    co_return;
                }
            }
        }
    }

    const Script script_;
    asio::io_context io_;
    std::optional<quic::Server> server_;
    Fingerprint fingerprint_{};
    mutable std::mutex mutex_;
    std::vector<ClientMessage> received_;
    std::thread thread_;
};

constexpr std::size_t START_SESSION = 1;
constexpr std::size_t END_SESSION = 3;
constexpr std::size_t RESUME_SESSION = 5;

const server_message::SessionStarted SCRIPTED_START{
    *JoinCode::from_chars("ABCDEF"),
    ResumeToken{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    30s,
};

TEST(HostSession, ResumeAnsweredSessionEndedIsLostAtOnce) {
    ScriptedRelay server(
        {{START_SESSION, {SCRIPTED_START}}, {RESUME_SESSION, {server_message::SessionEnded{}}}});
    UdpProxy proxy(server.endpoint());
    Runtime runtime;
    auto session =
        start(runtime, server.setting_at(proxy.endpoint()), VIDEO_ONLY, quick_loss_options());
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->code(), SCRIPTED_START.code);
    // A format change after the start: the resume must announce it.
    session->set_stream(WITH_SOUND);

    proxy.set_mode(UdpProxy::Mode::DropAll);
    await_reconnecting(runtime, *session);
    proxy.set_mode(UdpProxy::Mode::Pass);
    const auto reconnecting = Clock::now();
    EXPECT_EQ(event_name(event_within(runtime, *session, 10s)), "Lost");
    EXPECT_LT(Clock::now() - reconnecting, 5s) << "well within the 30 s grace period";

    const auto received = server.received();
    ASSERT_FALSE(received.empty());
    const auto* resume = std::get_if<client_message::ResumeSession>(&received.back());
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(resume->code, SCRIPTED_START.code);
    EXPECT_EQ(resume->resume_token, SCRIPTED_START.resume_token);
    EXPECT_EQ(resume->stream, WITH_SOUND);
}

// A relay that takes every new connection but never answers ResumeSession: each attempt runs
// into its limit, the next follows after the pause, and the grace period bounds them all.
TEST(HostSession, UnansweredResumesRetryUntilTheGracePeriodPasses) {
    server_message::SessionStarted started = SCRIPTED_START;
    started.grace_period = 2s;
    ScriptedRelay server({{START_SESSION, {started}}});
    UdpProxy proxy(server.endpoint());
    Runtime runtime;
    HostSessionOptions options = quick_loss_options();
    options.resume_attempt_limit = 400ms;
    options.retry_pause = 100ms;
    auto session = start(runtime, server.setting_at(proxy.endpoint()), VIDEO_ONLY, options);
    ASSERT_TRUE(session) << session.error().text();

    proxy.set_mode(UdpProxy::Mode::DropAll);
    await_reconnecting(runtime, *session);
    proxy.set_mode(UdpProxy::Mode::Pass);
    const auto reconnecting = Clock::now();
    EXPECT_EQ(event_name(event_within(runtime, *session, 10s)), "Lost");
    const auto elapsed = Clock::now() - reconnecting;
    EXPECT_GT(elapsed, 1500ms);
    EXPECT_LT(elapsed, 3500ms);

    const auto received = server.received();
    const auto resumes = std::count_if(received.begin(), received.end(), [](const auto& m) {
        return std::holds_alternative<client_message::ResumeSession>(m);
    });
    // One attempt every 500 ms for 2 s; the first may lose its handshake to the black hole.
    EXPECT_GE(resumes, 2);
    EXPECT_LE(resumes, 5);
}

TEST(HostSession, UnexpectedAnswersEndTheSession) {
    const std::string unexpected =
        "Talking to the server failed: unexpected answer from the server: ";
    Runtime runtime;
    {
        ScriptedRelay server({{START_SESSION, {server_message::Welcome{}}}});
        auto session = start(runtime, server.setting_at(server.endpoint()), VIDEO_ONLY);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().text(), unexpected + "Welcome.");
    }
    {
        // SessionEnded that the Host did not ask for.
        ScriptedRelay server({{START_SESSION, {SCRIPTED_START, server_message::SessionEnded{}}}});
        auto session = start(runtime, server.setting_at(server.endpoint()), VIDEO_ONLY);
        ASSERT_TRUE(session) << session.error().text();
        EXPECT_EQ(event_name(event_within(runtime, *session, 5s)), unexpected + "SessionEnded.");
        EXPECT_EQ(session->state(), HostSession::State::Ended);
    }
    {
        // While ending, counts are ignored but a greeting is not.
        ScriptedRelay server(
            {{START_SESSION, {SCRIPTED_START}},
             {END_SESSION, {server_message::ViewerCount{2}, server_message::Welcome{}}}});
        auto session = start(runtime, server.setting_at(server.endpoint()), VIDEO_ONLY);
        ASSERT_TRUE(session) << session.error().text();
        auto ended = runtime.run(session->end());
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().text(), unexpected + "Welcome.");
    }
}

}  // namespace
}  // namespace lumivane
