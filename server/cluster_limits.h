// Abuse limits that hold across the nodes of a cluster, counted in its directory (Redis): refused
// Joins per address and overall, and live Sessions per address. The node's own limits
// (limits.h) stay in front of them and hold alone while the directory is away.
//
// Refused Joins: the node's JoinGuard throttles before the look-up with no round trip. A Join
// from an address this node has not refused lately goes straight to its look-up, so an ordinary
// Viewer never waits for Redis; one from an address it has refused lately first asks whether the
// cluster still has a token for it, since the guesser's other guesses may have gone to other
// nodes. Every refusal is counted in Redis too, and a bucket found empty empties the node's own,
// so that the next Join from there closes at once. Once the budget of everyone was found spent,
// every Join asks first until it could have refilled, or many addresses guessing together would
// each get a first refusal on every node. What a guesser still gains by spreading over nodes: a
// refusal on each node that has not refused it lately, and those whose count is still on its way
// to Redis. Since a look-up awaits Redis, Joins of one address on one node take turns, or those
// sent at once on parallel connections would all be looked up before the first was refused.
//
// The per-address cap on connections is not here on purpose: it is checked for every Initial
// packet before any TLS, and a round trip to Redis per packet would itself be the attack.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "connection/quic/detail/async.h"
#include "server/limits.h"

namespace lumivane::relay {

namespace cluster {
class Directory;
struct TokenBucket;
}  // namespace cluster

// Thread-safe; its calls complete within the directory's call timeout.
class ClusterLimits {
  public:
    // `directory` must outlive this. The limits are the node's own, which every node shares.
    ClusterLimits(cluster::Directory& directory, JoinGuessLimits guesses,
                  std::size_t sessions_per_address);

    // Before the look-up of a Join that `local` let through: false when the cluster's buckets
    // have no token left for `address` (or for anyone), which `local` then learns. Asked only
    // about addresses `local` remembers refusing (about all while everyone's budget is spent), so
    // that an ordinary Viewer's Join never waits for Redis. True while the directory is away.
    asio::awaitable<bool> may_try(asio::ip::address address, JoinGuard& local);
    // Joins of one address on this node are handled one after another: each waits here for its
    // turn and ends it with `end_join_turn` once its refusal, if any, is counted.
    asio::awaitable<void> wait_join_turn(asio::ip::address address);
    void end_join_turn(const asio::ip::address& address);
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
    // The buckets of refused Joins of `address` and of everyone, as every node names them.
    std::vector<cluster::TokenBucket> guess_buckets(const asio::ip::address& address) const;
    // Asks the cluster's guess buckets (taking a token unless `check_only`); when one is short,
    // `local` learns it. False then.
    asio::awaitable<bool> ask_guess_buckets(asio::ip::address address, JoinGuard& local,
                                            bool check_only);

    cluster::Directory& directory_;
    const JoinGuessLimits guesses_;
    const std::size_t sessions_per_address_;
    // Until then, every Join asks the cluster before its look-up (steady clock's ticks).
    std::atomic<Clock::rep> everyone_short_until_{0};
    std::mutex mutex_;
    // Addresses (keys) with a Join under way here, and the Joins waiting behind it.
    std::map<asio::ip::address, std::deque<std::shared_ptr<quic::detail::Completion<bool>>>>
        join_turns_;
    // This node's live Sessions by address key; a count of 0 stays until a renewal removed its
    // share.
    std::map<asio::ip::address, std::uint64_t> sessions_;
};

}  // namespace lumivane::relay
