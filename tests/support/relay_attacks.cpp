/*
 * Runs one of a table of abusive clients against a freshly started relay process while a normal
 * Session streams beside it, and reports how the relay answered and how much memory it held.
 * run_attack() starts the relay with an admin port, sets up a Host and a Viewer on one thread,
 * then runs the attack coroutine on a second thread, each thread with an io_context of its own;
 * the calling thread samples the relay's resident memory every 100 ms until both are done. Each
 * attack returns an AttackOutcome: cut_off when the relay closed the connection with an
 * application code, stopped for the attack's own criterion, and a line of detail.
 */
#include "tests/support/relay_attacks.h"

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "connection/pinning/pinning.h"
#include "protocol/media.h"
#include "server/limits.h"
#include "server/relay.h"
#include "tests/support/http_request.h"
#include "tests/support/relay_process.h"
#include "tests/support/synthetic_session.h"

namespace lumivane::test {
namespace {

namespace cm = client_message;
namespace sm = server_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// The one stream description that every Session started or resumed here announces.
const StreamDescription STREAM{{VideoCodec::H264, 1280, 720, 30}, std::nullopt};

// Default transport settings: the default argument of connected(), also used by join_fails() and
// outdated().
const quic::TransportConfig DEFAULT_TRANSPORT;

quic::TransportConfig transport_from(const char* local_address) {
    quic::TransportConfig transport;
    transport.local_address = asio::ip::make_address(local_address);
    return transport;
}
// Binds the client to OTHER_LOOPBACK_ADDRESS, so resume_flood's connections come from another
// source address than the Viewer's.
const quic::TransportConfig OTHER_ADDRESS_TRANSPORT = transport_from(OTHER_LOOPBACK_ADDRESS);

// `setting` and `transport` must outlive the call (they are named objects at every call).
asio::awaitable<std::optional<Link>> connected(
    const ServerSetting& setting, const quic::TransportConfig& transport = DEFAULT_TRANSPORT) {
    // Arguments are built before the co_await: g++ 12 mishandles temporaries inside one.
    auto connecting = connect(setting, LinkOptions{"2026.10.26-5", transport});
    auto link = co_await std::move(connecting);
    // A failed connection becomes nullopt; the error is dropped.
    if (!link) {
        co_return std::nullopt;
    }
    co_return std::move(*link);
}

asio::awaitable<void> pause(Duration how_long) {
    // The timer runs on the coroutine's own executor, so a pause yields to other coroutines
    // instead of blocking the thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
}

// One item on a stream of its own, finished: false once the connection takes no more.
asio::awaitable<bool> send_on_own_stream(quic::Connection& connection, const Bytes& bytes) {
    auto stream = co_await connection.open_uni();
    // When open_uni() gives no stream, && stops before the write; write(bytes, true) finishes the
    // stream along with the data.
    co_return stream&& co_await stream->write(bytes, true);
}

JoinCode random_code(std::mt19937& random) {
    std::string chars;
    for (std::size_t i = 0; i < JOIN_CODE_LENGTH; ++i) {
        // Each character is drawn from the alphabet; with a fixed seed the codes repeat from run
        // to run.
        chars += JOIN_CODE_ALPHABET[random() % JOIN_CODE_ALPHABET.size()];
    }
    // Dereferenced unchecked: the string has JOIN_CODE_LENGTH characters, all from
    // JOIN_CODE_ALPHABET.
    return *JoinCode::from_chars(chars);
}

Bytes frame(std::size_t payload, bool keyframe) {
    media_item::Frame f;
    f.keyframe = keyframe;
    // Only the size and the keyframe flag vary; the payload is one repeated byte.
    f.payload.assign(payload, 0x42);
    return write_item(f);
}

// The relay closed the connection with an application code (not the transport, not us).
std::optional<std::uint64_t> closed_by_relay(const Link& link) {
    const auto reason = link.connection.close_reason();
    // Only a close by the peer counts; a local close, a transport error or an open connection all
    // give nullopt.
    if (reason && reason->kind == quic::ErrorKind::ClosedByPeer) {
        return reason->code;
    }
    return std::nullopt;
}

AttackOutcome cut_off_outcome(const Link& link, std::string what) {
    AttackOutcome out;
    if (const auto code = closed_by_relay(link)) {
        // Being closed by the relay is both the cut-off and the stop this outcome reports.
        out.cut_off = out.stopped = true;
        out.detail = what + ", then closed by the relay (code " + std::to_string(*code) + ")";
    } else {
        out.detail = what + ", still connected";
    }
    return out;
}

asio::awaitable<std::optional<Link>> hosting(const ServerSetting& setting) {
    // A Host is a connection whose StartSession was answered with SessionStarted; any other answer
    // gives nullopt.
    auto link = co_await connected(setting);
    if (!link) {
        co_return std::nullopt;
    }
    const ClientMessage message = cm::StartSession{STREAM};
    auto started = co_await request(*link, message);
    if (!started || !std::holds_alternative<sm::SessionStarted>(*started)) {
        co_return std::nullopt;
    }
    co_return std::move(*link);
}

// A Host opens item streams of nearly the largest size and never finishes them.
asio::awaitable<AttackOutcome> unfinished_streams(AttackTarget target, Duration duration) {
    auto host = co_await hosting(target.setting);
    if (!host) {
        co_return AttackOutcome{false, false, "could not start a Session"};
    }
    // It goes on until the relay cuts it off, or it has sent twice the relay's budget for it: a
    // loaded machine may need longer than `duration` to get past the budget.
    const auto end = Clock::now() + std::max<Duration>(duration, 30s);
    // The upper bound on bytes sent: twice host_pending_bytes from default RelayBudgets.
    const std::size_t enough = 2 * relay::RelayBudgets{}.host_pending_bytes;
    // One MiB per write, three per stream, so each unfinished stream holds up to 3 MiB; sent >> 20
    // later gives the total in MiB.
    const Bytes chunk(1 << 20, 0x11);
    std::vector<quic::SendStream> open;
    std::size_t sent = 0;
    while (Clock::now() < end && sent < enough && !host->connection.close_reason()) {
        auto stream = co_await host->connection.open_uni();
        if (!stream) {
            break;
        }
        // A failed write ends only this stream's writes; the stream is still kept.
        for (int i = 0; i < 3; ++i) {
            if (!co_await stream->write(chunk)) {
                break;
            }
            sent += chunk.size();
        }
        // Each stream object is kept, never finished, until the coroutine ends.
        open.push_back(std::move(*stream));
    }
    // Gives the relay's close time to arrive before it is checked.
    co_await pause(200ms);
    co_return cut_off_outcome(*host, std::to_string(sent >> 20) + " MiB in " +
                                         std::to_string(open.size()) + " unfinished items");
}

// A Host leaves its first item open and sends finished ones behind it.
asio::awaitable<AttackOutcome> blocked_first_stream(AttackTarget target, Duration duration) {
    auto host = co_await hosting(target.setting);
    if (!host) {
        co_return AttackOutcome{false, false, "could not start a Session"};
    }
    auto first = co_await host->connection.open_uni();
    const Bytes first_bytes = frame(1000, true);
    // The first stream gets a keyframe and is left open: write() is called without finishing it.
    if (!first || !co_await first->write(first_bytes)) {
        co_return AttackOutcome{false, false, "could not open the first stream"};
    }
    auto executor = co_await asio::this_coro::executor;
    // Shared, so the detached watcher and this coroutine both reach the result whichever of them
    // ends first.
    auto stopped_after = std::make_shared<std::optional<Duration>>();
    const auto began = Clock::now();
    asio::co_spawn(
        executor,
        [](quic::SendStream stream, Clock::time_point began,
           std::shared_ptr<std::optional<Duration>> out) -> asio::awaitable<void> {
            // done() completes when the stream ends; only a StreamStopped error records how long
            // after `began` the relay gave it up.
            auto done = co_await stream.done();
            if (!done && done.error().kind == quic::ErrorKind::StreamStopped) {
                *out = std::chrono::duration_cast<Duration>(Clock::now() - began);
            }
        }(std::move(*first), began, stopped_after),
        asio::detached);
    int items = 0;
    const Bytes item = frame(5000, false);
    // One finished 5000-byte frame about every 33 ms, near 30 a second, until `duration` passes or
    // the connection closes.
    while (Clock::now() < began + duration && !host->connection.close_reason()) {
        if (!co_await send_on_own_stream(host->connection, item)) {
            break;
        }
        ++items;
        co_await pause(33ms);
    }
    AttackOutcome out;
    out.cut_off = closed_by_relay(*host).has_value();
    // True only when the watcher saw StreamStopped before this line.
    out.stopped = stopped_after->has_value();
    out.detail = std::to_string(items) + " items behind an open one; " +
                 (out.stopped ? "the open one stopped after " +
                                    std::to_string((*stopped_after)->count()) + " ms"
                              : std::string("the open one never stopped"));
    co_return out;
}

// A client that never reads its control stream asks for answers as fast as it can.
asio::awaitable<AttackOutcome> non_reading_control(AttackTarget target, Duration duration) {
    quic::TransportConfig small_windows;
    // Four KiB per stream and eight KiB per connection leave room for only a few unread answers
    // before the relay can send no more.
    small_windows.stream_window_bytes = 4096;
    small_windows.max_stream_window_bytes = 4096;
    small_windows.connection_window_bytes = 8192;
    small_windows.max_connection_window_bytes = 8192;
    auto link = co_await connected(target.setting, small_windows);
    if (!link) {
        co_return AttackOutcome{false, false, "could not connect"};
    }
    const auto end = Clock::now() + duration;
    std::uint64_t asked = 0;
    // Joins of the live Session: each is answered, and none is a guess that the guessing limits
    // would cut off first.
    const ClientMessage message = cm::Join{target.live_code};
    while (Clock::now() < end && !link->connection.close_reason()) {
        // send() writes the Join without waiting for an answer, so answers pile up unread.
        if (!co_await send(*link, message)) {
            break;
        }
        ++asked;
    }
    co_await pause(200ms);
    co_return cut_off_outcome(*link, std::to_string(asked) + " unread requests");
}

// A Viewer that grants the relay no stream credit, so nothing sent to it can leave.
asio::awaitable<AttackOutcome> credit_starving_viewer(AttackTarget target, Duration duration) {
    quic::TransportConfig no_credit;
    // Zero unidirectional streams allowed, so the relay can open no stream toward this Viewer.
    no_credit.max_streams_uni = 0;
    auto link = co_await connected(target.setting, no_credit);
    if (!link) {
        co_return AttackOutcome{false, false, "could not connect"};
    }
    const ClientMessage message = cm::Join{target.live_code};
    auto joined = co_await request(*link, message);
    if (!joined || !std::holds_alternative<sm::Joined>(*joined)) {
        co_return AttackOutcome{false, false, "could not join"};
    }
    // Stays joined for the whole duration, then looks whether the relay closed it.
    co_await pause(duration);
    AttackOutcome out;
    out.cut_off = closed_by_relay(*link).has_value();
    out.stopped = true;  // what matters is the relay's memory and the other Viewer
    out.detail = out.cut_off ? "closed by the relay" : "joined, granting no streams";
    co_return out;
}

// A Viewer sends datagrams and streams nobody asked for.
asio::awaitable<AttackOutcome> viewer_spam(AttackTarget target, Duration duration) {
    auto link = co_await connected(target.setting);
    if (!link) {
        co_return AttackOutcome{false, false, "could not connect"};
    }
    const ClientMessage message = cm::Join{target.live_code};
    auto joined = co_await request(*link, message);
    if (!joined || !std::holds_alternative<sm::Joined>(*joined)) {
        co_return AttackOutcome{false, false, "could not join"};
    }
    const Bytes block(64 * 1024, 0x22);
    const auto end = Clock::now() + duration;
    std::uint64_t streams = 0, datagrams = 0;
    while (Clock::now() < end && !link->connection.close_reason()) {
        // Sized anew each round from max_datagram_size(), at least one byte.
        const Bytes datagram(std::max<std::size_t>(link->connection.max_datagram_size(), 1), 0x33);
        for (int i = 0; i < 50; ++i) {
            // Counts only datagrams that send_datagram() accepted.
            datagrams += link->connection.send_datagram(datagram).has_value() ? 1 : 0;
        }
        if (!co_await send_on_own_stream(link->connection, block)) {
            break;
        }
        ++streams;
        // A one-millisecond pause lets the other coroutines on this thread run.
        co_await pause(1ms);
    }
    AttackOutcome out;
    out.cut_off = closed_by_relay(*link).has_value();
    out.stopped = true;
    out.detail = std::to_string(streams) + " streams of 64 KiB and " + std::to_string(datagrams) +
                 " datagrams sent";
    co_return out;
}

// Joins random codes until the relay stops answering; with `own_code`, every other Join is of
// the guesser's own Session, which must not renew its allowance.
asio::awaitable<AttackOutcome> guess(AttackTarget target, Duration duration,
                                     std::optional<JoinCode> own_code) {
    auto link = co_await connected(target.setting);
    if (!link) {
        co_return AttackOutcome{false, false, "could not connect"};
    }
    // A fixed seed, so the guessed codes are the same on every run.
    std::mt19937 random(11);
    const auto end = Clock::now() + duration;
    int refused = 0, joined = 0;
    // Ends when time runs out or a request gets no answer, for example once the relay has closed
    // the connection.
    while (Clock::now() < end) {
        if (own_code) {
            // The own Session's Join comes first in each round, so the two kinds alternate.
            const ClientMessage message = cm::Join{*own_code};
            auto answer = co_await request(*link, message);
            if (!answer) {
                break;
            }
            joined += std::holds_alternative<sm::Joined>(*answer) ? 1 : 0;
        }
        const ClientMessage message = cm::Join{random_code(random)};
        auto answer = co_await request(*link, message);
        if (!answer) {
            break;
        }
        refused += std::holds_alternative<sm::JoinRefused>(*answer) ? 1 : 0;
    }
    AttackOutcome out = cut_off_outcome(
        *link, std::to_string(refused) + " refused Joins" +
                   (own_code ? " between " + std::to_string(joined) + " of its own Session" : ""));
    // A fresh connection from the same address gets no further.
    if (auto again = co_await connected(target.setting)) {
        const ClientMessage message = cm::Join{random_code(random)};
        auto answer = co_await request(*again, message);
        // Stays true only when the fresh connection's Join went unanswered and the relay closed
        // that connection; when the fresh connection cannot be made, the outcome stays as it was.
        out.stopped = out.stopped && !answer && closed_by_relay(*again).has_value();
        out.detail += answer ? "; a new connection may guess again" : "; a new connection too";
    }
    co_return out;
}

asio::awaitable<AttackOutcome> guessing_loop(AttackTarget target, Duration duration) {
    // The plain guessing attack: no own Session between the guesses.
    co_return co_await guess(target, duration, std::nullopt);
}

asio::awaitable<AttackOutcome> guessing_with_own_session(AttackTarget target, Duration duration) {
    // The Host link lives in this frame, so its Session stays open while guess() runs.
    auto host = co_await connected(target.setting);
    if (!host) {
        co_return AttackOutcome{false, false, "could not connect"};
    }
    const ClientMessage message = cm::StartSession{STREAM};
    auto started = co_await request(*host, message);
    if (!started || !std::holds_alternative<sm::SessionStarted>(*started)) {
        co_return AttackOutcome{false, false, "could not start a Session"};
    }
    // The code from SessionStarted becomes the guesser's own code.
    co_return co_await guess(target, duration, std::get<sm::SessionStarted>(*started).code);
}

// Starts Sessions from one address until refused.
asio::awaitable<AttackOutcome> slot_exhaustion(AttackTarget target, Duration duration) {
    std::vector<Link> hosts;
    const auto end = Clock::now() + duration;
    // Stops at 1000 Sessions even when time remains.
    while (Clock::now() < end && hosts.size() < 1000) {
        auto link = co_await connected(target.setting);
        if (!link) {
            break;
        }
        const ClientMessage message = cm::StartSession{STREAM};
        auto started = co_await request(*link, message);
        // The first refusal ends the attack; the pause lets the relay's close of that connection
        // arrive before it is checked.
        if (!started || !std::holds_alternative<sm::SessionStarted>(*started)) {
            co_await pause(100ms);
            co_return cut_off_outcome(*link, std::to_string(hosts.size()) + " Sessions started");
        }
        hosts.push_back(std::move(*link));
    }
    // Never refused within the time or the 1000 Sessions: neither cut off nor stopped.
    co_return AttackOutcome{false, false, std::to_string(hosts.size()) + " Sessions started"};
}

// Many connections at once that greet and go no further.
asio::awaitable<AttackOutcome> handshake_flood(AttackTarget target, Duration duration) {
    auto executor = co_await asio::this_coro::executor;
    constexpr int COUNT = 300;
    // Shared with the detached coroutines, which may outlive this one; all of them run on this
    // thread's io_context, so the vector needs no lock.
    auto links = std::make_shared<std::vector<Link>>();
    auto failed = std::make_shared<int>(0);
    for (int i = 0; i < COUNT; ++i) {
        asio::co_spawn(
            executor,
            [](ServerSetting setting, std::shared_ptr<std::vector<Link>> links,
               std::shared_ptr<int> failed) -> asio::awaitable<void> {
                if (auto link = co_await connected(setting)) {
                    links->push_back(std::move(*link));
                } else {
                    ++*failed;
                }
            }(target.setting, links, failed),
            asio::detached);
    }
    // All 300 connect attempts run during this pause; whatever has not finished by then is not
    // counted.
    co_await pause(duration);
    std::size_t alive = 0;
    for (const auto& link : *links) {
        alive += link.connection.close_reason() ? 0 : 1;
    }
    AttackOutcome out;
    out.stopped = true;
    // Cut off when any greeted connection was closed in the meantime.
    out.cut_off = alive < links->size();
    out.detail = std::to_string(links->size()) + " of " + std::to_string(COUNT) +
                 " connections greeted, " + std::to_string(alive) + " still open, " +
                 std::to_string(*failed) + " refused";
    co_return out;
}

ResumeToken random_token(std::mt19937& random) {
    ResumeToken token;
    for (auto& b : token.bytes) {
        // Each byte takes the low eight bits of one draw.
        b = static_cast<std::uint8_t>(random());
    }
    return token;
}

// Whether a Join of the normal Session from this machine's usual address succeeds; when not,
// what went wrong.
asio::awaitable<std::optional<std::string>> join_fails(const AttackTarget& target) {
    // Same as connected(), but keeps the connection error for the text.
    auto connecting = connect(target.setting, LinkOptions{"2026.10.26-5", DEFAULT_TRANSPORT});
    auto viewer = co_await std::move(connecting);
    if (!viewer) {
        co_return "could not connect: " + viewer.error().text();
    }
    const ClientMessage message = cm::Join{target.live_code};
    auto answer = co_await request(*viewer, message);
    // Closed at once, so the repeated Joins do not pile up open connections.
    viewer->connection.close(0);
    if (!answer) {
        co_return "no answer to Join: " + answer.error().text();
    }
    // A JoinRefused for any reason other than SessionFull is reported as "no such Session".
    if (const auto* refused = std::get_if<sm::JoinRefused>(&*answer)) {
        co_return std::string(refused->reason == RefusalReason::SessionFull ? "Session full"
                                                                             : "no such Session");
    }
    if (!std::holds_alternative<sm::Joined>(*answer)) {
        co_return std::string("an answer other than Joined");
    }
    co_return std::nullopt;
}

// Sixteen connections from another address resume random codes with random tokens as fast as the
// relay answers, reconnecting whenever they are closed, while a Viewer on the usual address joins
// the normal Session again and again. The resumes must cost what Join guesses cost, and nothing
// of everyone else's.
asio::awaitable<AttackOutcome> resume_flood(AttackTarget target, Duration duration) {
    struct Tally {
        // Counters shared by the sixteen resuming coroutines; running counts those still going.
        std::uint64_t sent = 0, answered = 0, connections = 0, throttled = 0;
        int running = 0;
    };
    auto tally = std::make_shared<Tally>();
    auto executor = co_await asio::this_coro::executor;
    // Within the normal Session's life, which the Viewer joins.
    const auto end = Clock::now() + duration;
    for (unsigned i = 0; i < 16; ++i) {
        // Incremented before the spawn, so the wait for running to reach zero cannot end before a
        // coroutine has begun.
        ++tally->running;
        asio::co_spawn(
            executor,
            [](ServerSetting setting, Clock::time_point end, std::shared_ptr<Tally> tally,
               unsigned seed) -> asio::awaitable<void> {
                // Seeds 100 to 115, so each coroutine guesses other codes and tokens.
                std::mt19937 random(seed);
                while (Clock::now() < end) {
                    auto link = co_await connected(setting, OTHER_ADDRESS_TRANSPORT);
                    if (!link) {
                        co_await pause(20ms);
                        continue;
                    }
                    ++tally->connections;
                    while (Clock::now() < end) {
                        const ClientMessage message =
                            cm::ResumeSession{random_code(random), random_token(random), STREAM};
                        ++tally->sent;
                        auto answer = co_await request(*link, message);
                        if (!answer) {
                            // Only a close with CLOSE_TOO_MANY_REFUSALS counts as throttled; any
                            // missing answer ends this connection.
                            if (closed_by_relay(*link) == relay::CLOSE_TOO_MANY_REFUSALS) {
                                ++tally->throttled;
                            }
                            break;
                        }
                        // Only SessionEnded answers count; the bool adds 0 or 1.
                        tally->answered += std::holds_alternative<sm::SessionEnded>(*answer);
                    }
                    // Closed before reconnecting, so each reconnect starts a fresh connection from
                    // the other address.
                    link->connection.close(0);
                }
                --tally->running;
            }(target.setting, end, tally, 100 + i),
            asio::detached);
    }
    int joins = 0, joined = 0;
    std::string failure;
    // Captures by reference; each call is awaited right away, so the captured locals outlive it.
    const auto try_join = [&]() -> asio::awaitable<bool> {
        ++joins;
        const auto failed = co_await join_fails(target);
        // !failed is 1 when join_fails() found nothing wrong.
        joined += !failed;
        if (failed && failure.empty()) {
            failure = "; the first failure: " + *failed;
        }
        co_return !failed;
    };
    // One Join every 200 ms while the flood lasts.
    while (Clock::now() < end) {
        co_await try_join();
        co_await pause(200ms);
    }
    // Waits until all sixteen resuming coroutines have left their loops.
    while (tally->running > 0) {
        co_await pause(20ms);
    }
    // One more Join after the flood, reported as "the last after the attack".
    const bool joined_after = co_await try_join();

    AttackOutcome out;
    const auto allowance = static_cast<std::uint64_t>(relay::JoinGuessLimits{}.address_burst);
    out.cut_off = tally->throttled > 0;
    // Stopped needs three things together: no more answered resumes than address_burst, at least
    // one throttled close, and every Join succeeding; with a burst of 20, 18 answered, 3 throttled
    // and 12 of 12 Joins, it is true.
    out.stopped = tally->answered <= allowance && out.cut_off && joined == joins;
    out.detail = std::to_string(tally->answered) + " of " + std::to_string(tally->sent) +
                 " resumes answered over " + std::to_string(tally->connections) +
                 " connections, " + std::to_string(tally->throttled) +
                 " closed as throttled (code 3); a Viewer on another address joined " +
                 std::to_string(joined) + " of " + std::to_string(joins) + " times" +
                 (joined_after ? ", the last after the attack" : "") + failure;
    co_return out;
}

// A connection greeted with a protocol version the relay does not speak: it answers PleaseUpdate
// and the client, unlike the app, stays.
asio::awaitable<std::optional<Link>> outdated(const ServerSetting& setting) {
    auto executor = co_await asio::this_coro::executor;
    // The last colon splits "host:port", so only the final part is read as the port.
    const auto colon = setting.address.rfind(':');
    const asio::ip::udp::endpoint relay(asio::ip::make_address(setting.address.substr(0, colon)),
                                        static_cast<unsigned short>(
                                            std::stoi(setting.address.substr(colon + 1))));
    // The connection is built by hand rather than through connect(), so that the Hello can carry
    // another protocol version.
    auto started = quic::Connection::connect(
        executor, relay, std::make_shared<PinnedCertificate>(setting.fingerprint), DEFAULT_TRANSPORT);
    if (!started) {
        co_return std::nullopt;
    }
    if (!co_await started->handshake()) {
        co_return std::nullopt;
    }
    auto control = co_await started->open_bidi();
    if (!control) {
        co_return std::nullopt;
    }
    // A Link made of the connection and the two halves of its control stream.
    Link link{std::move(*started), std::move(control->send), std::move(control->recv), {}};
    const ClientMessage hello = cm::Hello{PROTOCOL_VERSION + 1, "2026.10.26-5"};
    auto answer = co_await request(link, hello);
    // Only a PleaseUpdate answer keeps the link; any other answer, or none, gives nullopt.
    if (!answer || !std::holds_alternative<sm::PleaseUpdate>(*answer)) {
        co_return std::nullopt;
    }
    co_return std::move(link);
}

// Connections that took no role and stay connected: after PleaseUpdate, and after a refused Join.
// Each must be closed within the role-less time-out.
asio::awaitable<AttackOutcome> held_slots(AttackTarget target, Duration) {
    constexpr int EACH = 8;
    std::mt19937 random(5);
    std::vector<Link> after_update, after_refusal;
    for (int i = 0; i < EACH; ++i) {
        // A failed attempt adds nothing, so a list may end up shorter than EACH.
        if (auto link = co_await outdated(target.setting)) {
            after_update.push_back(std::move(*link));
        }
        if (auto link = co_await connected(target.setting)) {
            const ClientMessage message = cm::Join{random_code(random)};
            auto answer = co_await request(*link, message);
            // Only connections whose Join was refused are kept.
            if (answer && std::holds_alternative<sm::JoinRefused>(*answer)) {
                after_refusal.push_back(std::move(*link));
            }
        }
    }
    const auto began = Clock::now();
    const auto closed = [](const std::vector<Link>& links) {
        return std::count_if(links.begin(), links.end(),
                             [](const Link& l) { return closed_by_relay(l).has_value(); });
    };
    // Allows three seconds beyond role_timeout from default RelayBudgets.
    const auto deadline = began + relay::RelayBudgets{}.role_timeout + 3s;
    // Polls every 100 ms until all sixteen are closed or the deadline passes.
    while (Clock::now() < deadline &&
           closed(after_update) + closed(after_refusal) < 2 * EACH) {
        co_await pause(100ms);
    }
    const auto waited = std::chrono::duration_cast<Duration>(Clock::now() - began);
    AttackOutcome out;
    // Both flags need eight of each kind set up and all of them closed by the relay.
    out.cut_off = out.stopped = after_update.size() == EACH && after_refusal.size() == EACH &&
                                closed(after_update) == EACH && closed(after_refusal) == EACH;
    out.detail = std::to_string(closed(after_update)) + " of " +
                 std::to_string(after_update.size()) + " after PleaseUpdate and " +
                 std::to_string(closed(after_refusal)) + " of " +
                 std::to_string(after_refusal.size()) + " after a refused Join closed by the " +
                 "relay within " + std::to_string(waited.count()) + " ms";
    co_return out;
}

// Connections to the admin port that never send a request, more and more of them, while a probe
// asks /livez: every probe must be answered.
asio::awaitable<AttackOutcome> admin_starvation(AttackTarget target, Duration duration) {
    auto executor = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint admin(asio::ip::make_address("127.0.0.1"), target.admin_port);
    std::vector<asio::ip::tcp::socket> idle;
    const auto open_idle = [&](std::size_t count) {
        // No more than 400 idle connections in all.
        for (std::size_t i = 0; i < count && idle.size() < 400; ++i) {
            std::error_code ec;
            asio::ip::tcp::socket socket(executor);
            // A synchronous connect; a failed one is dropped without counting.
            socket.connect(admin, ec);
            if (!ec) {
                idle.push_back(std::move(socket));
            }
        }
    };
    open_idle(64);
    int probes = 0, answered = 0;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        // Blocking, on purpose: nothing else runs on this thread meanwhile.
        auto answer = http_get("127.0.0.1", target.admin_port, "/livez");
        ++probes;
        // Only a 200 answer counts.
        answered += answer && answer->status == 200;
        // Sixteen more idle connections after each probe, up to the cap.
        open_idle(16);
        co_await pause(200ms);
    }
    AttackOutcome out;
    out.stopped = probes > 0 && answered == probes;
    out.detail = std::to_string(idle.size()) + " idle connections; /livez answered " +
                 std::to_string(answered) + " of " + std::to_string(probes) + " probes";
    co_return out;
}

}  // namespace

