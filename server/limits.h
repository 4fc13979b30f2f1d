// What one client, one address or everyone together may make the relay hold or do. Every budget
// the relay enforces is declared here, with the small thread-safe counters that enforce them; the
// networking code only asks them and acts on the answer (close, drop, refuse).
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "protocol/bytes.h"

namespace lumivane::relay {

using Clock = std::chrono::steady_clock;

struct RelayBudgets {
    // Per Host: bytes of items it has begun or finished sending that are not yet given to its
    // Viewers. Several keyframes of the largest size fit; a Host over it is closed.
    std::size_t host_pending_bytes = 32 * 1024 * 1024;
    // An unfinished item that holds up finished ones behind it for this long counts as lost, so a
    // Host cannot stall its Viewers (or make the relay hoard what follows) with one open stream.
    std::chrono::milliseconds release_wait{1000};
    // Per Viewer: items (and their bytes) handed to its connection and not yet acknowledged. A
    // Viewer over either is behind, like one whose items went stale.
    std::size_t viewer_items = 256;
    std::size_t viewer_bytes = 16 * 1024 * 1024;
    // Per Host: its newest keyframe and the items after it, kept for Viewers who join. Well under
    // a Viewer's own budget, so that a Viewer is never behind for its start alone; a few seconds
    // of a 720p stream. Zero items keep nothing: every Join asks the Host for a keyframe.
    std::size_t keyframe_cache_items = 128;
    std::size_t keyframe_cache_bytes = 4 * 1024 * 1024;
    // Per connection: control messages waiting to be written. A client that does not read its
    // control stream is closed once this is full.
    std::size_t control_bytes = 64 * 1024;
    // Per connection: requests on the control stream. Each is answered, and answers a client does
    // not read wait in the transport, so their rate is bounded too: a client of the app sends a
    // handful in a connection's life.
    double control_requests_burst = 64;
    double control_requests_per_second = 4;
    // The whole process: media bytes held at once (shared by all Viewers of an item, counted once).
    // Past it, items are dropped as lost; past three quarters of it, no new Sessions start.
    std::size_t process_bytes = 1024 * 1024 * 1024;
    // Live Sessions (Host connections) from one source address.
    std::size_t sessions_per_address = 16;
    // A connection that has greeted must take a role (Host or Viewer) within this time.
    std::chrono::milliseconds role_timeout{10'000};
};

// Refused Joins are what guessing a Join Code costs. With 31^6 codes, 1,000 live Sessions and one
// refusal a minute from an address, a guesser from one address needs 887,504 guesses on average,
// 1.7 years; a person mistyping a code spends a few of the ten in the burst and never notices.
struct JoinGuessLimits {
    double address_burst = 10;
    std::chrono::milliseconds address_refill{60'000};  // one more refused Join each
    // Across all addresses (many machines guessing together): the relay keeps the rate of
    // refusals it answers at this; beyond it every new guess is throttled until it recovers.
    double global_burst = 2'000;
    double global_per_second = 50;
    // Addresses remembered at most; idle ones (full bucket) are forgotten first.
    std::size_t addresses_tracked = 100'000;
};

// A bucket of `capacity` tokens refilled at one per `refill`.
class TokenBucket {
  public:
    TokenBucket(double capacity, std::chrono::nanoseconds refill, Clock::time_point now);
    bool has_token(Clock::time_point now);
    void take(Clock::time_point now);
    // Takes every token: the next comes after a whole `refill`.
    void empty(Clock::time_point now);
    bool full(Clock::time_point now) const;

  private:
    double tokens_at(Clock::time_point now) const;
    void top_up(Clock::time_point now);
    double capacity_;
    std::chrono::nanoseconds refill_;
    double tokens_;
    Clock::time_point updated_;
};

// The key that one client is counted under: its IPv4 address, or the /64 of its IPv6 address (one
// machine may hold a whole /64).
asio::ip::address address_key(const asio::ip::address& address);

// Per-address and global buckets of refused Joins and resumes (a resume guesses a code and its
// token). Thread-safe.
class JoinGuard {
  public:
    explicit JoinGuard(JoinGuessLimits limits);
    // Whether a Join or resume from `address` may be looked up now; when not, it is throttled
    // unanswered.
    bool may_try(const asio::ip::address& address, Clock::time_point now);
    // A Join or resume from `address` was refused: it costs a token here, and one of everyone's
    // while the address is within its own allowance, so that one address can never empty the
    // bucket every address shares. No success refunds.
    void refused(const asio::ip::address& address, Clock::time_point now);
    // Held while one Join or resume of `address` is checked, looked up and charged, so that
    // parallel connections from one address cannot all pass the check before the first refusal
    // is counted. Never held across a wait.
    std::unique_lock<std::mutex> one_at_a_time(const asio::ip::address& address);
    // Others (a cluster's other nodes) count `address`, or everyone, over the limit: its bucket
    // here is emptied, so that its next Join is throttled without asking them again.
    void exhausted(const asio::ip::address& address, Clock::time_point now);
    void exhausted_everywhere(Clock::time_point now);
    // Whether `address` is still paying off refusals here (its bucket is not full).
    bool remembers(const asio::ip::address& address, Clock::time_point now) const;
    std::size_t addresses_tracked() const;

  private:
    TokenBucket& bucket_of(const asio::ip::address& key, Clock::time_point now);
    // The bucket of `key`, unless the table is full of addresses still paying off refusals.
    TokenBucket* bucket_if_room(const asio::ip::address& key, Clock::time_point now);
    void forget_idle(Clock::time_point now);

    const JoinGuessLimits limits_;
    mutable std::mutex mutex_;
    TokenBucket global_;
    // Striped by address, for `one_at_a_time`: addresses that share a stripe merely take turns.
    std::array<std::mutex, 64> turns_;
    std::unordered_map<asio::ip::address, TokenBucket> addresses_;
};

// Counts of something held per source address (live Sessions), with a cap. Thread-safe.
class AddressSlots {
  public:
    explicit AddressSlots(std::size_t per_address) : per_address_(per_address) {}
    bool take(const asio::ip::address& address);
    void give_back(const asio::ip::address& address);

  private:
    const std::size_t per_address_;
    std::mutex mutex_;
    std::unordered_map<asio::ip::address, std::size_t> held_;
};

// Bytes the whole process holds, against a total. Thread-safe, lock-free.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t total) : total_(total) {}
    bool try_take(std::size_t bytes);
    void give_back(std::size_t bytes);
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t total() const { return total_; }
    // Above three quarters: the relay starts no new work.
    bool nearly_full() const { return used() > total_ / 4 * 3; }
    // Above half: what is only kept for later (keyframe caches) makes way for live media.
    bool half_full() const { return used() > total_ / 2; }

  private:
    const std::size_t total_;
    std::atomic<std::size_t> used_{0};
};

// An item's bytes, already taken from `budget`, shared by every Viewer it goes to; the budget gets
// them back when the last reference goes (whichever Viewer's send finishes last).
using SharedItem = std::shared_ptr<const Bytes>;
SharedItem share_item(Bytes bytes, std::shared_ptr<MemoryBudget> budget);

}  // namespace lumivane::relay
