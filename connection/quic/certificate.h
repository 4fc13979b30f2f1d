// The relay's identity: a key and a self-signed certificate, made here so that no key is ever
// committed, and the certificate's fingerprint that clients pin.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "connection/pinning/server_setting.h"

namespace lumivane::quic {

struct CertificateAndKey {
    std::string certificate_pem;  // the end-entity certificate first; intermediates may follow
    std::string private_key_pem;
};

// A new ECDSA P-256 key and a self-signed certificate for it, valid from now on and without an
// expiry date (clients check only the pin).
Result<CertificateAndKey> generate_certificate(std::string_view common_name = "vorirozad");

// SHA-256 of the DER encoding of the first certificate in `certificate_pem`: the value to pin.
Result<Fingerprint> certificate_fingerprint(std::string_view certificate_pem);

// Reads both PEM files; the texts are checked only when a server loads them.
Result<CertificateAndKey> read_certificate_files(const std::string& certificate_path,
                                                 const std::string& private_key_path);

}  // namespace lumivane::quic
