// Packet I/O, the timer and the ways a connection ends.
#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cstring>

#include <gnutls/crypto.h>

#include "connection/quic/detail/core.h"

namespace lumivane::quic::detail {
namespace {

// Packets waiting for a busy connection beyond either bound are dropped, as a router would. The
// bytes bound is what holds: a peer's datagrams may be up to 64 KiB each, and each packet is
// charged its bookkeeping too, so that empty ones count.
constexpr std::size_t kInboxPackets = 1024;
// 2 << 20 is 2 MiB. Each packet is charged 128 bytes on top of its size, so 1024 packets fill the
// byte bound only once they average 1920 bytes. A full inbox of 1200-byte packets holds 1579 of
// them by bytes, but the 1024-packet bound is reached first.
constexpr std::size_t kInboxBytes = 2 << 20;
constexpr std::size_t kInboundOverheadBytes = 128;  // an address, a vector, the allocator's share
// Packets written in one go before other work on the strand gets a turn.
constexpr std::size_t kMaxBurstPackets = 64;
// The largest packet this side writes (ngtcp2's path MTU discovery stays below it).
constexpr std::size_t kMaxPacketBytes = 1500;
// How long a connection whose handles are all gone waits for its data to be acknowledged.
constexpr auto kLinger = std::chrono::seconds(3);
// The grid connection timers are rounded up to (see arm_timer), in nanoseconds.
constexpr std::uint64_t kTimerGrainNs = 1'000'000;

// Turns a peer's close reason into text for an error message. It keeps at most 200 characters and
// writes '?' for any byte outside 0x20..0x7e. Bytes of 0x80 and above become negative as a char,
// so they fail the first test and become '?' as well.
std::string printable(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size && text.size() < 200; ++i) {
        const char c = static_cast<char>(bytes[i]);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

// Formats a code as lowercase hex with a 0x prefix, for example 266 as "0x10a". Twenty-four
// characters hold the prefix, 16 digits and the terminator.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

Error closed_stream_error(const char* text) {
    return Error{ErrorKind::StreamClosed, 0, text};
}

// The three timers are built on the strand, so their handlers run there, like every other state
// change in this class.
Core::Core(Setup setup, bool server)
    : server_(server),
      strand_(std::move(setup.strand)),
      config_(std::move(setup.config)),
      socket_(std::move(setup.socket)),
      local_(setup.local),
      remote_(setup.remote),
      pin_(std::move(setup.pin)),
      credentials_(std::move(setup.credentials)),
      owner_(std::move(setup.owner)),
      reset_secret_(setup.reset_secret),
      original_dcid_(setup.original_dcid),
      timer_(strand_),
      end_timer_(strand_),
      liveness_timer_(strand_) {}

Core::~Core() {
    // ngtcp2 refers to the TLS session until it is deleted.
    conn_.reset();
    tls_.session.reset();
}

// Nanoseconds since steady_clock's epoch. arm_timer builds a steady_timer time point straight from
// a value of this form, so both must use the same clock.
std::uint64_t Core::now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Starts the transport, then the socket's reading. The socket's callbacks hold only a weak
// pointer, so the socket never keeps the Core alive: each packet goes to read_packet, and
// after_packets flushes once per batch. The posted flush sends the first packets on the strand.
Result<std::shared_ptr<Core>, Error> Core::make_client(Setup setup) {
    auto core = std::make_shared<Core>(std::move(setup), false);
    if (auto started = core->start(nullptr, nullptr); !started) {
        return fail(std::move(started).error());
    }
    std::weak_ptr<Core> weak = core;
    core->socket_->start(
        [weak](const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
            if (auto c = weak.lock()) {
                c->read_packet(from, packet);
            }
        },
        [weak] {
            if (auto c = weak.lock()) {
                c->after_packets();
            }
        });
    asio::post(core->strand_, [core] { core->flush(); });
    return core;
}

// Builds the server side from the client's first packet header. `cids` is passed on to start. No
// reading is started on the socket here, so its packets must arrive another way, such as deliver.
Result<std::shared_ptr<Core>, Error> Core::make_server(Setup setup, const ngtcp2_pkt_hd& initial,
                                                       std::vector<std::string>& cids) {
    auto core = std::make_shared<Core>(std::move(setup), true);
    if (auto started = core->start(&initial, &cids); !started) {
        return fail(std::move(started).error());
    }
    return core;
}

std::optional<Error> Core::close_reason() const {
    // close_reason_ is written under this mutex in finish_waiters, so any thread can read it.
    std::lock_guard lock(shared_mutex_);
    return close_reason_;
}

// ---------------------------------------------------------------------------------------------
// Reading

void Core::deliver(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
    {
        // The inbox is filled here under the mutex and emptied on the strand. A 1200-byte packet
        // is charged 1328 bytes. A packet beyond either bound is dropped silently.
        std::lock_guard lock(shared_mutex_);
        const std::size_t charge = packet.size() + kInboundOverheadBytes;
        if (inbox_.size() >= kInboxPackets || inbox_bytes_ + charge > kInboxBytes) {
            return;
        }
        inbox_bytes_ += charge;
        inbox_.push_back(Inbound{from, Bytes(packet.begin(), packet.end())});
        // Only the first packet since the last drain posts a drain_inbox; later packets ride on
        // that pending post.
        if (inbox_scheduled_) {
            return;
        }
        inbox_scheduled_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->drain_inbox(); });
}

// Takes the whole inbox and clears the scheduled flag under the lock before reading anything. A
// packet that arrives while these are being read therefore schedules a drain of its own. All
// packets of one drain share a single flush.
void Core::drain_inbox() {
    std::vector<Inbound> packets;
    {
        std::lock_guard lock(shared_mutex_);
        packets.swap(inbox_);
        inbox_bytes_ = 0;
        inbox_scheduled_ = false;
    }
    for (const Inbound& packet : packets) {
        read_packet(packet.from, packet.bytes);
    }
    after_packets();
}

// While Closing, the transport is not consulted: each incoming packet may be answered with the
// stored close packet instead. last_received_ is stamped before ngtcp2 reads the packet, so
// liveness counts any packet that arrives, even one the transport rejects.
void Core::read_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
    if (state_ == State::Closing) {
        answer_while_closing();
        return;
    }
    if (ended() || !conn_) {
        return;
    }
    ngtcp2_path path{
        {const_cast<ngtcp2_sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
        {const_cast<ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
        nullptr};
    ngtcp2_pkt_info info{};
    last_received_ = now();
    const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, packet.data(), packet.size(),
                                        last_received_);
    if (rv != 0) {
        handle_error(rv);
    }
}

// Runs once after a batch of reads, so acknowledgements and replies for the whole batch go out in
// one flush rather than one per packet.
void Core::after_packets() {
    if (!ended()) {
        flush();
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

void Core::schedule_flush() {
    // flush_scheduled_ keeps at most one flush posted at a time, however many requests come in.
    if (flush_scheduled_ || ended()) {
        return;
    }
    flush_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->flush_scheduled_ = false;
        self->flush();
    });
}

// Nothing is written while earlier packets wait for a writable socket; on_writable sends those
// first and then flushes.
void Core::flush() {
    if (ended() || !conn_ || send_blocked_) {
        return;
    }
    ngtcp2_conn* conn = conn_.get();
    const std::uint64_t ts = now();
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const std::size_t max_size =
        std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), kMaxPacketBytes);
    // The burst is the send quantum in whole packets, between 1 and 64. For example, a quantum of
    // 30000 bytes with 1200-byte packets allows 25 packets in this pass.
    const std::size_t max_packets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_size, 1, kMaxBurstPackets);

    // Packets of one pass go out together: equal-sized ones to the same address in one system
    // call (segmentation offload), as the kernel's per-call cost dominates a relay's profile. The
    // buffer is the thread's: a pass never suspends, and connections need no batch memory each.
    thread_local std::array<std::uint8_t, UdpSocket::MAX_SEGMENTS * kMaxPacketBytes> batch;
    std::size_t batch_bytes = 0;
    std::size_t batch_packets = 0;
    std::size_t segment = 0;
    asio::ip::udp::endpoint batch_to;
    // An empty batch counts as sent. The counters are reset even when the socket blocks, because
    // send_packets then keeps the unsent rest in blocked_.
    auto send_batch = [&]() {
        const bool sent =
            batch_packets == 0 || send_packets(batch_to, {batch.data(), batch_bytes}, segment);
        batch_bytes = 0;
        batch_packets = 0;
        return sent;
    };

    std::size_t packets = 0;
    for (;;) {
        // Each packet is written directly after the ones already batched. After a WRITE_MORE
        // continue, batch_bytes is unchanged, so ngtcp2 keeps filling the same packet.
        std::uint8_t* buffer = batch.data() + batch_bytes;
        ngtcp2_ssize written = 0;
        // Queued datagrams go first, and only once established. A datagram the packet had no room
        // for is not accepted and stays at the front for the next packet.
        if (!datagrams_out_.empty() && state_ == State::Established) {
            Bytes& datagram = datagrams_out_.front();
            ngtcp2_vec vec{datagram.data(), datagram.size()};
            int accepted = 0;
            written =
                ngtcp2_conn_writev_datagram(conn, &storage.path, &info, buffer, max_size, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
            if (accepted) {
                datagrams_out_bytes_ -= datagram.size();
                datagrams_out_.pop_front();
            }
            if (written == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            // Sizes were checked when the datagram was queued, so any error is the connection's.
            if (written < 0) {
                send_batch();
                handle_error(static_cast<int>(written));
                return;
            }
        } else {
            // With no stream ready, the call passes stream ID -1 and no data, so ngtcp2 can still
            // write acknowledgements and other control frames.
            StreamState* stream = next_sendable();
            std::array<ngtcp2_vec, 16> vecs;
            std::size_t count = 0;
            std::size_t total = 0;
            bool fin = false;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (stream) {
                count = gather(*stream, vecs.data(), vecs.size(), fin, total);
                if (fin) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
            }
            ngtcp2_ssize taken = -1;
            written =
                ngtcp2_conn_writev_stream(conn, &storage.path, &info, buffer, max_size, &taken,
                                          flags, stream ? stream->id : -1, vecs.data(), count, ts);
            // The end counts as sent only if ngtcp2 took every gathered byte. For example, with
            // 5000 bytes gathered and 1100 taken, the FIN waits for a later packet.
            if (stream && taken >= 0) {
                on_stream_sent(*stream, static_cast<std::size_t>(taken),
                               fin && static_cast<std::size_t>(taken) == total);
            }
            if (written < 0) {
                switch (written) {
                    case NGTCP2_ERR_WRITE_MORE:
                        continue;
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                        // Waits for the peer's MAX_STREAM_DATA (extend_max_stream_data).
                        stream->flow_blocked = true;
                        continue;
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                    case NGTCP2_ERR_STREAM_NOT_FOUND:
                        // The peer stopped it; stream_close settles it.
                        stream->write_refused = true;
                        continue;
                    default:
                        send_batch();
                        handle_error(static_cast<int>(written));
                        return;
                }
            }
        }
        // Zero means ngtcp2 has nothing more to write now, or may not write more yet.
        if (written == 0) {
            break;
        }
        const auto size = static_cast<std::size_t>(written);
        // ngtcp2 names the destination for each packet, so packets of one pass may go to different
        // addresses.
        const asio::ip::udp::endpoint to = endpoint_of(storage.path);
        // A packet joins the batch only if it goes to the same address and is no larger than the
        // batch's segment size. If it cannot join, it sits at offset `before`, right after the
        // batch.
        if (batch_packets > 0 && (size > segment || to != batch_to)) {
            // It cannot join the batch: the batch goes first, then it starts the next one.
            const std::size_t before = batch_bytes;
            if (!send_batch()) {
                // The batch is blocked, so send_packets queues this packet behind it in blocked_,
                // and the pass stops.
                send_packets(to, {batch.data() + before, size}, size);  // kept in order
                break;
            }
            // The batch went out, so the new packet moves to the front of the buffer and starts
            // the next batch.
            std::memmove(batch.data(), batch.data() + before, size);
        }
        if (batch_packets == 0) {
            segment = size;
            batch_to = to;
        }
        batch_bytes += size;
        ++batch_packets;
        // Only the last segment of an offloaded send may be short. For example, packets of 1200,
        // 1200 and 800 bytes go in one call, and the next 1200-byte packet starts a new batch. A
        // batch of MAX_SEGMENTS packets also goes at once.
        if ((size < segment || batch_packets == UdpSocket::MAX_SEGMENTS) && !send_batch()) {
            break;
        }
        // At the burst limit, another flush is posted so other work on the strand runs in between.
        // If the socket blocked instead, on_writable will resume flushing.
        if (++packets >= max_packets) {
            if (send_batch()) {
                schedule_flush();
            }
            break;
        }
    }
    send_batch();
    // Records when this pass sent, for ngtcp2's pacing, and re-arms the timer for the transport's
    // next deadline.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
}

asio::ip::udp::endpoint Core::endpoint_of(const ngtcp2_path& path) const {
    // Starts from remote_, so a path with an empty or oversized address falls back to the known
    // peer.
    asio::ip::udp::endpoint to = remote_;
    // ngtcp2_socklen is Winsock's signed int on Windows.
    if (path.remote.addrlen > 0 && static_cast<std::size_t>(path.remote.addrlen) <= to.capacity()) {
        std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
        to.resize(path.remote.addrlen);
    }
    return to;
}

// Returns false only when the socket would block. Any other outcome counts as sent and is handled
// as loss by the transport. On would-block, the `sent` bytes already went out, and the rest is
// queued with its segment size and destination. While blocked, every later send goes straight into
// the queue behind it.
bool Core::send_packets(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
                        std::size_t segment) {
    std::size_t sent = 0;
    if (!send_blocked_ &&
        socket_->send_segments(to, packets, segment, sent) != UdpSocket::SendResult::WouldBlock) {
        return true;
    }
    // Keep what is left, in order: ngtcp2 counts it as sent.
    blocked_.push_back(BlockedPackets{
        Bytes(packets.begin() + static_cast<std::ptrdiff_t>(sent), packets.end()), segment, to});
    if (!send_blocked_) {
        send_blocked_ = true;
        // Only one wait for writability is outstanding. It holds a weak pointer, so a pending wait
        // never keeps the Core alive.
        socket_->wait_writable([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                asio::post(self->strand_, [self] { self->on_writable(); });
            }
        });
    }
    return false;
}

