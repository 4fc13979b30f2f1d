// The Host's side of one Session on the relay: starts it, reports the relay's requests and the
// upload's congestion signals, carries the media out, resumes the Session on a new connection when
// the old one is lost, and ends it politely.
//
// Threads: one task owns a HostSession and calls its methods one after the other, never
// concurrently. Beside it, on the same executor, run the control-stream reader, the congestion
// monitor, one watcher per frame in flight and, while reconnecting, the reconnect task; they
// reach the session only through thread-safe queues and the pending-frame cell. Dropping the
// HostSession closes its connection (the relay then ends the Session) and stops those tasks.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "base/result.h"
#include "connection/link/link.h"
#include "connection/link/link_error.h"
#include "connection/pinning/server_setting.h"
#include "protocol/bytes.h"
#include "protocol/join_code.h"
#include "protocol/media.h"
#include "protocol/wire.h"

namespace lumivane {

namespace host_event {
struct KeyframeRequest {
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct ViewerCount {
    std::uint8_t count = 0;
    friend bool operator==(const ViewerCount&, const ViewerCount&) = default;
};
// Sent frames stay unacknowledged: lower the bitrate.
struct Congested {
    friend bool operator==(const Congested&, const Congested&) = default;
};
// The upload keeps up again.
struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
};
// The connection was lost and the Session could not be resumed: it is over.
struct Lost {
    friend bool operator==(const Lost&, const Lost&) = default;
};
}  // namespace host_event

using HostEvent = std::variant<host_event::KeyframeRequest, host_event::ViewerCount,
                               host_event::Congested, host_event::Clear, host_event::Lost>;

struct HostSessionOptions {
    // The application version and the transport settings of every connection, first and resumed.
    LinkOptions link;
    // Bounds one resume attempt: connect, ResumeSession and its answer.
    std::chrono::milliseconds resume_attempt_limit{3000};
    // Wait after a failed attempt before the next.
    std::chrono::milliseconds retry_pause{200};
    // A connection from which nothing at all has arrived for this long is lost, and the Session
    // is resumed on a new one. The relay answers a Host's pings at once and gives it up after 3 s
    // of silence itself; waiting for the transport's idle timeout instead, a Host whose link came
    // back after a longer outage sat out its packets' growing retransmission delay (3.6 s after a
    // 10 s outage) before it learnt that. Zero leaves it to the idle timeout.
    std::chrono::milliseconds silence_limit{4000};
};

class HostSession {
  public:
    using Clock = std::chrono::steady_clock;
    enum class State { Connected, Reconnecting, Ended };

    // Connects and starts a Session streaming `stream`. Errors of the connection and of the
    // exchange are returned as they are; an answer other than SessionStarted is an unexpected
    // answer.
    static asio::awaitable<Result<HostSession, LinkError>> start(const ServerSetting& setting,
                                                                 const StreamDescription& stream,
                                                                 const HostSessionOptions& options);

    HostSession(HostSession&&) noexcept;
    HostSession& operator=(HostSession&&) noexcept;
    ~HostSession();

    const JoinCode& code() const;
    std::chrono::milliseconds grace_period() const;
    State state() const;

    // The next event, or the error that ended the Session. A lost connection is resumed inside
    // this call without an event; `Lost` when that gave up (and from then on).
    //
    // It may be raced against other waits on the caller's strand (for example with asio's `||`):
    // when the race cancels it, whatever it had already taken is kept for the next call.
    asio::awaitable<Result<HostEvent, LinkError>> next_event();

    // The description a resume announces from now on.
    void set_stream(const StreamDescription& stream);

    // Waits until the Session is not reconnecting: the current Link when connected, none once
    // ended, or the error that ended the reconnect. The session keeps reading the Link's control
    // stream: use the Link only to send.
    asio::awaitable<Result<Link*, LinkError>> back();

    // Ends the Session: EndSession, then waits for SessionEnded (the relay's requests and counts
    // meanwhile are ignored). A connection lost on the way is resumed first; a Session already
    // gone needs nothing.
    asio::awaitable<Result<void, LinkError>> end();

    // Sends one media item on a stream of its own, written completely and finished. Frames are
    // tracked until the relay acknowledged them. Dropped while reconnecting or when the
    // connection is found lost (the control stream reports that); fails once ended.
    asio::awaitable<Result<void, LinkError>> send_item(const MediaItem& item);

    // Queues one sound packet as a datagram, unless it was made `SOUND_STALE_AFTER` or more ago.
    // Dropped while reconnecting or when the connection is lost; fails once ended.
    Result<void, LinkError> send_sound(std::chrono::nanoseconds timestamp, ByteView opus_packet,
                                       Clock::time_point made);

  private:
    struct Impl;
    explicit HostSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumivane
