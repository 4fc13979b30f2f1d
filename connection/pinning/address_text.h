// The system's parser of numeric addresses (inet_pton), strict on every platform: the only part
// of reading a server setting that differs by platform.
#pragma once

#include <array>
#include <cstdint>

namespace lumivane::pinning_detail {

// True when `text` is a complete IPv4 address in dotted decimal; its bytes in `bytes`.
bool ipv4_from_text(const char* text, std::array<std::uint8_t, 4>& bytes);
// True when `text` is a complete IPv6 address; its bytes in `bytes`.
bool ipv6_from_text(const char* text, std::array<std::uint8_t, 16>& bytes);

}  // namespace lumivane::pinning_detail
