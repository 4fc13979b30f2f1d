// A QUIC connection to a peer, its streams and its datagrams: the transport under the server link,
// the Host's upload, the Viewer's media and the relay.
//
// Threads: a connection is driven on its own strand; every method here may be called from any
// thread and any coroutine. The awaitable methods complete on the awaiting coroutine's executor.
// Each awaitable operation can be cancelled through asio's per-operation cancellation (for
// example `co_await (connection.handshake() || timer.async_wait(use_awaitable))`); it then fails
// with `ErrorKind::Cancelled` and leaves the connection as it was. Run coroutines that race
// operations like this on a strand, as asio requires.
//
// When the connection ends, every pending operation fails with the reason (see `closed`); none is
// left waiting.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connection/quic/error.h"
#include "connection/quic/transport_config.h"

namespace lumivane {
class PinnedCertificate;
}

namespace lumivane::quic {

namespace detail {
class Core;
struct Handle;
struct StreamState;
}  // namespace detail

class SendStream;
class RecvStream;
struct BidiStream;

// A shared handle: copies refer to the same connection. The connection (and its streams) live as
// long as any handle or stream does; when the last one goes, the connection waits briefly for the
// peer to acknowledge what was already finished, then closes with code 0.
class Connection {
  public:
    Connection() = default;

    // Starts a client connection from a new UDP socket bound to port 0 on the configuration's
    // local address, by default the unspecified address of `remote`'s family. The server's certificate is accepted only if `pin` accepts it; after a
    // failed handshake `pin->mismatched()` tells whether that was the reason. The handshake runs
    // in the background: await `handshake` for its outcome. Fails only when the socket cannot be
    // made or the transport refuses to start.
    static Result<Connection, Error> connect(const asio::any_io_executor& executor,
                                             const asio::ip::udp::endpoint& remote,
                                             std::shared_ptr<PinnedCertificate> pin,
                                             const TransportConfig& config = {});

    explicit operator bool() const { return handle_ != nullptr; }
    // Handles are equal when they refer to the same connection.
    bool operator==(const Connection& other) const { return handle_ == other.handle_; }

    // Completes when the handshake has completed (at once if it already has), or fails with the
    // reason the connection ended.
    asio::awaitable<Result<void, Error>> handshake();

    // Open a stream, waiting for the handshake and for the peer's stream credit.
    asio::awaitable<Result<SendStream, Error>> open_uni();
    asio::awaitable<Result<BidiStream, Error>> open_bidi();

    // The next stream the peer opened, in the order it opened them.
    asio::awaitable<Result<RecvStream, Error>> accept_uni();
    asio::awaitable<Result<BidiStream, Error>> accept_bidi();

    // Queues one unreliable datagram. Fails when the peer accepts none or the datagram is larger
    // than `max_datagram_size`. At most `datagram_send_buffer_bytes` wait; the oldest are dropped
    // to make room.
    Result<void, Error> send_datagram(std::span<const std::uint8_t> bytes);
    // The next datagram from the peer. Unclaimed datagrams beyond
    // `datagram_receive_buffer_bytes` are dropped, oldest first.
    asio::awaitable<Result<std::vector<std::uint8_t>, Error>> receive_datagram();
    // The largest datagram the peer accepts that always fits a packet; 0 before the handshake has
    // completed or when the peer accepts none.
    std::size_t max_datagram_size() const;

    // Closes at once with an application code the peer sees; pending operations fail with
    // `ClosedLocally`. Does nothing if the connection has already ended.
    void close(std::uint64_t code, std::string_view reason = {});

    // From now on, pings the peer every third of `silence` and, once nothing at all has arrived
    // from it for `silence`, ends the connection as timed out (`connection_lost`) without a word:
    // a peer that is still there learns it from the stateless reset its next packet gets. For a
    // server that must notice a vanished client long before the idle timeout.
    void watch_liveness(std::chrono::milliseconds silence);

    // Completes when the connection has ended, with the reason (a kind of
    // `Error::connection_ended`).
    asio::awaitable<Error> closed();
    // The reason once the connection has ended.
    std::optional<Error> close_reason() const;

    asio::ip::udp::endpoint remote_endpoint() const;

  private:
    friend class Server;
    friend class SendStream;
    friend class RecvStream;
    explicit Connection(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}

    std::shared_ptr<detail::Handle> handle_;
};

// The sending half of a stream. One task writes at a time. Dropping it before `finish` resets the
// stream with code 0, so the peer never takes a truncated stream for a whole one.
class SendStream {
  public:
    SendStream() = default;
    SendStream(SendStream&& other) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    ~SendStream();

    std::int64_t id() const;

    // Copies `bytes` into the connection's send buffer, waiting while `send_buffer_bytes` are
    // unacknowledged; with `fin` the stream ends after them. Completes once everything is
    // buffered, which is before the peer has it (see `done`). After a failure or a cancellation the
    // stream's content is undefined: reset it.
    asio::awaitable<Result<void, Error>> write(std::span<const std::uint8_t> bytes,
                                               bool fin = false);
    // As `write`, but the connection keeps a reference to `bytes` instead of a copy: for the same
    // bytes sent on many streams. `bytes` must not change until the stream is settled.
    asio::awaitable<Result<void, Error>> write_shared(
        std::shared_ptr<const std::vector<std::uint8_t>> bytes, bool fin = false);
    // Ends the stream after what was written.
    asio::awaitable<Result<void, Error>> finish();

    // Abandons the stream: the peer's reader sees `StreamReset` with `code`.
    void reset(std::uint64_t code);

    // Completes once the stream is settled on the sending side: successfully when the peer has
    // acknowledged every byte and the end; `StreamStopped` when the peer stopped it; `StreamClosed`
    // when this side reset it; or the connection's error if it ended first.
    asio::awaitable<Result<void, Error>> done();

  private:
    friend class Connection;
    friend struct detail::Handle;
    SendStream(std::shared_ptr<detail::Handle> handle, std::shared_ptr<detail::StreamState> state)
        : handle_(std::move(handle)), state_(std::move(state)) {}
    void drop();
    asio::awaitable<Result<void, Error>> write_from(
        std::span<const std::uint8_t> bytes, bool fin,
        const std::shared_ptr<const std::vector<std::uint8_t>>* owner);

    std::shared_ptr<detail::Handle> handle_;
    std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a stream. One task reads at a time. Dropping it before the end asks the
// peer to stop sending (code 0).
class RecvStream {
  public:
    RecvStream() = default;
    RecvStream(RecvStream&& other) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream();

    std::int64_t id() const;

    // The next bytes in order, at most `max_bytes` (at least one), or none at the end of the
    // stream. A reset by the peer fails with `StreamReset` and its code.
    asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, Error>> read_chunk(
        std::size_t max_bytes = 64 * 1024);
    // Everything up to the end; `TooLarge` (and the stream stopped) once it passes `max_bytes`.
    asio::awaitable<Result<std::vector<std::uint8_t>, Error>> read_to_end(std::size_t max_bytes);

    // Asks the peer to stop sending with `code` and discards what has not been read.
    void stop(std::uint64_t code);

  private:
    friend class Connection;
    friend struct detail::Handle;
    RecvStream(std::shared_ptr<detail::Handle> handle, std::shared_ptr<detail::StreamState> state)
        : handle_(std::move(handle)), state_(std::move(state)) {}
    void drop();

    std::shared_ptr<detail::Handle> handle_;
    std::shared_ptr<detail::StreamState> state_;
};

struct BidiStream {
    SendStream send;
    RecvStream recv;
};

}  // namespace lumivane::quic
