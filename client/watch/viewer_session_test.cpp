// The Viewer session against a real relay on loopback, with the Host played by the test through
// the server link, and against a scripted relay for what a good relay never sends.
#include "client/watch/viewer_session.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/quic/certificate.h"
#include "connection/quic/server.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "protocol/media.h"
#include "tests/support/run.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quic::test_support::UdpProxy;

// Both the Viewer and the test Host announce this version through viewer_options, so the relay
// sees the same one from each side.
constexpr const char* VERSION = "2026.10.26-5";
// The upper bound for every blocking wait here (log entries, task end, take_joined, frames, relay
// close), so a session that hangs fails an expectation instead of hanging the test.
constexpr auto WAIT = 10s;
// How long a scripted relay waits around a reset it sends (see send_stream).
constexpr auto RESET_HEAD_START = 100ms;

// A Host stream with an audio format, so ViewerJoined is expected to carry an Audio pair;
// WITHOUT_SOUND leaves it empty and is also what ScriptedRelay answers a Join with by default.
const StreamDescription WITH_SOUND{{VideoCodec::H264, 1280, 720, 30},
                                   AudioFormat{AudioCodec::Opus, 48000, 2}};
const StreamDescription WITHOUT_SOUND{{VideoCodec::H264, 1920, 1080, 60}, std::nullopt};

using test::Runtime;

// A deterministic, non-constant payload: byte i is seed + 7i + i/256, truncated to 8 bits. With
// seed 1 it starts 1, 8, 15, and at i = 256 it is (1 + 1792 + 1) mod 256 = 2. Different seeds keep
// frames apart when compared.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// Timestamps are given in microseconds, so 33'333 is one frame later at 30 frames per second.
media_item::Frame frame(bool keyframe, std::int64_t timestamp_us, Bytes payload) {
    return {VideoCodec::H264, std::chrono::microseconds(timestamp_us), keyframe,
            std::move(payload)};
}

// What the session reported, in order, and whether its task has ended.
class RecordingEvents : public ViewerEvents {
  public:
    // Besides logging, keeps the payload for take_joined, since its channels are what the tests
    // read frames and sound from; the notify wakes both take_joined and wait_for_log.
    void joined(ViewerJoined joined) override {
        std::lock_guard lock(mutex_);
        log_.push_back("joined");
        joined_ = std::move(joined);
        changed_.notify_all();
    }
    void host_reconnecting() override { record("host reconnecting"); }
    void host_reconnected() override { record("host reconnected"); }
    void ended_with_text(std::string text) override { record(std::move(text)); }

    // Called from the co_spawn completion handler in Viewer however watch finished. It is kept
    // apart from the log, so outcome can wait for the task itself rather than for its last report.
    void task_ended() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // Returns a copy taken under the lock, so callers compare it without holding the mutex while
    // the task may still report.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Waits until the log has `count` entries.
    bool wait_for_log(std::size_t count, std::chrono::milliseconds timeout = WAIT) {
        std::unique_lock lock(mutex_);
        // False on timeout; the predicate also guards against spurious wakeups and against entries
        // that came before the wait began.
        return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
    }
    bool wait_for_end(std::chrono::milliseconds timeout = WAIT) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }
    // Returns as soon as joined arrives or the task ends. On an end without joining, or on
    // timeout, the result is empty, so one ASSERT_TRUE catches both cases.
    std::optional<ViewerJoined> take_joined() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, WAIT, [&] { return joined_.has_value() || ended_; });
        // Moving out and resetting means a later call waits for a fresh joined instead of
        // returning the same one twice.
        auto joined = std::move(joined_);
        joined_.reset();
        return joined;
    }

  private:
    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
        changed_.notify_all();
    }

    // Mutable so the const accessors log and ended can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    std::optional<ViewerJoined> joined_;
    bool ended_ = false;
};

// The test version, with the remaining options left default-initialised.
LinkOptions viewer_options() {
    return LinkOptions{VERSION, {}};
}

// One Viewer session task on the runtime, as the main window starts it.
struct Viewer {
    // Shared with the task and its completion handler, so the recorder outlives whichever of them
    // finishes last.
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    StopSender leave;

    Viewer(Runtime& runtime, std::string code, const ServerSetting& setting,
           LinkOptions options = viewer_options()) {
        // The sender stays with the test to make the task leave; the receiver goes into watch.
        auto [sender, receiver] = make_stop_signal(runtime.io.get_executor());
        leave = std::move(sender);
        // The awaitable is built into a named value before co_spawn, as the header asks for g++
        // 12.
        auto task =
            watch(std::move(code), setting, std::move(options), events, std::move(receiver));
        // The handler ignores the exception pointer and marks the end in every case; it captures
        // its own copy of events.
        asio::co_spawn(runtime.io, std::move(task),
                       [events = events](std::exception_ptr) { events->task_ended(); });
    }