// Resends the queued packets in order. A packet that blocks again was pushed to the back of the
// queue by send_packets, so it is moved back to the front before waiting again.
void Core::on_writable() {
    send_blocked_ = false;
    while (!blocked_.empty()) {
        BlockedPackets next = std::move(blocked_.front());
        blocked_.pop_front();
        if (!send_packets(next.to, next.bytes, next.segment)) {
            // Back in the queue at its end: put it first again.
            blocked_.push_front(std::move(blocked_.back()));
            blocked_.pop_back();
            return;
        }
    }
    if (state_ != State::Finished) {
        flush();
    }
}

void Core::arm_timer() {
    if (ended() || !conn_) {
        return;
    }
    const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_.get());
    // UINT64_MAX is ngtcp2's way of saying there is no deadline, so the timer is simply stopped.
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        timer_slot_ = 0;
        return;
    }
    // Expiries are rounded up to a shared grid: connections then wait for the same few moments,
    // so the event loop re-arms its one system timer and wakes once for many of them, and a
    // connection whose expiry moves within its slot (as pacing moves it after every write) keeps
    // the wait it has.
    const std::uint64_t slot = (expiry / kTimerGrainNs + 1) * kTimerGrainNs;
    if (slot == timer_slot_) {
        return;
    }
    timer_slot_ = slot;
    // The slot is in now()'s nanoseconds on the steady clock, which is the timer's own clock.
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(slot)));
    timer_.async_wait([self = shared_from_this(), slot](const asio::error_code& ec) {
        // A re-armed timer may still deliver the old slot; only the latest counts.
        if (ec || self->timer_slot_ != slot) {
            return;
        }
        // Clearing the slot lets the next arm_timer call wait again even if the new expiry falls
        // in the same slot.
        self->timer_slot_ = 0;
        self->on_timer();
    });
}

