// One QUIC connection driven by ngtcp2 on its own strand, as in a classic event loop: packets are
// read, then whatever can be sent is written; a timer armed from ngtcp2's expiry after every write
// handles loss recovery, pacing, keep-alives and the idle timeout.
//
// Every member below is touched only on `strand_`, except where a comment says otherwise.
// Application handles reach the core through `async_call` (detail/async.h) or the posting methods.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection/quic/detail/async.h"
#include "connection/quic/detail/tls.h"
#include "connection/quic/detail/udp_socket.h"
#include "connection/quic/error.h"
#include "connection/quic/transport_config.h"

namespace lumivane {
class PinnedCertificate;
}

namespace lumivane::quic::detail {

class Core;

using Bytes = std::vector<std::uint8_t>;

// What a received datagram is charged beyond its bytes against the receive buffer: its vector and
// the queue's share.
inline constexpr std::size_t kDatagramOverheadBytes = 64;
using ReadResult = Result<std::optional<Bytes>, Error>;

// The server endpoint's side of its connections: connection IDs to route by, and the hand-over of
// connections whose handshake completed. Called on the connection's strand.
class CoreOwner {
  public:
    virtual ~CoreOwner() = default;
    virtual void on_connection_id(const std::shared_ptr<Core>& core,
                                  std::span<const std::uint8_t> cid) = 0;
    virtual void on_connection_id_retired(std::span<const std::uint8_t> cid) = 0;
    virtual void on_handshake_completed(const std::shared_ptr<Core>& core) = 0;
    // The connection is gone for good; `cids` are all it still had.
    virtual void on_finished(const std::shared_ptr<Core>& core,
                             const std::vector<std::string>& cids) = 0;
};

// A piece of a stream's unacknowledged bytes: a copy of the application's, or a view into bytes the
// application shares with other streams.
struct SendChunk {
    std::shared_ptr<const Bytes> owner;
    const std::uint8_t* data;
    std::size_t size;
};

struct StreamState {
    StreamState(std::int64_t id, bool local, bool bidi, std::uint64_t order)
        : id(id), local(local), bidi(bidi), order(order) {}

    bool sends() const { return bidi || local; }
    bool receives() const { return bidi || !local; }

    const std::int64_t id;
    const bool local;
    const bool bidi;
    const std::uint64_t order;  // opening order; the send queue serves older streams first

    // Sending. `send_chunks` hold the bytes from `send_base` to `written`: everything not yet
    // acknowledged, which ngtcp2 may need again for retransmission.
    std::deque<SendChunk> send_chunks;
    std::uint64_t send_base = 0;
    std::uint64_t written = 0;
    std::uint64_t sent = 0;  // handed to ngtcp2
    std::uint64_t acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool fin_sent_with_data = false;
    bool fin_frame_acked = false;
    bool reset_locally = false;
    bool flow_blocked = false;
    bool write_refused = false;  // ngtcp2 reset it after the peer's STOP_SENDING
    bool queued = false;
    std::optional<Result<void, Error>> send_outcome;  // once settled
    WaiterQueue<Result<void, Error>> done_waiters;

    // Receiving. Bytes delivered by ngtcp2 and not yet read; credit returns as they are read.
    std::deque<Bytes> recv_chunks;
    std::size_t recv_front_read = 0;
    std::uint64_t recv_buffered = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
    bool stopped_locally = false;
    CompletionPtr<ReadResult> read_waiter;
    std::size_t read_max = 0;

    bool closed_by_transport = false;  // ngtcp2 has forgotten the stream
    bool accepted = false;             // the peer's stream reached the application
    bool credit_returned = false;
    bool lingering = false;  // stopped by us, still known to ngtcp2 (see do_stop)
};

using StreamPtr = std::shared_ptr<StreamState>;
using StreamResult = Result<StreamPtr, Error>;

class Core : public std::enable_shared_from_this<Core> {
  public:
    struct Setup {
        Strand strand;
        std::shared_ptr<UdpSocket> socket;
        asio::ip::udp::endpoint local;
        asio::ip::udp::endpoint remote;
        TransportConfig config;
        // Client.
        std::shared_ptr<PinnedCertificate> pin;
        // Server.
        std::shared_ptr<const ServerCredentials> credentials;
        std::weak_ptr<CoreOwner> owner;
        std::array<std::uint8_t, 32> reset_secret{};
        // The client's first destination ID, when it came back from a Retry with a valid token.
        std::optional<ngtcp2_cid> original_dcid;
    };

    // The client starts its handshake at once; its socket must run on `setup.strand`.
    static Result<std::shared_ptr<Core>, Error> make_client(Setup setup);
    // The server side of a client's first Initial packet (`initial`, already accepted by
    // ngtcp2_accept). `cids` receives the IDs the endpoint must route to this connection.
    static Result<std::shared_ptr<Core>, Error> make_server(Setup setup,
                                                            const ngtcp2_pkt_hd& initial,
                                                            std::vector<std::string>& cids);

