// Abuse limits that hold across the nodes of a cluster, counted in its directory (Redis): refused
// Joins per address and overall, and live Sessions per address. The node's own limits
// (limits.h) stay in front of them: they answer without a round trip, so a Join or a new Session
// never waits for Redis unless it has to, and they hold alone while the directory is away.
//
// The per-address cap on connections is not here on purpose: it is checked for every Initial
// packet before any TLS, and a round trip to Redis per packet would itself be the attack.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "server/limits.h"

namespace lumivane::relay {

namespace cluster {
class Directory;
}

// Thread-safe; its calls complete within the directory's call timeout.
class ClusterLimits {
  public:
    // `directory` must outlive this. The limits are the node's own, which every node shares.
    ClusterLimits(cluster::Directory& directory, JoinGuessLimits guesses,
                  std::size_t sessions_per_address);

    // A Join (or resume) from `address` was refused as a guess, and `local` has counted it. Over
    // the cluster's limit (the address's or everyone's), `local` learns it, so that the next
    // Join here is throttled before its look-up without asking Redis again.
    asio::awaitable<void> count_refused(asio::ip::address address, JoinGuard& local);

    // Asked once the node's own AddressSlots gave `address` a slot: false when the cluster's
    // nodes together hold the cap. True while the directory is away (the node's cap holds alone);
    // such a slot is counted at the next renewal.
    asio::awaitable<bool> take_session_slot(asio::ip::address address);
    asio::awaitable<void> give_back_session_slot(asio::ip::address address);
    // States this node's Sessions per address anew, renewing their leases; every refresh.
    asio::awaitable<void> renew_session_slots();

  private:
    cluster::Directory& directory_;
    const JoinGuessLimits guesses_;
    const std::size_t sessions_per_address_;
    std::mutex mutex_;
    // This node's live Sessions by address key; a count of 0 stays until a renewal removed its
    // share.
    std::map<asio::ip::address, std::uint64_t> sessions_;
};

}  // namespace lumivane::relay