    // Nothing may be left running when the runtime goes (a task suspended in the transport would
    // never be freed).
    ~Viewer() {
        // Ends the task before the runtime goes; if the task has already ended, the wait returns
        // at once.
        leave.send();
        EXPECT_TRUE(events->wait_for_end()) << "the session task did not end";
    }

    // The log once the task has ended.
    std::vector<std::string> outcome() {
        EXPECT_TRUE(events->wait_for_end()) << "the session task did not end";
        // Read only after the task ended, so no report can be added after the snapshot.
        return events->log();
    }
};

// The Host, played through the server link.
struct TestHost {
    Runtime& runtime;
    Link link;
    // Replaced by start with the code the relay assigned.
    JoinCode code = *JoinCode::from_chars("222222");
    // Kept so a later connection can resume this Session with ResumeSession.
    ResumeToken token;

    TestHost(Runtime& runtime, const ServerSetting& setting, LinkOptions options = viewer_options())
        : runtime(runtime) {
        // Connects synchronously on the runtime; a constructor cannot return the error, so a
        // failure throws and fails the test.
        auto op = connect(setting, std::move(options));
        auto connected = test::run_blocking(runtime.io, std::move(op));
        if (!connected)
            throw std::runtime_error(connected.error().text());
        link = std::move(*connected);
    }

    template <class Work>
    auto run(Work work) {
        // work is called here, so the coroutine is created only when run is entered; the test
        // thread blocks until it completes on the runtime.
        return test::run_blocking(runtime.io, work());
    }

    void start(const StreamDescription& stream) {
        const ClientMessage start = client_message::StartSession{stream};
        auto answer = run([&]() { return request(link, start); });
        // std::get throws if the relay answered with anything but SessionStarted, which fails the
        // test at this point.
        auto& started = std::get<server_message::SessionStarted>(answer.value());
        code = started.code;
        token = started.resume_token;
    }

    void send(const ClientMessage& message) {
        // A failed send fails the test through the assertion; the return value carries nothing
        // else.
        ASSERT_TRUE(run([&]() { return lumivane::send(link, message); }));
    }

    // The next message the relay sent, skipping keyframe requests.
    ServerMessage receive() {
        // Keyframe requests can arrive at any time after a Viewer joins, so they would otherwise
        // break exact comparisons of the relay's other messages.
        for (;;) {
            auto message = run([&]() { return lumivane::receive(link); });
            if (!std::holds_alternative<server_message::KeyframeRequest>(message.value()))
                return *message;
        }
    }

    // One item on its own stream; returns once the relay has acknowledged all of it, so that
    // items reach the relay in order.
    void send_item(const MediaItem& item) {
        const Bytes bytes = write_item(item);
        auto sent = run([&]() -> asio::awaitable<bool> {
            auto stream = co_await link.connection.open_uni();
            // Failing to open a stream yields false, which the assertion below reports.
            if (!stream)
                co_return false;
            // The second argument finishes the stream with its last write, so the relay can tell
            // the item is complete.
            auto written = co_await stream->write(bytes, true);
            auto done = co_await stream->done();
            co_return written&& done;
        });
        ASSERT_TRUE(sent);
    }

    // Half of an item, then the stream is reset.
    void abandon_item(const MediaItem& item) {
        const Bytes bytes = write_item(item);
        auto sent = run([&]() -> asio::awaitable<bool> {
            auto stream = co_await link.connection.open_uni();
            if (!stream)
                co_return false;
            // Writes half of the encoded item, rounded down, without finishing the stream. A
            // payload of 100'000 bytes thus ends partway through the payload.
            auto written = co_await stream->write(ByteView(bytes).first(bytes.size() / 2));
            // Reset with application error code 0; the relay never receives the rest of the item.
            stream->reset(0);
            co_return bool(written);
        });
        ASSERT_TRUE(sent);
    }

    // Sound travels as unreliable datagrams, not on streams, so nothing here waits for an
    // acknowledgement.
    void send_datagram(const Bytes& bytes) { ASSERT_TRUE(link.connection.send_datagram(bytes)); }
};

void expect_frame(Channel<VideoMessage>& video, const media_item::Frame& sent,
                  Clock::time_point sent_before) {
    // An empty result means nothing came within WAIT.
    auto message = video.receive_until(Clock::now() + WAIT);
    ASSERT_TRUE(message) << "no frame";
    const auto* received = std::get_if<VideoMessage::Frame>(&message->body);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->access_unit, sent.payload);
    EXPECT_EQ(received->timestamp, sent.timestamp);
    EXPECT_EQ(received->keyframe, sent.keyframe);
    // arrival must be a steady-clock stamp taken between the send and now, so the session stamps
    // it on reception and does not derive it from the frame's media timestamp.
    EXPECT_GE(received->arrival, sent_before);
    EXPECT_LE(received->arrival, Clock::now());
}

