/*
 * Issues and reads the 16-byte connection IDs. fill_connection_id fills the ID with random bytes
 * and, given a server ID, clears the first octet's top three bits and writes the ID big endian
 * into octets 1 to 4. server_id_of reads those four octets back.
 */
#include "connection/quic/detail/connection_id.h"

#include <gnutls/crypto.h>

namespace lumivane::quic::detail {
namespace {

constexpr std::uint8_t kConfigMask = 0xe0;  // the first octet's top three bits
constexpr std::uint8_t kRoutableConfig = 0x00;

}  // namespace

bool fill_connection_id(std::span<std::uint8_t> cid, std::optional<std::uint32_t> server_id) {
    if (cid.size() != kCidBytes || gnutls_rnd(GNUTLS_RND_RANDOM, cid.data(), cid.size()) != 0) {
        return false;
    }
    if (server_id) {
        cid[0] = static_cast<std::uint8_t>((cid[0] & ~kConfigMask) | kRoutableConfig);
        for (int i = 0; i < 4; ++i) {
            // The shifts are 24, 16, 8 and 0, so server ID 0x0A0B0C0D lands as octets 0A 0B 0C 0D;
            // server_id_of rebuilds it by shifting left 8 per octet.
            cid[1 + i] = static_cast<std::uint8_t>(*server_id >> (24 - 8 * i));
        }
    }
    return true;
}

std::optional<std::uint32_t> server_id_of(std::span<const std::uint8_t> cid) {
    if (cid.size() != kCidBytes || (cid[0] & kConfigMask) != kRoutableConfig) {
        return std::nullopt;
    }
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        id = (id << 8) | cid[1 + i];
    }
    return id;
}

}  // namespace lumivane::quic::detail
