// The relay's QUIC endpoint: one UDP socket carrying many connections, told apart by connection ID.
//
// It answers packets for connections it does not know with a stateless reset, so a client whose
// connection the server no longer has learns it at once instead of waiting for its idle timeout.
// The reset secret is derived from the private key, so a restarted relay with the same key still
// recognises its former connections' IDs. Under a flood of handshakes clients are asked to prove
// their address with a Retry first, and caps on handshakes and on connections per address refuse
// the rest before any TLS work (see TransportConfig).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <span>

#include "base/result.h"
#include "connection/quic/certificate.h"
#include "connection/quic/connection.h"
#include "connection/quic/error.h"
#include "connection/quic/transport_config.h"

namespace lumivane::quic {

namespace detail {
class ServerEndpoint;
}

// What the server has refused or asked of clients so far, and what it carries now.
struct ServerCounters {
    std::uint64_t retries_sent = 0;      // Retry packets asking a client to prove its address
    std::uint64_t initials_refused = 0;  // over a cap, or with a token that did not verify
    std::uint64_t handshakes = 0;        // in progress now
    std::uint64_t connections = 0;       // carried now, handshaking ones included
};

class Server {
  public:
    // Binds `local` and serves TLS 1.3 with `identity`, requiring the ALPN of `config`. Fails when
    // the socket cannot be bound or the certificate and key do not load.
    static Result<Server, Error> listen(const asio::any_io_executor& executor,
                                        const asio::ip::udp::endpoint& local,
                                        const CertificateAndKey& identity,
                                        const TransportConfig& config = {});

    Server(Server&&) noexcept = default;
    Server& operator=(Server&& other) noexcept;
    ~Server();

    asio::ip::udp::endpoint local_endpoint() const;
    ServerCounters counters() const;

    // The next connection whose handshake has completed. Fails with `ClosedLocally` once the server
    // is closed.
    asio::awaitable<Result<Connection, Error>> accept();

    // New connections use `identity` from now on; running ones keep the pair they started with.
    // Fails, keeping the old pair, when the new one does not load. The stateless reset secret stays
    // the one derived at start, so that the connections made before keep getting resets.
    Result<void, Error> reload_identity(const CertificateAndKey& identity);

    // Where the socket's trouble goes (see SocketTrouble), on the server's strand. After a fatal
    // error nothing more arrives: the owner should end rather than carry on deaf.
    void on_socket_trouble(std::function<void(const SocketTrouble&)> handler);

    // A packet for a connection of another server sharing this server's front (DNS round robin,
    // ECMP, a UDP load balancer): the server ID its connection ID carries, the client's address
    // and the packet's bytes (valid during the call only).
    using ForeignPacketHandler =
        std::function<bool(std::uint32_t server_id, const asio::ip::udp::endpoint& from,
                           std::span<const std::uint8_t> packet)>;
    // With a `server_id` in its TransportConfig, packets whose connection ID carries another
    // server's ID go to `handler` (on the server's strand; it must not block) instead of getting
    // a stateless reset, unless it answers false: no such server is alive, so the reset is right.
    void forward_foreign_packets(ForeignPacketHandler handler);
    // A packet another server of the front received for a connection of this one: handled as if
    // it had arrived here from `from`, and answered from this server's socket to `from`, as
    // servers behind one address do. It is never passed on again; one for a connection this server
    // does not have gets the stateless reset. Any thread.
    void receive_forwarded(const asio::ip::udp::endpoint& from,
                           std::span<const std::uint8_t> packet);

    // Ends `connection` (one of this server's) without a word and sends its peer a stateless reset,
    // as a restarted server would answer it: the peer sees its connection lost at once
    // (ErrorKind::Reset), so that a Host resumes its Session, on this relay's successor say.
    void reset(const Connection& connection);

    // Stops accepting and closes every connection with code 0, including accepted ones.
    void close();

  private:
    explicit Server(std::shared_ptr<detail::ServerEndpoint> endpoint)
        : endpoint_(std::move(endpoint)) {}

    std::shared_ptr<detail::ServerEndpoint> endpoint_;
};

}  // namespace lumivane::quic