    Core(Setup setup, bool server);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const Strand& strand() const { return strand_; }

    // Any thread.
    void deliver(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet);
    void close(std::uint64_t code, std::string reason);
    void watch_liveness(std::chrono::milliseconds silence);
    // Server only. Ends the connection without a word and sends the peer a stateless reset for
    // each ID it may be using, as a restarted server would answer it.
    void reset_peer();
    void release_from_app();
    Result<void, Error> queue_datagram(std::span<const std::uint8_t> bytes);
    std::size_t max_datagram_size() const { return max_datagram_size_.load(); }
    std::optional<Error> close_reason() const;
    const asio::ip::udp::endpoint& remote_endpoint() const { return remote_; }

    // Client socket callbacks (on the strand).
    void read_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet);
    void after_packets();

    // Operations for the application's handles (on the strand).
    void wait_handshake(CompletionPtr<Result<void, Error>> done);
    void wait_closed(CompletionPtr<Error> done);
    void open_stream(bool bidi, CompletionPtr<StreamResult> done);
    void accept_stream(bool bidi, CompletionPtr<StreamResult> done);
    void receive_datagram(CompletionPtr<Result<Bytes, Error>> done);
    // Buffers a prefix of `bytes` (all of it when room allows) and completes with its length. With
    // `owner` (which holds `bytes`) the buffer keeps a reference instead of a copy.
    void write(const StreamPtr& stream, std::span<const std::uint8_t> bytes, bool fin,
               std::shared_ptr<const Bytes> owner, CompletionPtr<Result<std::size_t, Error>> done);
    void wait_sent(const StreamPtr& stream, CompletionPtr<Result<void, Error>> done);
    void read(const StreamPtr& stream, std::size_t max_bytes, CompletionPtr<ReadResult> done);
    // Any thread.
    void reset_stream(StreamPtr stream, std::uint64_t code);
    void stop_stream(StreamPtr stream, std::uint64_t code);
    void drop_send(StreamPtr stream);
    void drop_recv(StreamPtr stream);

    // ngtcp2 and GnuTLS callbacks (core_callbacks.cpp), on the strand.
    struct Callbacks;

  private:
    enum class State { Handshaking, Established, Closing, Draining, Finished };

    bool ended() const { return state_ >= State::Closing; }
    static std::uint64_t now();

    Result<void, Error> start(const ngtcp2_pkt_hd* initial, std::vector<std::string>* cids);
    // A new ID for this end; a server's carry its server ID (see connection_id.h).
    bool new_connection_id(std::span<std::uint8_t> cid) const;

    // I/O and timers (core.cpp).
    void drain_inbox();
    void flush();
    void schedule_flush();
    // Sends packets of `segment` bytes each (the last may be shorter); false when the socket is
    // full and they (or the rest of them) wait for it, in order.
    bool send_packets(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
                      std::size_t segment);
    asio::ip::udp::endpoint endpoint_of(const ngtcp2_path& path) const;
    void on_writable();
    void arm_timer();
    void on_timer();
    std::size_t write_datagram(std::uint8_t* buffer, std::size_t size, ngtcp2_path* path,
                               ngtcp2_pkt_info* info, std::uint64_t ts, bool& more);

    // Ending (core.cpp).
    void handle_error(int liberr);
    void close_with(const ngtcp2_ccerr& ccerr, Error reason);
    void drain(Error reason);
    void end_now(Error reason);
    void finish_waiters(const Error& reason);
    void arm_end_timer();
    void check_liveness();
    void finalize();
    void answer_while_closing();
    Error peer_close_reason();
    Error local_failure(int liberr);
    void check_linger();

    // Streams (core_streams.cpp).
    StreamPtr find_stream(std::int64_t id) const;
    StreamPtr add_stream(std::int64_t id, bool local);
    void serve_open_waiters();
    void serve_read(StreamState& stream);
    void serve_space_waiters();
    void queue_for_send(const StreamPtr& stream);
    StreamState* next_sendable();
    // The unsent bytes as ngtcp2 vectors; `fin` when they reach the requested end.
    std::size_t gather(StreamState& stream, ngtcp2_vec* vecs, std::size_t max_vecs, bool& fin,
                       std::size_t& total) const;
    void on_stream_sent(StreamState& stream, std::size_t bytes, bool fin);
    void on_stream_acked(StreamState& stream, std::uint64_t offset, std::uint64_t length);
    void on_stream_closed(StreamState& stream, bool has_code, std::uint64_t code);
    void settle_send(StreamState& stream, Result<void, Error> outcome);
    void release_send_buffer(StreamState& stream);
    void discard_received(StreamState& stream);
    void append_received(StreamState& stream, std::span<const std::uint8_t> bytes, bool fin);
    void consume(StreamState& stream, std::uint64_t bytes);
    void return_credit(StreamState& stream);
    void incoming(const StreamPtr& stream);
    void do_reset(StreamState& stream, std::uint64_t code);
    void do_stop(StreamState& stream, std::uint64_t code);
    void do_drop_send(StreamState& stream);
    void do_drop_recv(StreamState& stream);
    std::optional<Error> write_refusal(const StreamState& stream) const;