// ngtcp2 does its due work (retransmissions, acknowledgements, timeouts) here, and flush then
// sends what that produced. An idle or handshake timeout comes back as an error and ends the
// connection.
void Core::on_timer() {
    if (ended() || !conn_) {
        return;
    }
    if (const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now()); rv != 0) {
        handle_error(rv);
        return;
    }
    flush();
}

// ---------------------------------------------------------------------------------------------
// Ending

void Core::close(std::uint64_t code, std::string reason) {
    // Posted, so any thread may call it. A close requested after the connection has ended is
    // dropped. The code and reason go into the peer-visible CONNECTION_CLOSE that close_with
    // writes.
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
        if (self->ended() || !self->conn_) {
            return;
        }
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_application_error(
            &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        self->close_with(
            ccerr, Error{ErrorKind::ClosedLocally, code,
                         "this side closed the connection (code " + std::to_string(code) + ")"});
    });
}

// A silence of zero or less is ignored. For example, a silence of 9 s sets keep-alive pings every
// 3 s. Resetting last_received_ starts the countdown now rather than at the last packet. arm_timer
// runs because the keep-alive changes ngtcp2's next expiry.
void Core::watch_liveness(std::chrono::milliseconds silence) {
    asio::post(strand_, [self = shared_from_this(), silence] {
        if (self->ended() || !self->conn_ || silence.count() <= 0) {
            return;
        }
        self->liveness_silence_ = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(silence).count());
        self->last_received_ = now();
        // Pings make a live peer answer at least this often.
        ngtcp2_conn_set_keep_alive_timeout(self->conn_.get(), self->liveness_silence_ / 3);
        self->arm_timer();
        self->check_liveness();
    });
}

// Server only. For each of this side's connection IDs, it derives the stateless reset token from
// reset_secret_ and sends a 41-byte reset packet (1 + 24 random + 16-byte token) on the current
// path. It then ends at once, with no closing period. An ID whose token cannot be made gets no
// packet.
void Core::reset_peer() {
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->server_ || self->ended() || !self->conn_) {
            return;
        }
        ngtcp2_conn* conn = self->conn_.get();
        std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_scid(conn, nullptr));
        ngtcp2_conn_get_scid(conn, ids.data());
        const asio::ip::udp::endpoint to = self->endpoint_of(*ngtcp2_conn_get_path(conn));
        for (const ngtcp2_cid& id : ids) {
            std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
            if (ngtcp2_crypto_generate_stateless_reset_token(
                    token.data(), self->reset_secret_.data(), self->reset_secret_.size(), &id) !=
                0) {
                continue;
            }
            std::array<std::uint8_t, 24> random;
            gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random.size());
            std::array<std::uint8_t, 1 + 24 + NGTCP2_STATELESS_RESET_TOKENLEN> packet;
            const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(
                packet.data(), packet.size(), token.data(), random.data(), random.size());
            if (n > 0) {
                self->socket_->send(to, {packet.data(), static_cast<std::size_t>(n)});
            }
        }
        self->end_now(Error{ErrorKind::ClosedLocally, 0, "this side reset the connection"});
    });
}

void Core::check_liveness() {
    if (ended() || liveness_silence_ == 0) {
        return;
    }
    // For example, with a silence of 8 s and the last packet 5 s ago, the next check is 3 s away.
    // Once 8 s have passed, the connection ends, unless this check ran more than 2 s (a quarter of
    // the silence) late; then it waits another 2 s.
    const std::uint64_t silent_for = now() - last_received_;
    // A check far past its time means this process stood still (stopped, swapped out): the
    // peer's packets may be waiting unread, so they get a short while to be read first. Before
    // the first wait the timer's expiry is the clock's epoch.
    const std::uint64_t stall = liveness_silence_ / 4;
    const auto due = liveness_timer_.expiry();
    const bool stalled =
        due != asio::steady_timer::time_point() &&
        asio::steady_timer::clock_type::now() > due + std::chrono::nanoseconds(stall);
    std::uint64_t wait = liveness_silence_ - std::min(silent_for, liveness_silence_);
    if (silent_for >= liveness_silence_) {
        if (!stalled) {
            end_now(
                Error{ErrorKind::TimedOut, 0, "the connection timed out: the peer went silent"});
            return;
        }
        wait = stall;
    }
    liveness_timer_.expires_after(std::chrono::nanoseconds(wait));
    liveness_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) {
            self->check_liveness();
        }
    });
}

// The application holds no handle any more. Queued streams it never accepted are dropped on both
// halves and their credit is returned, and unread datagrams are discarded. The connection then
// closes with code 0 when check_linger finds every send settled, or after kLinger at the latest.
void Core::release_from_app() {
    asio::post(strand_, [self = shared_from_this()] {
        self->app_released_ = true;
        if (self->ended()) {
            return;
        }
        // Nobody will take the peer's streams and datagrams any more.
        for (auto* queue : {&self->incoming_uni_, &self->incoming_bidi_}) {
            for (StreamPtr& stream : *queue) {
                stream->accepted = true;
                self->do_drop_recv(*stream);
                if (stream->bidi) {
                    self->do_drop_send(*stream);
                }
                self->return_credit(*stream);
            }
            queue->clear();
        }
        self->datagrams_in_.clear();
        self->datagrams_in_bytes_ = 0;
        self->end_timer_.expires_after(kLinger);
        self->end_timer_.async_wait([self](const asio::error_code& ec) {
            if (!ec && !self->ended()) {
                self->close(0, {});
            }
        });
        self->check_linger();
    });
}

// Any stream still sending with no outcome keeps the connection open until the linger timer fires.
// With no such stream, it closes at once; close posts, so this is safe to call from the strand.
void Core::check_linger() {
    if (!app_released_ || ended()) {
        return;
    }
    for (const auto& [id, stream] : streams_) {
        if (stream->sends() && !stream->send_outcome) {
            return;
        }
    }
    close(0, {});
}

// DRAINING means the peer closed: the draining period starts with the peer's reason. Timeouts,
// version negotiation and the library's silent drops end at once, without a packet. Every other
// error sends a CONNECTION_CLOSE: a crypto failure carries the TLS alert, anything else the
// library's error code.
void Core::handle_error(int liberr) {
    switch (liberr) {
        case NGTCP2_ERR_DRAINING:
            drain(peer_close_reason());
            return;
        case NGTCP2_ERR_IDLE_CLOSE:
            end_now(Error{ErrorKind::TimedOut, 0, "the connection timed out"});
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            end_now(Error{ErrorKind::TimedOut, 0, "the handshake timed out"});
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            end_now(Error{ErrorKind::HandshakeFailed, 0,
                          "the peer speaks no QUIC version this side knows"});
            return;
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
        case NGTCP2_ERR_CLOSING:
            end_now(local_failure(liberr));
            return;
        default:
            break;
    }
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
    } else {
        ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
    }
    close_with(ccerr, local_failure(liberr));
}

Error Core::local_failure(int liberr) {
    // A more specific reason stored earlier in pending_error_ wins, and it is used only once.
    if (pending_error_) {
        Error error = std::move(*pending_error_);
        pending_error_.reset();
        return error;
    }
    // During the handshake every failure is HandshakeFailed. A TLS failure prefers the text
    // recorded in tls_failure_ over the bare alert name.
    if (state_ == State::Handshaking) {
        if (liberr == NGTCP2_ERR_CRYPTO) {
            std::string detail = !tls_failure_.empty()
                                     ? tls_failure_
                                     : alert_name(ngtcp2_conn_get_tls_alert(conn_.get()));
            return Error{ErrorKind::HandshakeFailed, 0, "the TLS handshake failed: " + detail};
        }
        return Error{ErrorKind::HandshakeFailed, 0,
                     std::string("the handshake failed: ") + ngtcp2_strerror(liberr)};
    }
    return Error{ErrorKind::ProtocolError, 0,
                 std::string("the connection failed: ") + ngtcp2_strerror(liberr)};
}

Error Core::peer_close_reason() {
    // A stateless reset from the peer comes with no CONNECTION_CLOSE, so it is checked before
    // reading one.
    if (reset_received_) {
        return Error{ErrorKind::Reset, 0, "the peer reset the connection: it no longer knows it"};
    }
    const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_.get());
    const std::string reason = printable(ccerr.reason, ccerr.reasonlen);
    const std::string suffix = reason.empty() ? "" : ": " + reason;
    const std::uint64_t code = ccerr.error_code;
    switch (ccerr.type) {
        case NGTCP2_CCERR_TYPE_APPLICATION:
            return Error{
                ErrorKind::ClosedByPeer, code,
                "the peer closed the connection (code " + std::to_string(code) + ")" + suffix};
        case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
            return Error{ErrorKind::TimedOut, 0, "the connection timed out"};
        case NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION:
            return Error{ErrorKind::HandshakeFailed, 0,
                         "the peer speaks no QUIC version this side knows"};
        case NGTCP2_CCERR_TYPE_DROP_CONN:
        case NGTCP2_CCERR_TYPE_RETRY:
            // Never what a peer sends: the library's own reasons to end without a word.
            return Error{ErrorKind::ProtocolError, 0, "the connection was dropped"};
        case NGTCP2_CCERR_TYPE_TRANSPORT:
            break;
    }
    if (code == NGTCP2_NO_ERROR) {
        return Error{ErrorKind::ClosedByPeer, 0, "the peer closed the connection" + suffix};
    }
    // Transport codes whose bits above the low byte equal NGTCP2_CRYPTO_ERROR carry a TLS alert in
    // that low byte. During the handshake such a code reads as a refused handshake; afterwards it
    // is a peer error.
    if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        const auto alert = static_cast<std::uint8_t>(code & 0xff);
        if (state_ == State::Handshaking) {
            return Error{ErrorKind::HandshakeFailed, code,
                         "the peer refused the TLS handshake: " + alert_name(alert)};
        }
        return Error{ErrorKind::PeerError, code,
                     "the peer ended the connection with TLS alert: " + alert_name(alert)};
    }
    return Error{ErrorKind::PeerError, code,
                 "the peer ended the connection with QUIC error " + hex(code) + suffix};
}

// Writes this side's CONNECTION_CLOSE and keeps a copy in close_packet_, so answer_while_closing
// can repeat it. It then fails all waiters and waits out the closing period before finalizing. If
// nothing can be written, it ends at once.
void Core::close_with(const ngtcp2_ccerr& ccerr, Error reason) {
    if (ended()) {
        return;
    }
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        conn_.get(), &storage.path, &info, tx_buffer_.data(), tx_buffer_.size(), &ccerr, now());
    if (written <= 0) {
        // Nothing can be said to the peer (no keys yet, say): it finds out by its own timeout.
        end_now(std::move(reason));
        return;
    }
    state_ = State::Closing;
    close_packet_.assign(tx_buffer_.data(), tx_buffer_.data() + written);
    send_packets(endpoint_of(storage.path), close_packet_, close_packet_.size());
    finish_waiters(reason);
    arm_end_timer();
}

// The peer has closed, so nothing is sent. Waiters fail now, and state is finalized only after the
// draining period.
void Core::drain(Error reason) {
    if (ended()) {
        return;
    }
    state_ = State::Draining;
    finish_waiters(reason);
    arm_end_timer();
}

// Skips the closing and draining periods and can also cut one short. close_reason_ keeps the first
// reason recorded, so a later call does not replace it.
void Core::end_now(Error reason) {
    if (state_ == State::Finished) {
        return;
    }
    state_ = State::Draining;
    finish_waiters(reason);
    finalize();
}

void Core::answer_while_closing() {
    // Repeat the close to a peer that keeps sending, less and less often.
    ++packets_while_closing_;
    // Answers only when the count is a power of two: the 1st, 2nd, 4th, 8th packet and so on. A
    // peer that sends 1000 packets gets 10 answers. Nothing is sent while the socket is blocked.
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !send_blocked_) {
        const asio::ip::udp::endpoint to =
            conn_ ? endpoint_of(*ngtcp2_conn_get_path(conn_.get())) : remote_;
        send_packets(to, close_packet_, close_packet_.size());
    }
}

void Core::arm_end_timer() {
    // The packet timer stops: in the closing or draining period only end_timer_ matters.
    timer_.cancel();
    timer_slot_ = 0;
    // Three probe timeouts, as the closing and draining periods ask.
    const std::uint64_t period = conn_ ? 3 * ngtcp2_conn_get_pto(conn_.get()) : 0;
    end_timer_.expires_after(std::chrono::nanoseconds(period));
    end_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) {
            self->finalize();
        }
    });
}

// Only the first reason is recorded. Every kind of waiter fails with it, and every stream that
// still sends and has no outcome is settled with it. Queued stream sends and outgoing datagrams
// are discarded, since none of them can go out any more.
void Core::finish_waiters(const Error& reason) {
    {
        std::lock_guard lock(shared_mutex_);
        if (!close_reason_) {
            close_reason_ = reason;
        }
    }
    auto failure = [&reason] { return fail(reason); };
    handshake_waiters_.complete_all([&] { return Result<void, Error>(failure()); });
    closed_waiters_.complete_all([&] { return reason; });
    for (auto* waiters :
         {&open_uni_waiters_, &open_bidi_waiters_, &accept_uni_waiters_, &accept_bidi_waiters_}) {
        waiters->complete_all([&] { return StreamResult(failure()); });
    }
    datagram_waiters_.complete_all([&] { return Result<Bytes, Error>(failure()); });
    for (SpaceWaiter& waiter : std::exchange(space_waiters_, {})) {
        waiter.done->complete(failure());
    }
    for (auto& [id, stream] : streams_) {
        if (stream->sends() && !stream->send_outcome) {
            settle_send(*stream, failure());
        }
        serve_read(*stream);
    }
    send_queue_.clear();
    datagrams_out_.clear();
    datagrams_out_bytes_ = 0;
}

// Runs once. A server reports itself and its cids_ to its owner, if the owner still exists; a
// client stops its own socket. Streams are marked as closed by the transport before the map lets
// them go. conn_ is released before the TLS session, in the same order as the destructor.
void Core::finalize() {
    if (state_ == State::Finished) {
        return;
    }
    state_ = State::Finished;
    timer_.cancel();
    end_timer_.cancel();
    liveness_timer_.cancel();
    if (server_) {
        if (auto owner = owner_.lock()) {
            owner->on_finished(shared_from_this(), cids_);
        }
    } else {
        socket_->stop();
    }
    for (auto& [id, stream] : streams_) {
        stream->closed_by_transport = true;
    }
    streams_.clear();
    conn_.reset();
    tls_.session.reset();
}

}  // namespace lumivane::quic::detail