const std::vector<Attack>& relay_attacks() {
    // A function-local static: built once, on the first call.
    static const std::vector<Attack> attacks = {
        {"unfinished streams", "closed over its pending bytes", true, unfinished_streams},
        {"blocked first stream", "the open item given up within about a second", false,
         blocked_first_stream},
        {"non-reading control client", "closed once its answers fill their budget", true,
         non_reading_control},
        {"credit-starving Viewer", "its items abandoned, memory bounded", false,
         credit_starving_viewer},
        {"datagram and stream spam from a Viewer", "dropped unread", false, viewer_spam},
        {"guessing loop", "closed within its address's allowance", true, guessing_loop},
        {"guessing with its own Session", "successes renew nothing", true,
         guessing_with_own_session},
        {"slot exhaustion from one address", "Sessions beyond the address's cap refused", true,
         slot_exhaustion},
        {"handshake flood", "served within the connection limits", false, handshake_flood},
        {"resume flood from another address",
         "closed within its address's allowance; the other address joins every time", true,
         resume_flood},
        {"held slots after PleaseUpdate and refused Joins", "closed within the role time-out",
         true, held_slots},
        {"idle admin connections", "the health probe answered every time", false,
         admin_starvation},
    };
    return attacks;
}

namespace {

// Runs `body` on an io_context of its own thread; the future has its result.
template <typename T>
std::future<T> run_on_thread(std::function<asio::awaitable<T>()> body, std::thread& thread) {
    // Shared, so the thread and the completion handler own the promise however long the caller
    // keeps the future.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    thread = std::thread([body = std::move(body), promise] {
        asio::io_context io;
        // The completion handler passes the body's value, or its exception, to the future.
        asio::co_spawn(io, body(), [promise](std::exception_ptr error, T value) {
            if (error) {
                promise->set_exception(error);
            } else {
                promise->set_value(std::move(value));
            }
        });
        // run() returns only once no work is left, detached coroutines the body spawned included,
        // so joining the thread waits for them too.
        io.run();
    });
    return future;
}