// A relay on our transport that greets, answers the Join with `join_answer` (or never answers),
// then, if it said Joined, runs the test's script on the Viewer's connection. It records the
// client's messages.
class ScriptedRelay {
  public:
    // The relay end of one Viewer connection. control_send and control_recv are the bidirectional
    // stream the Viewer opened, reader turns its bytes into frames, and heard records each decoded
    // message.
    struct Peer {
        quic::Connection connection;
        quic::SendStream control_send;
        quic::RecvStream control_recv;
        FrameReader reader;
        std::function<void(const ClientMessage&)> heard;

        // Writes one encoded frame without finishing the stream, so more messages can follow on
        // it.
        asio::awaitable<bool> send(const ServerMessage& message) {
            const Bytes frame = encode(message);
            auto written = co_await control_send.write(frame);
            co_return bool(written);
        }
        asio::awaitable<std::optional<ClientMessage>> receive() {
            for (;;) {
                // next has three outcomes: falsy on broken framing, a present-but-empty result
                // when more bytes are needed, or a complete body.
                auto body = reader.next();
                if (!body)
                    co_return std::nullopt;
                if (*body) {
                    auto message = decode_client(**body);
                    // An undecodable body ends receiving just as a closed stream does, which ends
                    // serve's listening loop.
                    if (!message)
                        co_return std::nullopt;
                    heard(*message);
                    co_return *message;
                }
                auto chunk = co_await control_recv.read_chunk();
                // A failed read and the end of the stream both count as the Viewer having gone.
                if (!chunk || !*chunk)
                    co_return std::nullopt;
                reader.append(**chunk);
            }
        }
        // One item's bytes on its own stream; with `reset_midway` only half, then a reset.
        asio::awaitable<bool> send_stream(const Bytes& bytes, bool reset_midway = false) {
            auto stream = co_await connection.open_uni();
            if (!stream)
                co_return false;
            if (reset_midway) {
                // No finish flag here, so the stream stays open until the reset below.
                auto written = co_await stream->write(ByteView(bytes).first(bytes.size() / 2));
                // The transport shows the Viewer a stream only once some of its data arrived,
                // and hands streams over in the order their first frames arrive: let the data go
                // out before the reset, and the reset before the next stream.
                asio::steady_timer pause(co_await asio::this_coro::executor, RESET_HEAD_START);
                co_await pause.async_wait(asio::use_awaitable);
                stream->reset(0);
                pause.expires_after(RESET_HEAD_START);
                co_await pause.async_wait(asio::use_awaitable);
                co_return bool(written);
            }
            // Unlike TestHost::send_item, this does not wait for the Viewer to acknowledge the
            // data.
            auto written = co_await stream->write(bytes, true);
            co_return bool(written);
        }
    };
    using Script = std::function<asio::awaitable<void>(Peer&)>;

    // With no answer, the relay never replies to the Join; with any answer other than Joined, the
    // script is skipped.
    explicit ScriptedRelay(Script script, std::optional<ServerMessage> join_answer = ServerMessage(
                                              server_message::Joined{WITHOUT_SOUND})) {
        // A fresh certificate per relay; its fingerprint goes into setting so the Viewer pins
        // exactly this relay.
        auto identity = quic::generate_certificate();
        fingerprint_ = *quic::certificate_fingerprint(identity->certificate_pem);
        // Port 0 lets the system pick a free port; setting reads the real one back from
        // local_endpoint.
        server_.emplace(std::move(*quic::Server::listen(
            io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *identity)));
        // serve is spawned before the thread starts, so it is queued by the time io_ runs. Being
        // detached, it simply stops on any failure.
        asio::co_spawn(io_, serve(std::move(script), std::move(join_answer)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The close is posted to io_'s thread, where server_ is used. The short sleep lets it go out
    // before stop makes run return, even if serve is still suspended.
    ~ScriptedRelay() {
        asio::post(io_, [this] { server_->close(); });
        std::this_thread::sleep_for(20ms);
        io_.stop();
        thread_.join();
    }

    ServerSetting setting() const {
        ServerSetting setting;
        setting.fingerprint = fingerprint_;
        // Loopback only, matching the address listen bound to.
        setting.address = "127.0.0.1:" + std::to_string(server_->local_endpoint().port());
        return setting;
    }

    // The client's messages so far, by tag name, and "closed" once its connection has ended.
    std::vector<std::string> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    // "closed" is heard only after the connection has ended, so being the last entry means the
    // Viewer is fully gone.
    bool wait_until_closed(std::chrono::milliseconds timeout = WAIT) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return !heard_.empty() && heard_.back() == "closed"; });
    }

