/*
 * Enforces the relay's budgets with token buckets that refill lazily and with counters guarded by
 * a mutex or an atomic. A TokenBucket has no timer: each call first tops up from the `now` passed
 * to it. JoinGuard pairs one global bucket with per-address buckets under one mutex. Those buckets
 * are keyed by address_key, so one machine is one key, and the table is bounded by forgetting full
 * buckets. MemoryBudget is a compare-and-swap byte counter, and share_item returns bytes to it
 * when an item's last reference goes.
 */
#include "server/limits.h"

#include <algorithm>

namespace lumivane::relay {

TokenBucket::TokenBucket(double capacity, std::chrono::nanoseconds refill, Clock::time_point now)
    : capacity_(capacity), refill_(refill), tokens_(capacity), updated_(now) {}

// Earned tokens are elapsed time divided by refill, capped at capacity: with a 60s refill and 30s
// passed, 0.5 is added.
double TokenBucket::tokens_at(Clock::time_point now) const {
    // A time at or before the last update earns nothing, so a stale `now` never removes tokens.
    if (now <= updated_) {
        return tokens_;
    }
    // A zero or negative refill counts as one nanosecond, so this never divides by zero.
    const double earned = static_cast<double>((now - updated_).count()) /
                          static_cast<double>(std::max<std::int64_t>(refill_.count(), 1));
    return std::min(capacity_, tokens_ + earned);
}

void TokenBucket::top_up(Clock::time_point now) {
    tokens_ = tokens_at(now);
    // updated_ never moves back, so a later call with an older `now` cannot earn the same time
    // twice.
    updated_ = std::max(updated_, now);
}

bool TokenBucket::has_token(Clock::time_point now) {
    top_up(now);
    // Only a whole token counts: 0.9 refuses.
    return tokens_ >= 1.0;
}

void TokenBucket::take(Clock::time_point now) {
    top_up(now);
    // Never below zero: a burst over the limit is not carried into the next one.
    tokens_ = std::max(0.0, tokens_ - 1.0);
}

void TokenBucket::empty(Clock::time_point now) {
    top_up(now);
    // Topping up first moves updated_ to `now`, so the next whole token comes one full refill from
    // here.
    tokens_ = 0;
}

bool TokenBucket::full(Clock::time_point now) const {
    return tokens_at(now) >= capacity_;
}

asio::ip::address address_key(const asio::ip::address& address) {
    if (address.is_v4()) {
        return address;
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    }
    auto bytes = v6.to_bytes();
    // Zeroing the low 8 bytes keeps the /64: 2001:db8:1:2::1 and 2001:db8:1:2:ffff::9 both become
    // 2001:db8:1:2::.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

namespace {
std::chrono::nanoseconds per_second(double rate) {
    // Interval of one token: 50 per second gives 20,000,000 ns; a zero rate is clamped to 1e-9,
    // giving 1e18 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / std::max(rate, 1e-9)));
}
}  // namespace

JoinGuard::JoinGuard(JoinGuessLimits limits)
    : limits_(limits),
      global_(limits.global_burst, per_second(limits.global_per_second), Clock::now()) {}

// Called with mutex_ held; a new bucket starts full at address_burst.
TokenBucket& JoinGuard::bucket_of(const asio::ip::address& key, Clock::time_point now) {
    if (auto it = addresses_.find(key); it != addresses_.end()) {
        return it->second;
    }
    if (addresses_.size() >= limits_.addresses_tracked) {
        forget_idle(now);
    }
    return addresses_.try_emplace(key, limits_.address_burst, limits_.address_refill, now)
        .first->second;
}

void JoinGuard::forget_idle(Clock::time_point now) {
    // A full bucket equals a fresh one, so forgetting it loses nothing; this scans the whole
    // table.
    std::erase_if(addresses_, [now](auto& entry) { return entry.second.full(now); });
}

// Only asks: neither bucket is charged, though both are topped up.
bool JoinGuard::may_try(const asio::ip::address& address, Clock::time_point now) {
    const auto key = address_key(address);
    std::lock_guard lock(mutex_);
    if (!global_.has_token(now)) {
        return false;
    }
    const auto it = addresses_.find(key);
    // No bucket means never charged, or forgotten when full.
    return it == addresses_.end() || it->second.has_token(now);
}

TokenBucket* JoinGuard::bucket_if_room(const asio::ip::address& key, Clock::time_point now) {
    // Only a new key meeting a full table evicts; a known key always gets its bucket.
    if (addresses_.size() >= limits_.addresses_tracked && !addresses_.contains(key)) {
        forget_idle(now);
        if (addresses_.size() >= limits_.addresses_tracked) {
            // Every remembered address is still paying off refusals; this one is counted by the
            // global bucket alone rather than growing the table.
            return nullptr;
        }
    }
    return &bucket_of(key, now);
}

void JoinGuard::refused(const asio::ip::address& address, Clock::time_point now) {
    const auto key = address_key(address);
    std::lock_guard lock(mutex_);
    TokenBucket* bucket = bucket_if_room(key, now);
    // An address past its allowance is throttled by its own bucket already; charging everyone's
    // for it too would let one address shut every other out.
    if (!bucket || bucket->has_token(now)) {
        // has_token is checked before the address's own take, so with a burst of 10 exactly its
        // first 10 refusals reach the global bucket.
        global_.take(now);
    }
    if (bucket) {
        bucket->take(now);
    }
}

std::unique_lock<std::mutex> JoinGuard::one_at_a_time(const asio::ip::address& address) {
    // The key picks the stripe, so one machine always meets the same mutex; callers hold it around
    // may_try and refused.
    const std::size_t stripe = std::hash<asio::ip::address>{}(address_key(address)) % turns_.size();
    return std::unique_lock(turns_[stripe]);
}

void JoinGuard::exhausted(const asio::ip::address& address, Clock::time_point now) {
    const auto key = address_key(address);
    std::lock_guard lock(mutex_);
    // Creates the bucket if absent; with no room the report is dropped.
    if (TokenBucket* bucket = bucket_if_room(key, now)) {
        bucket->empty(now);
    }
}

void JoinGuard::exhausted_everywhere(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    global_.empty(now);
}

bool JoinGuard::remembers(const asio::ip::address& address, Clock::time_point now) const {
    const auto key = address_key(address);
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(key);
    return it != addresses_.end() && !it->second.full(now);
}

std::size_t JoinGuard::addresses_tracked() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

bool AddressSlots::take(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    auto& held = held_[address_key(address)];
    if (held >= per_address_) {
        return false;
    }
    ++held;
    return true;
}

void AddressSlots::give_back(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(address_key(address));
    // Erased at zero so the map holds only live slots; an unknown address is ignored.
    if (it != held_.end() && --it->second == 0) {
        held_.erase(it);
    }
}

bool MemoryBudget::try_take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    // A failed compare_exchange_weak reloads `used` and the room check runs again, so concurrent
    // takers cannot together pass the total.
    do {
        // With total 1000 and 600 used, 401 is refused and 400 taken; min keeps the subtraction
        // from wrapping.
        if (bytes > total_ - std::min(used, total_)) {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
}

SharedItem share_item(Bytes bytes, std::shared_ptr<MemoryBudget> budget) {
    // Read before the move leaves `bytes` moved-from.
    const std::size_t size = bytes.size();
    return SharedItem(new Bytes(std::move(bytes)),
                      [budget = std::move(budget), size](const Bytes* p) {
                          budget->give_back(size);
                          delete p;
                      });
}

}  // namespace lumivane::relay
