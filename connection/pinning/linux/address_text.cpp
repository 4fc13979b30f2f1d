/*
 * Reads numeric IPv4 and IPv6 text with the system's inet_pton. Success means inet_pton returned
 * 1.
 */
#include "connection/pinning/address_text.h"

#include <arpa/inet.h>

namespace lumivane::pinning_detail {

bool ipv4_from_text(const char* text, std::array<std::uint8_t, 4>& bytes) {
    return inet_pton(AF_INET, text, bytes.data()) == 1;
}

bool ipv6_from_text(const char* text, std::array<std::uint8_t, 16>& bytes) {
    return inet_pton(AF_INET6, text, bytes.data()) == 1;
}

}  // namespace lumivane::pinning_detail
