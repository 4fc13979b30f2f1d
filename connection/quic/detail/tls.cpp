/*
 * Builds the GnuTLS sessions that ngtcp2's crypto helper drives for QUIC. One priority cache,
 * parsed once per process, limits every session to TLS 1.3 and QUIC's ciphers. make_client_session
 * and make_server_session each create a session from it, hook it into ngtcp2, set the caller's
 * conn_ref as its pointer and add ALPN and credentials. Each GnuTLS object goes into its owning
 * pointer as soon as it exists, so any early return frees what was already made.
 */
#include "connection/quic/detail/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <utility>

namespace lumivane::quic::detail {
namespace {

// TLS 1.3 only, with the AEADs QUIC defines; key exchange groups stay GnuTLS's defaults. QUIC has
// no middleboxes to fool, so the compatibility mode is off.
constexpr char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

Error tls_error(const char* what, int rc) {
    // Handshake errors carry code 0 and GnuTLS's text for rc, as in "TLS: ALPN: " followed by that
    // text.
    return Error{ErrorKind::HandshakeFailed, 0,
                 std::string("TLS: ") + what + ": " + gnutls_strerror(rc)};
}

// GnuTLS only enforces ALPN when the client sends the extension at all; a client that omits it
// must not get through either.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t protocol;
    // Runs after the ClientHello is processed; a nonzero return aborts the handshake, so a hello
    // that settles on no protocol fails here.
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

// Parsed once for the whole process: a relay under a handshake flood would otherwise parse the
// same string for every Initial packet. Kept until the process ends.
Result<gnutls_priority_t, Error> priorities() {
    // A function-local static is initialised once even when several threads call, and a failed
    // parse is kept as well, so every later call returns the same error.
    static const auto parsed = []() -> std::pair<gnutls_priority_t, int> {
        gnutls_priority_t priority = nullptr;
        const int rc = gnutls_priority_init(&priority, kPriorities, nullptr);
        return {priority, rc};
    }();
    if (parsed.second != 0) {
        return fail(tls_error("priorities", parsed.second));
    }
    return parsed.first;
}

Result<SessionPtr, Error> make_session(unsigned flags) {
    auto priority = priorities();
    if (!priority) {
        return fail(std::move(priority).error());
    }
    gnutls_session_t raw = nullptr;
    if (int rc = gnutls_init(&raw, flags); rc != 0) {
        return fail(tls_error("session", rc));
    }
    // Owned from here on, so the failure below deinitialises the session.
    SessionPtr session(raw);
    if (int rc = gnutls_priority_set(session.get(), *priority); rc != 0) {
        return fail(tls_error("priorities", rc));
    }
    return session;
}

gnutls_datum_t datum(const std::string& text) {
    // A view into the string with no copy; the string must stay alive while GnuTLS reads the
    // datum.
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned>(text.size())};
}

}  // namespace

Result<std::shared_ptr<const ServerCredentials>, Error> ServerCredentials::load(
    const CertificateAndKey& identity) {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&raw); rc != 0) {
        return fail(tls_error("credentials", rc));
    }
    // Wrapped before the certificate loads, so a failure below still frees the credentials when
    // the shared pointer goes.
    auto credentials = std::make_shared<const ServerCredentials>(CredentialsPtr(raw));
    const gnutls_datum_t certificate = datum(identity.certificate_pem);
    const gnutls_datum_t key = datum(identity.private_key_pem);
    // Only negative results are errors; a non-negative result is success.
    if (int rc = gnutls_certificate_set_x509_key_mem(raw, &certificate, &key, GNUTLS_X509_FMT_PEM);
        rc < 0) {
        return fail(
            Error{ErrorKind::Endpoint, 0,
                  std::string("the certificate and key do not load: ") + gnutls_strerror(rc)});
    }
    return credentials;
}

Result<TlsSession, Error> make_client_session(ngtcp2_crypto_conn_ref* conn_ref,
                                              const TransportConfig& config,
                                              gnutls_certificate_verify_function* verify) {
    TlsSession tls;
    // Credentials without any trusted authority: the verify function is the whole decision. GnuTLS
    // still checks the handshake signature against the presented certificate's key.
    gnutls_certificate_credentials_t credentials = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&credentials); rc != 0) {
        return fail(tls_error("credentials", rc));
    }
    // Stored at once so that every later failure frees them along with the half-built session.
    tls.credentials.reset(credentials);
    // QUIC has no EndOfEarlyData message, so GnuTLS must neither send nor expect one.
    auto session = make_session(GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (!session) {
        return fail(std::move(session).error());
    }
    tls.session = std::move(*session);
    gnutls_session_t s = tls.session.get();
    if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
        return fail(
            Error{ErrorKind::HandshakeFailed, 0, "TLS: the QUIC handshake cannot be set up"});
    }
    gnutls_session_set_ptr(s, conn_ref);
    if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials); rc != 0) {
        return fail(tls_error("credentials", rc));
    }
    gnutls_session_set_verify_function(s, verify);

    const gnutls_datum_t alpn = datum(config.alpn);
    // MANDATORY makes the handshake fail when the server picks nothing from this one-entry list.
    if (int rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc != 0) {
        return fail(tls_error("ALPN", rc));
    }
    if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, config.server_name.data(),
                                        config.server_name.size());
        rc != 0) {
        return fail(tls_error("server name", rc));
    }
    return tls;
}

Result<TlsSession, Error> make_server_session(ngtcp2_crypto_conn_ref* conn_ref,
                                              const TransportConfig& config,
                                              const ServerCredentials& credentials) {
    // The server sends no session ticket on its own and does not expect EndOfEarlyData.
    auto session =
        make_session(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
    if (!session) {
        return fail(std::move(session).error());
    }
    TlsSession tls;
    tls.session = std::move(*session);
    gnutls_session_t s = tls.session.get();
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_alpn);
    if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
        return fail(
            Error{ErrorKind::HandshakeFailed, 0, "TLS: the QUIC handshake cannot be set up"});
    }
    gnutls_session_set_ptr(s, conn_ref);
    if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials.get()); rc != 0) {
        return fail(tls_error("credentials", rc));
    }
    const gnutls_datum_t alpn = datum(config.alpn);
    if (int rc = gnutls_alpn_set_protocols(s, &alpn, 1,
                                           GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
        rc != 0) {
        return fail(tls_error("ALPN", rc));
    }
    return tls;
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t protocol;
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) {
        return {};
    }
    // Copied into a std::string because the datum points into memory the session owns.
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

std::string alert_name(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    // GnuTLS returns null for a value it has no name for; alert value N then reads "alert N".
    return name ? name : "alert " + std::to_string(alert);
}

}  // namespace lumivane::quic::detail
