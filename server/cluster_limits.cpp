/*
 * Keeps the cluster-wide limits in the directory: buckets of refused Joins, one turn at a time per
 * address for Joins on this node, and Session counts per address. ask_guess_buckets serves both
 * may_try (check only) and count_refused (taking a token); a short bucket is passed on to the
 * local JoinGuard, and everyone's bucket also sets everyone_short_until_, which makes may_try ask
 * for every address. Join turns and Session counts share mutex_, and the counts kept here are what
 * renew_session_slots states again.
 */
#include "server/cluster_limits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "server/cluster/directory.h"

namespace lumivane::relay {
namespace {

std::string sessions_counter(const asio::ip::address& key) {
    return "sessions:" + key.to_string();
}

}  // namespace

ClusterLimits::ClusterLimits(cluster::Directory& directory, JoinGuessLimits guesses,
                             std::size_t sessions_per_address)
    : directory_(directory), guesses_(guesses), sessions_per_address_(sessions_per_address) {}

std::vector<cluster::TokenBucket> ClusterLimits::guess_buckets(
    const asio::ip::address& address) const {
    // Floored at 1 ms so the rate below never divides by zero; an address_refill of 6 s gives 1000
    // / 6000, about 0.17 tokens per second.
    const double address_refill_ms =
        static_cast<double>(std::max<std::int64_t>(guesses_.address_refill.count(), 1));
    // The address's bucket is named by address_key, not the address itself, so addresses with one
    // key share it; everyone's bucket has a single name on every node.
    return {{"refused-join:" + address_key(address).to_string(), guesses_.address_burst,
             1000.0 / address_refill_ms},
            {"refused-join", guesses_.global_burst, guesses_.global_per_second}};
}

asio::awaitable<bool> ClusterLimits::ask_guess_buckets(asio::ip::address address, JoinGuard& local,
                                                       bool check_only) {
    auto take = directory_.take_tokens(guess_buckets(address), check_only);
    const auto taken = co_await std::move(take);
    if (!taken || taken->taken) {
        co_return true;  // within the limits, or unknown: the local count stands alone
    }
    const auto now = Clock::now();
    // `empty` picks the short bucket in guess_buckets' order: 0 is the address's own, anything
    // else is everyone's.
    if (taken->empty == 0) {
        local.exhausted(address, now);
    } else {
        local.exhausted_everywhere(now);
        // The time everyone's bucket needs to refill from empty, with the rate floored at 1e-9; a
        // burst of 20 at 10 per second gives 2 s during which may_try asks about every Join.
        const auto refill = std::chrono::duration<double>(
            guesses_.global_burst / std::max(guesses_.global_per_second, 1e-9));
        everyone_short_until_ =
            (now + std::chrono::duration_cast<Clock::duration>(refill)).time_since_epoch().count();
    }
    co_return false;
}

asio::awaitable<bool> ClusterLimits::may_try(asio::ip::address address, JoinGuard& local) {
    // An address this node has not refused lately is no more likely a guesser than any other;
    // one that it has is asked about, since its other guesses may have gone to other nodes.
    const auto now = Clock::now();
    if (!local.remembers(address, now) && now.time_since_epoch().count() >= everyone_short_until_) {
        co_return true;
    }
    auto ask = ask_guess_buckets(address, local, /*check_only=*/true);
    co_return co_await std::move(ask);
}

asio::awaitable<void> ClusterLimits::wait_join_turn(asio::ip::address address) {
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, key = address_key(address)](auto handler) {
            using Waiting = quic::detail::HandlerCompletion<bool, decltype(handler)>;
            auto waiting = std::make_shared<Waiting>(std::move(handler));
            {
                std::lock_guard lock(mutex_);
                // The first Join of a key makes an empty queue and goes on at once; later ones
                // park their completion in it until end_join_turn hands the turn over.
                const auto [it, first] = join_turns_.try_emplace(key);
                if (!first) {
                    it->second.push_back(std::move(waiting));
                    return;
                }
            }
            waiting->complete(true);
        },
        asio::use_awaitable);
    (void)co_await std::move(wait);
}

void ClusterLimits::end_join_turn(const asio::ip::address& address) {
    std::shared_ptr<quic::detail::Completion<bool>> next;
    {
        std::lock_guard lock(mutex_);
        const auto it = join_turns_.find(address_key(address));
        if (it == join_turns_.end()) {
            return;
        }
        if (it->second.empty()) {
            join_turns_.erase(it);
            return;
        }
        next = std::move(it->second.front());
        it->second.pop_front();
    }
    // The turn passes straight to the oldest waiter and the entry stays, so Joins arriving
    // meanwhile still queue; completion runs after mutex_ is released.
    next->complete(true);
}

asio::awaitable<void> ClusterLimits::count_refused(asio::ip::address address, JoinGuard& local) {
    auto ask = ask_guess_buckets(address, local, /*check_only=*/false);
    (void)co_await std::move(ask);
}

asio::awaitable<bool> ClusterLimits::take_session_slot(asio::ip::address address) {
    const auto key = address_key(address);
    auto acquire = directory_.acquire_slot(sessions_counter(key), sessions_per_address_);
    const auto acquired = co_await std::move(acquire);
    // Only a definite refusal counts; a failed call grants the slot, and the local count below
    // lets the next renewal state it.
    if (acquired && !*acquired) {
        co_return false;
    }
    std::lock_guard lock(mutex_);
    ++sessions_[key];
    co_return true;
}

asio::awaitable<void> ClusterLimits::give_back_session_slot(asio::ip::address address) {
    const auto key = address_key(address);
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(key);
        if (it == sessions_.end() || it->second == 0) {
            co_return;
        }
        --it->second;
    }
    // When this fails, the next renewal states the right count.
    auto release = directory_.release_slot(sessions_counter(key));
    (void)co_await std::move(release);
}

asio::awaitable<void> ClusterLimits::renew_session_slots() {
    std::vector<cluster::SlotCount> counts;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, count] : sessions_) {
            counts.push_back({sessions_counter(key), count});
        }
    }
    if (counts.empty()) {
        co_return;
    }
    auto renew = directory_.renew_slots(std::move(counts));
    if (co_await std::move(renew)) {
        std::lock_guard lock(mutex_);
        // Zero counts are dropped only after a renewal went through, since that renewal stated
        // their zero; dropping them earlier would leave this node's old count in the directory.
        std::erase_if(sessions_, [](const auto& entry) { return entry.second == 0; });
    }
}

}  // namespace lumivane::relay
