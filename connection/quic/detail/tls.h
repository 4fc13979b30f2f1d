// The TLS 1.3 sessions under QUIC connections, through GnuTLS and ngtcp2's crypto helper.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "connection/quic/certificate.h"
#include "connection/quic/error.h"
#include "connection/quic/transport_config.h"

namespace lumivane::quic::detail {

struct SessionDeleter {
    void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
using SessionPtr = std::unique_ptr<gnutls_session_int, SessionDeleter>;

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_st* credentials) const {
        gnutls_certificate_free_credentials(credentials);
    }
};
using CredentialsPtr = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

// A session and the credentials it uses when it owns them (clients do; servers share theirs).
struct TlsSession {
    CredentialsPtr credentials;  // first, so that it outlives the session
    SessionPtr session;
};

// The server's certificate chain and key, shared by every connection of one endpoint.
class ServerCredentials {
  public:
    static Result<std::shared_ptr<const ServerCredentials>, Error> load(
        const CertificateAndKey& identity);
    explicit ServerCredentials(CredentialsPtr credentials) : credentials_(std::move(credentials)) {}
    gnutls_certificate_credentials_t get() const { return credentials_.get(); }

  private:
    CredentialsPtr credentials_;
};

// A client session that offers only `config.alpn`, sends `config.server_name` and hands the
// server's certificate to `verify` (which decides alone; no authorities are consulted). The
// session's pointer is `conn_ref`, as ngtcp2's crypto helper requires.
Result<TlsSession, Error> make_client_session(ngtcp2_crypto_conn_ref* conn_ref,
                                              const TransportConfig& config,
                                              gnutls_certificate_verify_function* verify);

// A server session that requires the client to offer `config.alpn`.
Result<TlsSession, Error> make_server_session(ngtcp2_crypto_conn_ref* conn_ref,
                                              const TransportConfig& config,
                                              const ServerCredentials& credentials);

// The application protocol both sides agreed on, empty if none.
std::string selected_alpn(gnutls_session_t session);

// The name of a TLS alert, for the texts of failed handshakes.
std::string alert_name(std::uint8_t alert);

}  // namespace lumivane::quic::detail
