// The relay's QUIC endpoint: one UDP socket carrying many connections, told apart by connection ID.
//
// It answers packets for connections it does not know with a stateless reset, so a client whose
// connection the server no longer has learns it at once instead of waiting for its idle timeout.
// The reset secret is derived from the private key, so a restarted relay with the same key still
// recognises its former connections' IDs. Clients are not asked to prove their address with a
// Retry: the transport's limit of three times the received bytes before the handshake completes
// and the cap on connections bound what a spoofed client can cause.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

#include "base/result.h"
#include "connection/quic/certificate.h"
#include "connection/quic/connection.h"
#include "connection/quic/error.h"
#include "connection/quic/transport_config.h"

namespace lumivane::quic {

namespace detail {
class ServerEndpoint;
}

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

    // The next connection whose handshake has completed. Fails with `ClosedLocally` once the server
    // is closed.
    asio::awaitable<Result<Connection, Error>> accept();

    // New connections use `identity` from now on; running ones keep the pair they started with.
    // Fails, keeping the old pair, when the new one does not load. The stateless reset secret stays
    // the one derived at start, so that the connections made before keep getting resets.
    Result<void, Error> reload_identity(const CertificateAndKey& identity);

    // Stops accepting and closes every connection with code 0, including accepted ones.
    void close();

  private:
    explicit Server(std::shared_ptr<detail::ServerEndpoint> endpoint)
        : endpoint_(std::move(endpoint)) {}

    std::shared_ptr<detail::ServerEndpoint> endpoint_;
};

}  // namespace lumivane::quic
