/*
 * Computes SHA-256 with GnuTLS and compares each presented certificate's digest with the pinned
 * one. The atomic flag is set only on a real difference, so a failed digest refuses the
 * certificate without marking it a mismatch.
 */
#include "connection/pinning/pinning.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <string>

namespace lumivane {

Result<Fingerprint> sha256(std::span<const uint8_t> bytes) {
    Fingerprint digest{};
    const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
    if (rc < 0) {
        return fail(std::string("SHA-256 failed: ") + gnutls_strerror(rc));
    }
    return digest;
}

PinnedCertificate::PinnedCertificate(Fingerprint fingerprint) : fingerprint_(fingerprint) {}

bool PinnedCertificate::verify_certificate(std::span<const uint8_t> der) {
    const Result<Fingerprint> digest = sha256(der);
    if (!digest) {
        // Not a mismatch: nothing is known about the certificate, so it is only refused.
        return false;
    }
    if (*digest == fingerprint_) {
        return true;
    }
    // Nothing clears the flag, so one differing certificate marks the whole attempt even if a
    // later one matches.
    mismatched_.store(true);
    return false;
}

bool PinnedCertificate::mismatched() const {
    return mismatched_.load();
}

const Fingerprint& PinnedCertificate::fingerprint() const {
    return fingerprint_;
}

}  // namespace lumivane
