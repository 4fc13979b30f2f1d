// The whole trust decision for the relay's certificate: its SHA-256 digest must equal the pinned
// one.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

// SHA-256 of `bytes`. Fails only when the crypto library cannot digest at all.
Result<Fingerprint> sha256(std::span<const uint8_t> bytes);

// Certificate check for one connection attempt; make a new one per attempt so that `mismatched`
// describes that attempt only. `verify_certificate` may run on any thread (the TLS callback) while
// another thread waits for the handshake, then reads `mismatched`.
class PinnedCertificate {
  public:
    explicit PinnedCertificate(Fingerprint fingerprint);

    // `der` is the end-entity certificate as sent by the server. True when its digest equals the
    // pinned fingerprint; nothing else about the certificate (chain, validity dates, names)
    // matters. A different digest sets `mismatched` and returns false.
    bool verify_certificate(std::span<const uint8_t> der);

    // True once a presented certificate had a different digest.
    bool mismatched() const;

    const Fingerprint& fingerprint() const;

  private:
    Fingerprint fingerprint_;
    std::atomic<bool> mismatched_{false};
};

}  // namespace lumivane
