// The relay server the app talks to: its canonical address and the certificate digest it must
// present.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivane {

// SHA-256 digest of the DER encoding of the server's end-entity certificate.
using Fingerprint = std::array<uint8_t, 32>;

// Bounds name resolution, the QUIC handshake and the TCP probe of one connection attempt.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};

struct ServerSetting {
    std::string address;  // "host:port"; IPv6 hosts in brackets, in their RFC 5952 form
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    Fingerprint fingerprint{};

    friend bool operator==(const ServerSetting&, const ServerSetting&) = default;
};

// Makes the setting from a server text (an IP address or a domain name, with or without a port; 443
// when none) and a fingerprint text (64 hex digits, white space around them allowed). The
// fingerprint is checked first. Errors are user texts that repeat the offending input quoted.
Result<ServerSetting> parse_server_setting(std::string_view server_text,
                                           std::string_view fingerprint_text);

// The fingerprint as 64 lowercase hex digits, byte order.
std::string to_hex(const Fingerprint& fingerprint);

}  // namespace lumivane