  private:
    void hear(std::string what) {
        std::lock_guard lock(mutex_);
        heard_.push_back(std::move(what));
        changed_.notify_all();
    }
    // Indexed by the variant's alternative, so this array's order must follow ClientMessage's
    // alternatives: index 2 reads as Join.
    static std::string name(const ClientMessage& message) {
        static const char* const names[] = {"Hello",      "StartSession", "Join",
                                            "EndSession", "Leave",        "ResumeSession"};
        return names[message.index()];
    }

    asio::awaitable<void> serve(Script script, std::optional<ServerMessage> join_answer) {
        // Only the first connection is served, so each ScriptedRelay takes one Viewer.
        auto connection = co_await server_->accept();
        if (!connection)
            co_return;
        auto control = co_await connection->accept_bidi();
        if (!control)
            co_return;
        Peer peer{*connection, std::move(control->send), std::move(control->recv), {}, {}};
        peer.heard = [this](const ClientMessage& message) { hear(name(message)); };
        // Whatever comes first is taken as the greeting; the heard log still records its real
        // name.
        auto hello = co_await peer.receive();
        if (!hello)
            co_return;
        const ServerMessage welcome = server_message::Welcome{};
        co_await peer.send(welcome);
        auto join = co_await peer.receive();
        if (!join)
            co_return;
        // Without an answer, serve goes straight to listening, which leaves the Viewer waiting on
        // its Join.
        if (join_answer) {
            co_await peer.send(*join_answer);
            if (script && std::holds_alternative<server_message::Joined>(*join_answer))
                co_await script(peer);
        }
        // Keep listening until the Viewer goes, and let it go politely.
        for (;;) {
            auto message = co_await peer.receive();
            if (!message)
                break;
            // Any Leave is answered with Left, including one the script did not consume.
            if (std::holds_alternative<client_message::Leave>(*message)) {
                const ServerMessage left = server_message::Left{};
                co_await peer.send(left);
            }
        }
        // Waits for the whole connection to end, not just the control stream, before recording
        // "closed".
        co_await peer.connection.closed();
        hear("closed");
    }

    asio::io_context io_;
    // Optional because the server can only be made in the constructor body, once io_ exists.
    std::optional<quic::Server> server_;
    Fingerprint fingerprint_{};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> heard_;
};

// The same text is expected for input that is not a code and for a well-formed code no Session
// has.
const std::string NO_SUCH_SESSION = "There's no Session with that code. Check it with the Host.";

// --- joining ---------------------------------------------------------------------------------