    friend struct Callbacks;

    const bool server_;
    const Strand strand_;
    const TransportConfig config_;
    const std::shared_ptr<UdpSocket> socket_;
    const asio::ip::udp::endpoint local_;
    const asio::ip::udp::endpoint remote_;
    const std::shared_ptr<PinnedCertificate> pin_;
    const std::shared_ptr<const ServerCredentials> credentials_;
    const std::weak_ptr<CoreOwner> owner_;
    const std::array<std::uint8_t, 32> reset_secret_;
    const std::optional<ngtcp2_cid> original_dcid_;

    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_mem mem_{};  // used by ngtcp2 when the config counts memory; outlives `conn_`
    TlsSession tls_;
    struct ConnDeleter {
        void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
    };
    std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;

    State state_ = State::Handshaking;
    std::string tls_failure_;             // why this side refused the peer's certificate
    std::optional<Error> pending_error_;  // a callback's failure, for the error it causes
    bool reset_received_ = false;
    bool app_released_ = false;
    std::vector<std::string> cids_;  // server: the IDs the endpoint routes here

    asio::steady_timer timer_;
    std::uint64_t timer_slot_ = 0;  // the steady-clock moment (ns) the timer waits for; 0 idle
    asio::steady_timer end_timer_;  // closing or draining period, or the linger after release
    asio::steady_timer liveness_timer_;
    std::uint64_t liveness_silence_ = 0;  // ns; 0 while not watched
    std::uint64_t last_received_ = 0;     // when the peer's last packet arrived
    bool flush_scheduled_ = false;
    bool send_blocked_ = false;
    struct BlockedPackets {
        Bytes bytes;
        std::size_t segment;
        asio::ip::udp::endpoint to;
    };
    std::deque<BlockedPackets> blocked_;
    Bytes close_packet_;
    std::uint64_t packets_while_closing_ = 0;
    std::array<std::uint8_t, 1500> tx_buffer_{};

    std::unordered_map<std::int64_t, StreamPtr> streams_;
    std::map<std::uint64_t, StreamPtr> send_queue_;  // by opening order
    std::uint64_t next_order_ = 0;
    std::uint64_t lingering_streams_ = 0;
    std::size_t send_buffered_ = 0;
    struct SpaceWaiter {
        StreamPtr stream;
        std::span<const std::uint8_t> bytes;
        bool fin;
        std::shared_ptr<const Bytes> owner;
        CompletionPtr<Result<std::size_t, Error>> done;
    };
    std::deque<SpaceWaiter> space_waiters_;

    std::deque<StreamPtr> incoming_uni_;
    std::deque<StreamPtr> incoming_bidi_;
    WaiterQueue<StreamResult> accept_uni_waiters_;
    WaiterQueue<StreamResult> accept_bidi_waiters_;
    WaiterQueue<StreamResult> open_uni_waiters_;
    WaiterQueue<StreamResult> open_bidi_waiters_;
    WaiterQueue<Result<void, Error>> handshake_waiters_;
    WaiterQueue<Error> closed_waiters_;

    std::deque<Bytes> datagrams_out_;
    std::size_t datagrams_out_bytes_ = 0;
    std::deque<Bytes> datagrams_in_;
    std::size_t datagrams_in_bytes_ = 0;
    WaiterQueue<Result<Bytes, Error>> datagram_waiters_;

    // Any thread.
    std::atomic<bool> handshake_done_{false};
    std::atomic<std::size_t> max_datagram_size_{0};
    mutable std::mutex shared_mutex_;
    std::optional<Error> close_reason_;  // set once, under shared_mutex_
    struct Inbound {
        asio::ip::udp::endpoint from;
        Bytes bytes;
    };
    std::vector<Inbound> inbox_;   // under shared_mutex_
    std::size_t inbox_bytes_ = 0;  // under shared_mutex_, with each packet's bookkeeping
    bool inbox_scheduled_ = false;
};

// What the application holds: the last one to go releases the connection (see Connection).
struct Handle {
    explicit Handle(std::shared_ptr<Core> core) : core(std::move(core)) {}
    ~Handle() { core->release_from_app(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    const std::shared_ptr<Core> core;
};

Error closed_stream_error(const char* text);

}  // namespace lumivane::quic::detail
