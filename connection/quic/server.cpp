/*
 * Runs the server side of QUIC over one UDP socket. Every datagram reaches on_packet on the
 * endpoint's strand. A packet whose destination ID is in the routing table goes to that
 * connection's Core. A packet whose ID belongs to another server of the front is handed on to that
 * server. An unknown short-header packet gets a rate-limited stateless reset. Anything else may
 * start a new connection, subject to connection, per-address and handshake caps and possibly a
 * Retry first. Cores report their IDs, completed handshakes and their end through the CoreOwner
 * callbacks, which update the routing table and counters under one mutex. Completed handshakes
 * become Handles that are passed to accept waiters or kept in a bounded backlog. Server is the
 * public wrapper around a shared ServerEndpoint.
 */
#include "connection/quic/server.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "connection/quic/detail/connection_id.h"
#include "connection/quic/detail/core.h"

namespace lumivane::quic {
namespace detail {
namespace {

// Stateless resets answer unknown packets; a flood of those must not turn the server into an
// amplifier, so resets are rationed.
constexpr int kResetsPerSecond = 200;
// The shortest packet a client of ours sends: flags, a 16-byte ID, a header protection sample.
constexpr std::size_t kMinResetTrigger = 37;
// How long a client has to come back with the token of a Retry.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);

// Timestamps for Retry tokens. Generation and verification both run in this process with the same
// per-process secret, so a steady clock is enough.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Caps count clients by IP address, whatever their port.
std::string address_key(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = address.to_v6().to_bytes();
    return std::string(bytes.begin(), bytes.end());
}

// Copies the ID bytes into an owning key for inserts and erases. Lookups use view_of instead, so
// no string is built per packet.
std::string key_of(std::span<const std::uint8_t> cid) {
    return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

std::string_view view_of(std::span<const std::uint8_t> cid) {
    return std::string_view(reinterpret_cast<const char*>(cid.data()), cid.size());
}

// Lets the routing table be searched with a view of a packet's ID: no string per packet.
struct CidHash {
    using is_transparent = void;
    // Owned keys and views hash through the same string_view hash. With std::equal_to<>, find()
    // with a view therefore matches entries that were inserted as strings.
    std::size_t operator()(std::string_view cid) const {
        return std::hash<std::string_view>{}(cid);
    }
};

// The reset secret must survive a restart so that a restarted relay can still reset its former
// connections; the private key is the one secret that does.
std::array<std::uint8_t, 32> reset_secret_from(const std::string& private_key_pem) {
    // HMAC-SHA256 keyed by the PEM text over a fixed label, so the same key file always yields the
    // same secret. reload_identity does not touch it, because the secret is fixed in the
    // constructor.
    static constexpr char kLabel[] = "QUIC stateless reset secret";
    std::array<std::uint8_t, 32> secret{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, private_key_pem.data(), private_key_pem.size(), kLabel,
                     sizeof kLabel - 1, secret.data());
    return secret;
}

}  // namespace

class ServerEndpoint : public CoreOwner, public std::enable_shared_from_this<ServerEndpoint> {
  public:
    ServerEndpoint(Strand strand, std::shared_ptr<UdpSocket> socket,
                   std::shared_ptr<const ServerCredentials> credentials,
                   const TransportConfig& config, const std::array<std::uint8_t, 32>& reset_secret)
        : strand_(std::move(strand)),
          socket_(std::move(socket)),
          config_(config),
          reset_secret_(reset_secret),
          credentials_(std::move(credentials)) {
        // Retry tokens only need to outlive a round trip, so a fresh secret per process will do.
        gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size());
    }

    // The socket callbacks hold only a weak pointer, so the socket never keeps the endpoint alive.
    // Once the endpoint is gone, packets and trouble reports are dropped. The middle callback does
    // nothing.
    void start() {
        std::weak_ptr<ServerEndpoint> weak = shared_from_this();
        socket_->start(
            [weak](const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
                if (auto self = weak.lock()) {
                    self->on_packet(from, packet);
                }
            },
            [] {},
            [weak](const SocketTrouble& trouble) {
                if (auto self = weak.lock()) {
                    self->on_trouble(trouble);
                }
            });
    }

    // Handlers may be set from any thread while the strand reads them, hence the mutex. The
    // readers copy the handler out and call it after unlocking.
    void set_trouble_handler(std::function<void(const SocketTrouble&)> handler) {
        std::lock_guard lock(mutex_);
        trouble_handler_ = std::move(handler);
    }

    void set_foreign_packet_handler(Server::ForeignPacketHandler handler) {
        std::lock_guard lock(mutex_);
        foreign_packet_handler_ = std::move(handler);
    }

    // Any thread.
    void receive_forwarded(const asio::ip::udp::endpoint& from,
                           std::span<const std::uint8_t> packet) {
        // The caller's span need not outlive this call, so the bytes are copied into the posted
        // task. closed_ is checked there, on the strand, where it is written.
        asio::post(strand_, [self = shared_from_this(), from,
                             bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
            if (!self->closed_) {
                self->on_packet(from, bytes, /*forwarded=*/true);
            }
        });
    }

    const Strand& strand() const { return strand_; }
    const asio::ip::udp::endpoint& local_endpoint() const { return socket_->local_endpoint(); }

    void set_credentials(std::shared_ptr<const ServerCredentials> credentials) {
        std::lock_guard lock(mutex_);
        credentials_ = std::move(credentials);
    }

    // Runs on the strand through Server::accept. Backlogged handles whose core already has a close
    // reason are discarded, so the caller always gets a live connection or waits. After close, new
    // waiters fail at once instead of queueing.
    void accept(CompletionPtr<Result<std::shared_ptr<Handle>, Error>> done) {
        while (!backlog_.empty()) {
            std::shared_ptr<Handle> handle = std::move(backlog_.front());
            backlog_.pop_front();
            if (!handle->core->close_reason()) {
                done->complete(std::move(handle));
                return;
            }
        }
        if (closed_) {
            done->complete(fail(closed_error()));
            return;
        }
        accept_waiters_.push(std::move(done));
    }

    // Any thread.
    void close() {
        // Idempotent. It stops the socket, fails every pending accept and drops the backlog. It
        // then collects each Core once: a core appears under every one of its IDs, so a core with
        // three IDs would otherwise be closed three times. The cores are closed after the mutex is
        // released, because callbacks such as on_finished take that same mutex.
        asio::post(strand_, [self = shared_from_this()] {
            if (self->closed_) {
                return;
            }
            self->closed_ = true;
            self->socket_->stop();
            self->accept_waiters_.complete_all(
                [] { return Result<std::shared_ptr<Handle>, Error>(fail(closed_error())); });
            self->backlog_.clear();
            std::vector<std::shared_ptr<Core>> cores;
            {
                std::lock_guard lock(self->mutex_);
                std::unordered_set<Core*> seen;
                for (const auto& [cid, core] : self->by_cid_) {
                    if (seen.insert(core.get()).second) {
                        cores.push_back(core);
                    }
                }
            }
            for (const auto& core : cores) {
                core->close(0, {});
            }
        });
    }

    // Replaces any earlier mapping for the same ID, so the newest owner wins.
    void on_connection_id(const std::shared_ptr<Core>& core,
                          std::span<const std::uint8_t> cid) override {
        std::lock_guard lock(mutex_);
        by_cid_[key_of(cid)] = core;
    }

    void on_connection_id_retired(std::span<const std::uint8_t> cid) override {
        std::lock_guard lock(mutex_);
        by_cid_.erase(key_of(cid));
    }

    ServerCounters counters() {
        std::lock_guard lock(mutex_);
        return ServerCounters{retries_sent_, initials_refused_, handshakes_, connections_};
    }

    // The handshaking flag makes handshakes_ drop exactly once per core; on_finished then sees
    // false and does not decrement it again. If no one is waiting and the backlog already holds
    // accept_backlog handles, the new handle is simply released, which closes the connection.
    void on_handshake_completed(const std::shared_ptr<Core>& core) override {
        {
            std::lock_guard lock(mutex_);
            auto it = carried_.find(core.get());
            if (it != carried_.end() && it->second.handshaking) {
                it->second.handshaking = false;
                --handshakes_;
            }
        }
        asio::post(strand_, [self = shared_from_this(), core] {
            auto handle = std::make_shared<Handle>(core);
            if (self->closed_) {
                return;  // dropping the handle closes the connection
            }
            if (auto waiter = self->accept_waiters_.pop()) {
                waiter->complete(std::move(handle));
            } else if (self->backlog_.size() < self->config_.accept_backlog) {
                self->backlog_.push_back(std::move(handle));
            }
        });
    }

    // An ID is erased only while it still maps to this core, so an ID that now belongs to another
    // core stays routed. Address counts that reach zero are removed, so per_address_ holds only
    // addresses with live connections.
    void on_finished(const std::shared_ptr<Core>& core,
                     const std::vector<std::string>& cids) override {
        std::lock_guard lock(mutex_);
        for (const std::string& cid : cids) {
            auto it = by_cid_.find(cid);
            if (it != by_cid_.end() && it->second == core) {
                by_cid_.erase(it);
            }
        }
        --connections_;
        auto it = carried_.find(core.get());
        if (it == carried_.end()) {
            return;
        }
        if (it->second.handshaking) {
            --handshakes_;
        }
        auto at_address = per_address_.find(it->second.address);
        if (at_address != per_address_.end() && --at_address->second == 0) {
            per_address_.erase(at_address);
        }
        carried_.erase(it);
    }

  private:
    // The handler is copied under the lock and called outside it. It may therefore replace itself
    // through set_trouble_handler without deadlocking.
    void on_trouble(const SocketTrouble& trouble) {
        std::function<void(const SocketTrouble&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = trouble_handler_;
        }
        if (handler) {
            handler(trouble);
        }
    }

    static Error closed_error() {
        return Error{ErrorKind::ClosedLocally, 0, "the server was closed"};
    }

    // On the strand, for every datagram, and for those another server passed on (`forwarded`),
    // which are never passed on again.
    void on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                   bool forwarded = false) {
        // kCidBytes is the length assumed for short-header destination IDs, which carry no length
        // byte. The checks then run in a fixed order: version negotiation, known ID, another
        // server's ID, stateless reset, and only then a new Initial.
        ngtcp2_version_cid header;
        const int rv =
            ngtcp2_pkt_decode_version_cid(&header, packet.data(), packet.size(), kCidBytes);
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
            send_version_negotiation(from, header, packet.size());
            return;
        }
        if (rv != 0) {
            return;
        }
        std::shared_ptr<Core> core;
        {
            std::lock_guard lock(mutex_);
            auto it = by_cid_.find(view_of({header.dcid, header.dcidlen}));
            if (it != by_cid_.end()) {
                core = it->second;
            }
        }
        if (core) {
            core->deliver(from, packet);
            return;
        }
        // Forwarded packets are never passed on again, so two servers that disagree about an owner
        // cannot bounce a packet between them forever.
        if (!forwarded && pass_on(from, {header.dcid, header.dcidlen}, packet)) {
            return;
        }
        // A short-header packet, for which the decoder reports version 0, cannot start a
        // connection. An unknown one can only be told to reset.
        if (header.version == 0) {
            send_stateless_reset(from, {header.dcid, header.dcidlen}, packet.size());
            return;
        }
        accept_initial(from, packet);
    }

    // A packet for an ID of another server of the front goes to that server, unless it is gone.
    bool pass_on(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> dcid,
                 std::span<const std::uint8_t> packet) {
        // Handing on needs this server's own ID configured and a destination ID that server_id_of
        // assigns to a different server. If the handler is missing or returns false, the packet is
        // handled locally.
        if (!config_.server_id) {
            return false;
        }
        const auto owner = server_id_of(dcid);
        if (!owner || *owner == *config_.server_id) {
            return false;
        }
        Server::ForeignPacketHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = foreign_packet_handler_;
        }
        return handler && handler(*owner, from, packet);
    }

    // ngtcp2_accept rejects anything that is not a usable client Initial, so everything below
    // works on a parsed header.
    void accept_initial(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
        if (closed_) {
            return;
        }
        ngtcp2_pkt_hd initial;
        if (ngtcp2_accept(&initial, packet.data(), packet.size()) != 0) {
            return;  // not an Initial packet that may start a connection
        }
        // A client back from a Retry has proven its address; a token that does not verify
        // (forged, expired, or from another address) gets nothing.
        std::optional<ngtcp2_cid> original_dcid;
        // Only tokens marked as Retry tokens are checked. Any other token counts as no proof and
        // the client is treated like a first-time one. Verification ties the token to the client's
        // address, to the ID it now targets and to a ten-second lifetime.
        if (initial.tokenlen > 0 && initial.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            ngtcp2_cid odcid;
            if (ngtcp2_crypto_verify_retry_token(
                    &odcid, initial.token, initial.tokenlen, retry_secret_.data(),
                    retry_secret_.size(), initial.version, from.data(),
                    static_cast<ngtcp2_socklen>(from.size()), &initial.dcid,
                    std::chrono::nanoseconds(kRetryTokenLifetime).count(), now_ns()) != 0) {
                std::lock_guard lock(mutex_);
                ++initials_refused_;
                return;
            }
            original_dcid = odcid;
        }
        const std::string address = address_key(from.address());
        std::shared_ptr<const ServerCredentials> credentials;
        {
            std::lock_guard lock(mutex_);
            const auto at_address = per_address_.find(address);
            // A cap of 0 disables the per-address limit. Addresses are counted without the port,
            // so all sockets of one host share the cap.
            const bool address_full = config_.max_connections_per_address > 0 &&
                                      at_address != per_address_.end() &&
                                      at_address->second >= config_.max_connections_per_address;
            if (connections_ >= config_.max_connections || address_full) {
                ++initials_refused_;
                return;
            }
            // A client without Retry proof gets a Retry once handshakes_ reaches
            // retry_from_handshakes. For example, with that threshold at 100 and 100 handshakes in
            // progress, a fresh client gets a Retry, while a client returning with a valid token
            // moves on to the max_handshakes check, where 0 means no limit. A null credentials
            // pointer is what selects the Retry path below.
            if (!original_dcid && handshakes_ >= config_.retry_from_handshakes) {
                ++retries_sent_;
            } else if (config_.max_handshakes > 0 && handshakes_ >= config_.max_handshakes) {
                ++initials_refused_;
                return;
            } else {
                credentials = credentials_;
            }
        }
        if (!credentials) {
            send_retry(from, initial);
            return;
        }
        // Each connection gets its own strand on the same executor, and only a weak pointer back
        // to this owner.
        Core::Setup setup{asio::make_strand(strand_.get_inner_executor()),
                          socket_,
                          socket_->local_endpoint(),
                          from,
                          config_,
                          nullptr,
                          std::move(credentials),
                          weak_from_this(),
                          reset_secret_,
                          original_dcid};
        std::vector<std::string> cids;
        // make_server fills cids with the IDs the new connection starts with. An empty result
        // means the Initial is dropped without any bookkeeping.
        auto core = Core::make_server(std::move(setup), initial, cids);
        if (!core) {
            return;
        }
        {
            // Counters, address count, carried entry and routes are all written under one lock, so
            // concurrent callbacks from other strands never see a half-registered connection. The
            // Initial itself is then handed to the core to start the handshake.
            std::lock_guard lock(mutex_);
            ++connections_;
            ++handshakes_;
            ++per_address_[address];
            carried_[core->get()] = Carried{address, true};
            for (const std::string& cid : cids) {
                by_cid_[cid] = *core;
            }
        }
        (*core)->deliver(from, packet);
    }

    // Stateless: everything needed to accept the client later travels in the token. The packet
    // is smaller than the Initial that caused it, so it amplifies nothing.
    void send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial) {
        // It carries this server's ID, so that the client's answer finds its way back here.
        ngtcp2_cid retry_scid;
        // The new ID encodes this server's ID when one is set. A failure to build it sends
        // nothing.
        retry_scid.datalen = kCidBytes;
        if (!fill_connection_id({retry_scid.data, retry_scid.datalen}, config_.server_id)) {
            return;
        }
        // The token binds the client's address, the ID the client must use next (retry_scid) and
        // the ID of its first Initial. On return, initial.dcid is retry_scid, and verification
        // recovers the original ID from the token.
        std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
        const ngtcp2_ssize token_size = ngtcp2_crypto_generate_retry_token(
            token.data(), retry_secret_.data(), retry_secret_.size(), initial.version, to.data(),
            static_cast<ngtcp2_socklen>(to.size()), &retry_scid, &initial.dcid, now_ns());
        if (token_size < 0) {
            return;
        }
        std::array<std::uint8_t, 256> buffer;
        // Written to the client's source ID, echoing its original destination ID as the Retry
        // rules require.
        const ngtcp2_ssize n = ngtcp2_crypto_write_retry(
            buffer.data(), buffer.size(), initial.version, &initial.scid, &retry_scid,
            &initial.dcid, token.data(), static_cast<std::size_t>(token_size));
        if (n > 0) {
            socket_->send(to, {buffer.data(), static_cast<std::size_t>(n)});
        }
    }

    void send_version_negotiation(const asio::ip::udp::endpoint& to,
                                  const ngtcp2_version_cid& header, std::size_t received) {
        // Only full-size Initial packets deserve an answer; anything smaller could be spoofed to
        // make the server reflect traffic.
        if (received < NGTCP2_MAX_UDP_PAYLOAD_SIZE || !take_reset_token()) {
            return;
        }
        std::array<std::uint8_t, 256> buffer;
        // Only QUIC version 1 is offered.
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t unused = 0;
        // The random byte fills the first-byte bits that version negotiation leaves unused.
        gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
            buffer.data(), buffer.size(), unused, header.scid, header.scidlen, header.dcid,
            header.dcidlen, versions, 1);
        if (n > 0) {
            socket_->send(to, {buffer.data(), static_cast<std::size_t>(n)});
        }
    }

    void send_stateless_reset(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> dcid,
                              std::size_t received) {
        // Smaller than the packet that caused it, so that two endpoints cannot loop; and only for
        // IDs of our length.
        if (received < kMinResetTrigger || dcid.size() != kCidBytes || !take_reset_token()) {
            return;
        }
        ngtcp2_cid cid;
        ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
        std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
        if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(),
                                                         reset_secret_.size(), &cid) != 0) {
            return;
        }
        // The reset is at most 64 bytes and one byte shorter than its trigger. Random padding
        // fills what the first byte and the 16-byte token leave. For example, a 37-byte trigger
        // gives length 36 with 19 random bytes, and a 100-byte trigger gives length 64 with 47
        // random bytes. kMinResetTrigger keeps that padding positive.
        const std::size_t length = std::min<std::size_t>(received - 1, 64);
        std::array<std::uint8_t, 64> random;
        gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random.size());
        std::array<std::uint8_t, 64> buffer;
        const ngtcp2_ssize n =
            ngtcp2_pkt_write_stateless_reset(buffer.data(), length, token.data(), random.data(),
                                             length - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
        if (n > 0) {
            socket_->send(to, {buffer.data(), static_cast<std::size_t>(n)});
        }
    }

    // A fixed one-second window that restarts on the first call after the window expires. The
    // first kResetsPerSecond calls in a window succeed and later ones fail. It is touched only on
    // the strand, so it needs no lock.
    bool take_reset_token() {
        const auto now = std::chrono::steady_clock::now();
        if (now - reset_window_start_ >= std::chrono::seconds(1)) {
            reset_window_start_ = now;
            resets_in_window_ = 0;
        }
        return resets_in_window_++ < kResetsPerSecond;
    }

    const Strand strand_;
    const std::shared_ptr<UdpSocket> socket_;
    const TransportConfig config_;
    const std::array<std::uint8_t, 32> reset_secret_;

    // Guards every field down to initials_refused_. retry_secret_ is written only in the
    // constructor.
    std::mutex mutex_;  // connections reach the routing table from their own strands
    std::unordered_map<std::string, std::shared_ptr<Core>, CidHash, std::equal_to<>> by_cid_;
    std::shared_ptr<const ServerCredentials> credentials_;  // replaced on reload
    std::function<void(const SocketTrouble&)> trouble_handler_;
    Server::ForeignPacketHandler foreign_packet_handler_;
    std::size_t connections_ = 0;
    std::size_t handshakes_ = 0;  // in progress
    struct Carried {
        std::string address;  // as address_key gives it
        bool handshaking;
    };
    // Keyed by the raw Core pointer. An entry lives from a successful accept_initial until
    // on_finished, and records the address to release and whether the handshake is still being
    // counted.
    std::unordered_map<const Core*, Carried> carried_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::uint64_t retries_sent_ = 0;
    std::uint64_t initials_refused_ = 0;
    std::array<std::uint8_t, 32> retry_secret_{};

    // Strand only.
    std::deque<std::shared_ptr<Handle>> backlog_;
    WaiterQueue<Result<std::shared_ptr<Handle>, Error>> accept_waiters_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point reset_window_start_{};
    int resets_in_window_ = 0;
};

}  // namespace detail

// Credentials are loaded before the socket is opened, so a bad identity binds nothing. The reset
// secret comes from the private key, so resets stay valid across restarts with the same key.
// start() runs only once the endpoint is owned by a shared_ptr, because it calls shared_from_this.
Result<Server, Error> Server::listen(const asio::any_io_executor& executor,
                                     const asio::ip::udp::endpoint& local,
                                     const CertificateAndKey& identity,
                                     const TransportConfig& config) {
    auto credentials = detail::ServerCredentials::load(identity);
    if (!credentials) {
        return fail(std::move(credentials).error());
    }
    detail::Strand strand = asio::make_strand(executor);
    auto socket = detail::UdpSocket::open(strand, local, std::nullopt);
    if (!socket) {
        return fail(std::move(socket).error());
    }
    auto endpoint = std::make_shared<detail::ServerEndpoint>(
        strand, std::move(*socket), std::move(*credentials), config,
        detail::reset_secret_from(identity.private_key_pem));
    endpoint->start();
    return Server(std::move(endpoint));
}

// The endpoint being replaced is closed first; otherwise it would keep serving with no owner able
// to reach it.
Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        close();
        endpoint_ = std::move(other.endpoint_);
    }
    return *this;
}

// A moved-from Server holds no endpoint, so closing it does nothing.
Server::~Server() {
    close();
}