TEST(ViewerSession, RefusedJoinsEndWithTheirTexts) {
    relay::RelayConfig config;
    // A single Viewer slot, so a second Viewer of the same Session is refused as full.
    config.registry.max_viewers = 1;
    test::TestRelay relay(config);
    Runtime runtime;

    // Not a code: nobody is asked.
    for (const char* typed : {"", "   ", "ABC-DE", "ABCDEFG", "ABC-DE0", "I23456"}) {
        // Each Viewer is destroyed at the end of its iteration, which waits for its task, before
        // the next one starts.
        Viewer viewer(runtime, typed, relay.setting());
        EXPECT_EQ(viewer.outcome(), std::vector<std::string>{NO_SUCH_SESSION}) << typed;
    }
    // No malformed code reached the relay: the session refuses them before connecting.
    EXPECT_EQ(relay.counters().connections, 0u);

    TestHost host(runtime, relay.setting());
    host.start(WITH_SOUND);
    // Picks whichever of the two codes differs from the Host's, so it is well formed but unknown.
    const std::string other = host.code.chars() == "222222" ? "333333" : "222222";
    Viewer unknown(runtime, other, relay.setting());
    EXPECT_EQ(unknown.outcome(), std::vector<std::string>{NO_SUCH_SESSION});

    // Typed in lower case with the dash: still the Session's code.
    std::string typed = display(host.code);
    for (auto& c : typed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Viewer first(runtime, typed, relay.setting());
    // first now holds the only slot and keeps it until the test ends.
    ASSERT_TRUE(first.events->take_joined());
    Viewer second(runtime, typed, relay.setting());
    EXPECT_EQ(second.outcome(), std::vector<std::string>{"That Session is full."});
    // Refusing the second Viewer does not disturb the first.
    EXPECT_FALSE(first.events->ended());
}

TEST(ViewerSession, UnexpectedJoinAnswerEndsTheSession) {
    // The Join is answered with ViewerCount, which is not a Join answer; with no script, nothing
    // else follows.
    ScriptedRelay scripted(nullptr, ServerMessage(server_message::ViewerCount{3}));
    Runtime runtime;
    // Any well-formed code works here; the scripted relay does not check it.
    Viewer viewer(runtime, "222222", scripted.setting());
    EXPECT_EQ(viewer.outcome(),
              std::vector<std::string>{"Talking to the server failed: unexpected answer from the "
                                       "server: ViewerCount { count: 3 }."});
}

// --- watching through the relay --------------------------------------------------------------

TEST(ViewerSession, HandsOnFramesAndSoundAsTheHostSentThem) {
    // Each pass gets its own relay and runtime, so nothing carries over between the two streams.
    for (const auto& stream : {WITH_SOUND, WITHOUT_SOUND}) {
        SCOPED_TRACE(stream.audio ? "with sound" : "without sound");
        test::TestRelay relay;
        Runtime runtime;
        TestHost host(runtime, relay.setting());
        host.start(stream);
        Viewer viewer(runtime, display(host.code), relay.setting());
        auto joined = viewer.events->take_joined();
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->format, stream.video);
        EXPECT_EQ(joined->audio.has_value(), stream.audio.has_value());

        const auto before = Clock::now();
        // A large keyframe, a small delta and an empty payload: even the empty frame must reach
        // the video thread.
        const media_item::Frame frames[] = {
            frame(true, 0, pattern(200'000, 1)),
            frame(false, 33'333, pattern(3'000, 2)),
            frame(false, 66'666, {}),
        };
        host.send_item(frames[0]);
        host.send_item(frames[1]);
        // A new format: kept by the session, nothing for the media threads.
        host.send_item(media_item::Description{{{VideoCodec::H264, 640, 360, 30}, stream.audio}});
        host.send_item(frames[2]);
        // Sound: a packet, a datagram too short for its timestamp, an empty packet.
        host.send_datagram(write_sound(10ms, Bytes{1, 2, 3}));
        host.send_datagram(Bytes(7, 0));
        host.send_datagram(write_sound(20ms, {}));

        // Frames are expected in sending order, which send_item's wait for acknowledgement
        // guarantees at the relay.
        for (const auto& sent : frames)
            expect_frame(joined->video_receiver, sent, before);
        if (stream.audio) {
            auto& audio = joined->audio->receiver;
            // Only two packets are expected: the seven-byte datagram is dropped without a message,
            // and the check after the loop proves nothing else came.
            for (const auto& [timestamp, bytes] :
                 {std::pair{10ms, Bytes{1, 2, 3}}, std::pair{20ms, Bytes{}}}) {
                auto message = audio.receive_until(Clock::now() + WAIT);
                ASSERT_TRUE(message);
                const auto& packet = std::get<AudioMessage::Packet>(message->body);
                EXPECT_EQ(packet.timestamp, timestamp);
                EXPECT_EQ(packet.bytes, bytes);
            }
            EXPECT_FALSE(audio.receive_until(Clock::now() + 200ms));
        }
        // The Description and the sound produced no video message.
        EXPECT_FALSE(joined->video_receiver.receive_until(Clock::now() + 100ms));

        host.send(client_message::EndSession{});
        // The Host's EndSession reaches the Viewer as the text "Session ended." and nothing else.
        EXPECT_EQ(viewer.outcome(), (std::vector<std::string>{"joined", "Session ended."}));
        // The task let go of its senders: only the Viewer window's own keep the channels open.
        joined->video_sender = {};
        // closed_and_empty needs every sender gone; the test dropped its own copy just above.
        EXPECT_TRUE(joined->video_receiver.closed_and_empty());
    }
}

TEST(ViewerSession, AfterAResetStreamWaitsForTheNextKeyframe) {
    test::TestRelay relay;
    Runtime runtime;
    TestHost host(runtime, relay.setting());
    host.start(WITHOUT_SOUND);
    Viewer viewer(runtime, display(host.code), relay.setting());
    auto joined = viewer.events->take_joined();
    ASSERT_TRUE(joined);

    const auto before = Clock::now();
    const auto first = frame(true, 0, pattern(10'000, 1));
    const auto keyframe = frame(true, 100'000, pattern(20'000, 4));
    const auto after = frame(false, 133'333, pattern(1'000, 5));
    host.send_item(first);
    // The abandoned delta and the delta after it must not be delivered; delivery resumes with the
    // keyframe.
    host.abandon_item(frame(false, 33'333, pattern(100'000, 2)));
    host.send_item(frame(false, 66'666, pattern(1'000, 3)));
    host.send_item(keyframe);
    host.send_item(after);

    expect_frame(joined->video_receiver, first, before);
    expect_frame(joined->video_receiver, keyframe, before);
    expect_frame(joined->video_receiver, after, before);
    // Nothing beyond the three expected frames arrived.
    EXPECT_FALSE(joined->video_receiver.receive_until(Clock::now() + 100ms));
}

