// The connection IDs a server issues. Servers that share one front (DNS round robin, ECMP, any UDP
// load balancer) set a server ID, which every ID they issue carries in plain sight, as QUIC-LB's
// plaintext IDs do: a server that receives a packet for another's connection can tell whose it is.
//
// Layout, 16 bytes: the first octet's top three bits are 0 (the configuration, QUIC-LB's "config
// rotation" codepoint) and its low five bits random; then the server ID (4 bytes, big endian);
// then 11 random bytes. Without a server ID all 16 bytes are random.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumivane::quic::detail {

inline constexpr std::size_t kCidBytes = 16;

// Fills `cid` (kCidBytes) with a new ID; false when the system has no randomness to give.
bool fill_connection_id(std::span<std::uint8_t> cid, std::optional<std::uint32_t> server_id);

// The server ID a routable ID carries; none for an ID of another length or configuration.
std::optional<std::uint32_t> server_id_of(std::span<const std::uint8_t> cid);

}  // namespace lumivane::quic::detail