ServerCounters Server::counters() const {
    return endpoint_ ? endpoint_->counters() : ServerCounters{};
}

asio::ip::udp::endpoint Server::local_endpoint() const {
    return endpoint_ ? endpoint_->local_endpoint() : asio::ip::udp::endpoint();
}

// The endpoint is copied, so the endpoint stays alive while the coroutine is suspended even if
// this Server is moved or destroyed. accept itself runs on the endpoint's strand.
asio::awaitable<Result<Connection, Error>> Server::accept() {
    if (!endpoint_) {
        co_return fail(Error{ErrorKind::InvalidUse, 0, "there is no server"});
    }
    auto endpoint = endpoint_;
    auto operation = detail::async_call<Result<std::shared_ptr<detail::Handle>, Error>>(
        endpoint->strand(),
        [endpoint](detail::CompletionPtr<Result<std::shared_ptr<detail::Handle>, Error>> done) {
            endpoint->accept(std::move(done));
        });
    auto accepted = co_await std::move(operation);
    if (!accepted) {
        co_return fail(std::move(accepted).error());
    }
    co_return Connection(std::move(*accepted));
}

// The new credentials apply only to connections admitted after the swap. Existing connections keep
// theirs, and the reset secret keeps deriving from the key loaded at listen.
Result<void, Error> Server::reload_identity(const CertificateAndKey& identity) {
    if (!endpoint_) {
        return fail(Error{ErrorKind::InvalidUse, 0, "there is no server"});
    }
    auto credentials = detail::ServerCredentials::load(identity);
    if (!credentials) {
        return fail(std::move(credentials).error());
    }
    endpoint_->set_credentials(std::move(*credentials));
    return {};
}

void Server::on_socket_trouble(std::function<void(const SocketTrouble&)> handler) {
    if (endpoint_) {
        endpoint_->set_trouble_handler(std::move(handler));
    }
}

void Server::forward_foreign_packets(ForeignPacketHandler handler) {
    if (endpoint_) {
        endpoint_->set_foreign_packet_handler(std::move(handler));
    }
}

void Server::receive_forwarded(const asio::ip::udp::endpoint& from,
                               std::span<const std::uint8_t> packet) {
    if (endpoint_) {
        endpoint_->receive_forwarded(from, packet);
    }
}

// Acts only on the given connection's core, whatever server it came from. A connection without a
// handle is left alone.
void Server::reset(const Connection& connection) {
    if (connection.handle_) {
        connection.handle_->core->reset_peer();
    }
}

// Asynchronous: close posts the shutdown to the strand and returns at once.
void Server::close() {
    if (endpoint_) {
        endpoint_->close();
    }
}

}  // namespace lumivane::quic