TEST(ViewerSession, ReportsTheHostReconnecting) {
    // The relay notices the Host's loss after its short idle timeout; keep-alives keep everyone
    // else's connections up.
    quic::TransportConfig relay_transport;
    relay_transport.idle_timeout = 1s;
    test::TestRelay relay({}, relay_transport);
    // Only the Host goes through the proxy, so it alone can be cut off while the Viewer keeps its
    // direct connection.
    UdpProxy proxy(relay.endpoint());
    Runtime runtime;
    LinkOptions options = viewer_options();
    options.transport.keep_alive_interval = 200ms;
    options.transport.idle_timeout = 1s;

    auto host = std::make_unique<TestHost>(runtime, relay.setting_at(proxy.endpoint()), options);
    host->start(WITH_SOUND);
    // Copied before the Host is destroyed, for the ResumeSession below.
    const JoinCode code = host->code;
    const ResumeToken token = host->token;
    Viewer viewer(runtime, display(code), relay.setting(), options);
    ASSERT_TRUE(viewer.events->take_joined());

    // From here the Host's packets are dropped. The Viewer's second report must be host
    // reconnecting, once the relay gives up on the Host.
    proxy.set_mode(UdpProxy::Mode::DropAll);
    ASSERT_TRUE(viewer.events->wait_for_log(2));
    // The old Host link is gone before the new one resumes, as after a real loss.
    host.reset();
    TestHost resumed(runtime, relay.setting(), options);
    const ClientMessage resume = client_message::ResumeSession{code, token, WITH_SOUND};
    auto answer = resumed.run([&]() { return request(resumed.link, resume); });
    ASSERT_TRUE(answer);
    // The same code, token and stream must resume the Session rather than start a new one.
    EXPECT_TRUE(std::holds_alternative<server_message::SessionResumed>(*answer));
    // The third report is host reconnected, which the resume causes.
    ASSERT_TRUE(viewer.events->wait_for_log(3));

    resumed.send(client_message::EndSession{});
    EXPECT_EQ(viewer.outcome(), (std::vector<std::string>{"joined", "host reconnecting",
                                                          "host reconnected", "Session ended."}));
}