// The normal Session: a Host streaming for `seconds` to one Viewer that joined first.
struct NormalSession {
    // Tallies written on the normal Session's thread; the Viewer's is read under its mutex
    // afterwards.
    std::shared_ptr<HostTally> host = std::make_shared<HostTally>();
    std::shared_ptr<ViewerTally> viewer = std::make_shared<ViewerTally>();
    std::optional<JoinCode> code;
};

}  // namespace

Result<AttackRun> run_attack(const std::string& relay_path, const Attack& attack,
                             std::chrono::milliseconds duration,
                             const std::vector<std::string>& relay_args) {
    // One folder per test process, named after its pid.
    const auto folder =
        std::filesystem::temp_directory_path() / ("lumivane-abuse." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> args = relay_args;
    // Admin on port zero, so any free port; the relay reports it as admin_port.
    args.insert(args.end(), {"--admin", "127.0.0.1:0"});
    auto relay = start_relay_process(relay_path, folder, args);
    if (!relay) {
        std::filesystem::remove_all(folder);
        return fail(relay.error());
    }
    const auto setting = synthetic_setting(relay->server, relay->fingerprint);
    const int pid = relay->process->pid();

    // The normal Session, on a thread of its own: set up, then streaming until the attack ends.
    NormalSession normal;
    std::promise<std::optional<JoinCode>> ready;
    auto ready_future = ready.get_future();
    // The Host streams one second longer than the attack lasts: a 10-second attack means 11
    // seconds of media.
    const double seconds = std::chrono::duration<double>(duration).count() + 1.0;
    std::thread normal_thread;
    // Captures setting, ready and normal by reference; both threads are joined before this
    // function returns, so these locals outlive the lambda.
    auto normal_done = run_on_thread<bool>(
        [&]() -> asio::awaitable<bool> {
            auto host = co_await start_host(setting);
            if (!host) {
                ready.set_value(std::nullopt);
                co_return false;
            }
            auto viewer = co_await join_viewer(setting, host->second, normal.viewer);
            // ready is set on each path before the first co_return, so ready_future.get() below
            // does not wait forever.
            ready.set_value(viewer ? std::optional(host->second) : std::nullopt);
            if (!viewer) {
                co_return false;
            }
            StreamRates rates;
            // Media at 30 items a second with 8000-byte frames, 60000-byte keyframes and 50
            // datagrams a second.
            rates.items_per_second = 30;
            rates.frame_bytes = 8'000;
            rates.keyframe_bytes = 60'000;
            rates.datagrams_per_second = 50;
            co_await stream_media(host->first, rates, seconds, normal.host);
            // Let the last items arrive.
            asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
            co_await timer.async_wait(asio::use_awaitable);
            co_return true;
        },
        normal_thread);
    // Blocks until the Host has started and the Viewer has joined, or either failed.
    normal.code = ready_future.get();
    AttackRun run;
    if (!normal.code) {
        // The thread is still running its io_context and must be joined before the folder goes.
        normal_thread.join();
        std::filesystem::remove_all(folder);
        return fail("the normal Session did not start");
    }
    // A short settle before the memory baseline is taken.
    std::this_thread::sleep_for(300ms);
    run.relay_rss_before = process_resident_bytes(pid);
    run.relay_rss_peak = run.relay_rss_before;

    std::thread attack_thread;
    const AttackTarget target{setting, *normal.code, relay->admin_port};
    auto attacked = run_on_thread<AttackOutcome>(
        [&attack, target, duration] { return attack.run(target, duration); }, attack_thread);
    // Samples the relay's memory every 100 ms while the attack runs, then while the normal Session
    // finishes.
    while (attacked.wait_for(100ms) != std::future_status::ready) {
        run.relay_rss_peak = std::max(run.relay_rss_peak, process_resident_bytes(pid));
    }
    while (normal_done.wait_for(100ms) != std::future_status::ready) {
        run.relay_rss_peak = std::max(run.relay_rss_peak, process_resident_bytes(pid));
    }
    attack_thread.join();
    normal_thread.join();
    run.outcome = attacked.get();
    // Read without a lock, since the normal thread has been joined.
    run.items_sent = normal.host->items;
    {
        std::lock_guard lock(normal.viewer->mutex);
        run.items_received = normal.viewer->items;
    }
    // wait(0s) has a value only when the relay has exited, so no value means it is still alive.
    run.relay_alive = !relay->process->wait(0s).has_value();
    // SIGTERM, then up to five seconds for the relay to exit, before its folder is removed.
    relay->process->signal(SIGTERM);
    relay->process->wait(5s);
    std::filesystem::remove_all(folder);
    return run;
}

}  // namespace lumivane::test