// The relay closing every connection ends the control stream, the media streams and the sound
// at once: each source has its failure to hand over, and the task still ends after the first.
TEST(ViewerSession, EndsWhenTheRelayClosesTheConnection) {
    for (const auto& stream : {WITH_SOUND, WITHOUT_SOUND}) {
        SCOPED_TRACE(stream.audio ? "with sound" : "without sound");
        test::TestRelay relay;
        Runtime runtime;
        TestHost host(runtime, relay.setting());
        host.start(stream);
        Viewer viewer(runtime, display(host.code), relay.setting());
        auto joined = viewer.events->take_joined();
        ASSERT_TRUE(joined);
        host.send_item(frame(true, 0, pattern(1'000, 1)));
        // One frame is delivered first, so the media streams are in use when the relay stops.
        ASSERT_TRUE(joined->video_receiver.receive_until(Clock::now() + WAIT));

        // A stopping relay resets its Hosts first (so that they resume) and closes the rest:
        // the Viewer may hear its Session end just before its own connection closes.
        relay.relay().stop();
        const auto outcome = viewer.outcome();
        // Exactly two entries: the task ends after the first failure, whichever source reports it.
        ASSERT_EQ(outcome.size(), 2u);
        EXPECT_EQ(outcome[0], "joined");
        EXPECT_TRUE(outcome[1] == "Session ended." ||
                    outcome[1] ==
                        "Talking to the server failed: the peer closed the connection (code 0).")
            << outcome[1];
    }
}

// --- leaving and ending quietly --------------------------------------------------------------

TEST(ViewerSession, LeavingWhileWatchingSaysGoodbyeAndReportsNothing) {
    test::TestRelay relay;
    Runtime runtime;
    TestHost host(runtime, relay.setting());
    host.start(WITH_SOUND);
    Viewer viewer(runtime, display(host.code), relay.setting());
    ASSERT_TRUE(viewer.events->take_joined());
    // The relay tells the Host its viewer count; receive skips any keyframe requests in between.
    EXPECT_EQ(host.receive(), ServerMessage(server_message::ViewerCount{1}));

    viewer.leave.send();
    // Leaving is reported by the task's end alone, with no text.
    EXPECT_EQ(viewer.outcome(), std::vector<std::string>{"joined"});
    // The count drops back to 0, so the relay saw the Viewer go.
    EXPECT_EQ(host.receive(), ServerMessage(server_message::ViewerCount{0}));
}

// While leaving, the Host's comings and goings are skipped and the task waits for Left.
TEST(ViewerSession, LeavingWaitsForLeftPastHostNotices) {
    // Atomic because the script runs on the relay's thread while the test reads the flag.
    std::atomic<bool> left_sent{false};
    ScriptedRelay scripted([&](ScriptedRelay::Peer& peer) -> asio::awaitable<void> {
        auto leave = co_await peer.receive();
        if (!leave || !std::holds_alternative<client_message::Leave>(*leave))
            co_return;
        // A Host notice sent after the Leave, which the leaving task must skip without reporting
        // it.
        const ServerMessage reconnecting = server_message::HostReconnecting{};
        co_await peer.send(reconnecting);
        // The delay makes the test tell whether the task waited for Left or just disconnected.
        asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
        co_await pause.async_wait(asio::use_awaitable);
        left_sent = true;
        const ServerMessage left = server_message::Left{};
        co_await peer.send(left);
    });
    Runtime runtime;
    Viewer viewer(runtime, "222222", scripted.setting());
    ASSERT_TRUE(viewer.events->take_joined());
    viewer.leave = StopSender();  // dropping the sender counts as leaving
    EXPECT_EQ(viewer.outcome(), std::vector<std::string>{"joined"});
    // The task ended only after Left was on its way, so it waited.
    EXPECT_TRUE(left_sent);
    EXPECT_TRUE(scripted.wait_until_closed());
    // Nothing beyond the Leave was sent, and the Viewer closed after Left.
    EXPECT_EQ(scripted.heard(), (std::vector<std::string>{"Hello", "Join", "Leave", "closed"}));
}

TEST(ViewerSession, LeavingWhileJoiningSendsNothing) {
    // Before the relay answers the Join: the connection is dropped without a Leave.
    {
        // No answer to the Join, so the task is still joining when it leaves.
        ScriptedRelay silent(nullptr, std::nullopt);
        Runtime runtime;
        Viewer viewer(runtime, "222222", silent.setting());
        // Wait until the Join is out.
        for (int i = 0; i < 1000 && silent.heard().size() < 2; ++i)
            std::this_thread::sleep_for(5ms);
        viewer.leave.send();
        // A one-second bound, well under WAIT, so the task must end promptly instead of waiting
        // for an answer.
        EXPECT_TRUE(viewer.events->wait_for_end(1s));
        EXPECT_TRUE(viewer.events->log().empty());
        EXPECT_TRUE(silent.wait_until_closed());
        // No Leave among the messages: before joining, the task just disconnects.
        EXPECT_EQ(silent.heard(), (std::vector<std::string>{"Hello", "Join", "closed"}));
    }
    // During the handshake, which the relay never sees: the task does not wait for it.
    {
        test::TestRelay relay;
        UdpProxy proxy(relay.endpoint());
        // Every packet is dropped, so the handshake can never complete.
        proxy.set_mode(UdpProxy::Mode::DropAll);
        Runtime runtime;
        ServerSetting setting = relay.setting_at(proxy.endpoint());
        // Longer than the one-second wait below, so an ended task proves it did not wait out the
        // handshake.
        setting.connect_timeout = 2s;
        const auto start = Clock::now();
        Viewer viewer(runtime, "222222", setting);
        std::this_thread::sleep_for(100ms);
        viewer.leave.send();
        EXPECT_TRUE(viewer.events->wait_for_end(1s));
        EXPECT_TRUE(viewer.events->log().empty());
        // The relay never saw a connection at all.
        EXPECT_EQ(relay.counters().connections, 0u);
        // The abandoned handshake gives up on its own; let it before the runtime goes.
        std::this_thread::sleep_until(start + setting.connect_timeout + 500ms);
    }
}

TEST(ViewerSession, EndsQuietlyWhenTheVideoThreadIsGone) {
    test::TestRelay relay;
    Runtime runtime;
    TestHost host(runtime, relay.setting());
    host.start(WITH_SOUND);
    Viewer viewer(runtime, display(host.code), relay.setting());
    auto joined = viewer.events->take_joined();
    ASSERT_TRUE(joined);
    EXPECT_EQ(host.receive(), ServerMessage(server_message::ViewerCount{1}));

    { Channel<VideoMessage> gone = std::move(joined->video_receiver); }
    // The frame makes the session deliver to a channel with no receiver, which ends it.
    host.send_item(frame(true, 0, pattern(100, 1)));
    // Ending because the video thread is gone reports no text.
    EXPECT_EQ(viewer.outcome(), std::vector<std::string>{"joined"});
    // The session still left the relay, which drops the viewer count.
    EXPECT_EQ(host.receive(), ServerMessage(server_message::ViewerCount{0}));
}

// --- what a good relay never sends -------------------------------------------------------------

TEST(ViewerSession, RefusesOverlongAndMalformedItems) {
    // The largest item a Viewer takes, and one byte more.
    const auto largest_frame = frame(true, 0, pattern(MAX_MEDIA_ITEM_BYTES - 11, 9));
    // Payload MAX_MEDIA_ITEM_BYTES - 11 encodes to exactly the maximum, as the assertion checks,
    // so this frame's header takes 11 bytes.
    const Bytes largest = write_item(largest_frame);
    ASSERT_EQ(largest.size(), MAX_MEDIA_ITEM_BYTES);
    Bytes overlong = largest;
    // One trailing byte past the maximum must be refused as too long, not decoded.
    overlong.push_back(0);

    const std::string failed = "Talking to the server failed: ";
    const struct {
        const char* what;
        Bytes item;
        std::optional<std::string> text;  // none: the item is a frame to deliver
    } cases[] = {
        {"4 MiB", largest, std::nullopt},
        {"4 MiB and a byte", overlong, failed + "media item too long."},
        {"unknown kind", Bytes{7}, failed + "malformed message: unknown media item."},
        {"unknown codec", Bytes{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         failed + "malformed message: unknown video codec."},
        {"keyframe flag 2", Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2},
         failed + "malformed message: invalid flag."},
        {"description with audio flag 2", Bytes{1, 1, 0, 1, 0, 1, 0, 1, 2},
         failed + "malformed message: invalid audio presence flag."},
        {"empty", Bytes{}, failed + "malformed message: truncated."},
    };
    // Each case gets its own scripted relay and runtime.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The script sends the item on a stream of its own and returns; serve then keeps listening
        // for the Viewer.
        ScriptedRelay scripted([&](ScriptedRelay::Peer& peer) -> asio::awaitable<void> {
            co_await peer.send_stream(c.item);
        });
        Runtime runtime;
        const auto before = Clock::now();
        Viewer viewer(runtime, "222222", scripted.setting());
        auto joined = viewer.events->take_joined();
        ASSERT_TRUE(joined);
        if (c.text) {
            EXPECT_EQ(viewer.outcome(), (std::vector<std::string>{"joined", *c.text}));
            // A refused item must not have delivered anything to the video thread.
            EXPECT_FALSE(joined->video_receiver.try_receive());
        } else {
            expect_frame(joined->video_receiver, largest_frame, before);
            // The largest item is delivered and causes no report.
            EXPECT_EQ(viewer.events->log(), std::vector<std::string>{"joined"});
        }
    }
}

// The Viewer's own keyframe wait, for streams the relay resets on its way out.
TEST(ViewerSession, DropsFramesAfterAResetUntilAKeyframe) {
    const auto first = frame(true, 0, pattern(1'000, 1));
    const auto keyframe = frame(true, 100'000, pattern(2'000, 4));
    const auto after = frame(false, 133'333, pattern(1'000, 5));
    ScriptedRelay scripted([&](ScriptedRelay::Peer& peer) -> asio::awaitable<void> {
        // A 50'000-byte payload, so a good part of the item arrives before the reset.
        const Bytes abandoned = write_item(frame(false, 33'333, pattern(50'000, 2)));
        const Bytes items[] = {write_item(frame(false, 66'666, pattern(500, 3))),
                               write_item(keyframe), write_item(after)};
        const Bytes head = write_item(first);
        co_await peer.send_stream(head);
        // Reset halfway, with pauses that keep the transport's delivery order as the script sent
        // it.
        co_await peer.send_stream(abandoned, /*reset_midway=*/true);
        for (const auto& item : items)
            co_await peer.send_stream(item);
    });
    Runtime runtime;
    const auto before = Clock::now();
    Viewer viewer(runtime, "222222", scripted.setting());
    auto joined = viewer.events->take_joined();
    ASSERT_TRUE(joined);
    expect_frame(joined->video_receiver, first, before);
    expect_frame(joined->video_receiver, keyframe, before);
    expect_frame(joined->video_receiver, after, before);
    // The delta that followed the reset was dropped; nothing else arrived.
    EXPECT_FALSE(joined->video_receiver.receive_until(Clock::now() + 100ms));
    // Dropping frames while waiting for a keyframe is not reported to the user interface.
    EXPECT_EQ(viewer.events->log(), std::vector<std::string>{"joined"});
}

}  // namespace
}  // namespace lumivane
