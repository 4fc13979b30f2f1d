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

asio::awaitable<void> ClusterLimits::count_refused(asio::ip::address address, JoinGuard& local) {
    const auto key = address_key(address);
    const double address_refill_ms =
        static_cast<double>(std::max<std::int64_t>(guesses_.address_refill.count(), 1));
    std::vector<cluster::TokenBucket> buckets{
        {"refused-join:" + key.to_string(), guesses_.address_burst, 1000.0 / address_refill_ms},
        {"refused-join", guesses_.global_burst, guesses_.global_per_second}};
    auto take = directory_.take_tokens(std::move(buckets));
    const auto taken = co_await std::move(take);
    if (!taken || taken->taken) {
        co_return;  // within the limits, or unknown: the local count stands alone
    }
    if (taken->empty == 0) {
        local.exhausted(address, Clock::now());
    } else {
        local.exhausted_everywhere(Clock::now());
    }
}

asio::awaitable<bool> ClusterLimits::take_session_slot(asio::ip::address address) {
    const auto key = address_key(address);
    auto acquire = directory_.acquire_slot(sessions_counter(key), sessions_per_address_);
    const auto acquired = co_await std::move(acquire);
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
        std::erase_if(sessions_, [](const auto& entry) { return entry.second == 0; });
    }
}

}  // namespace lumivane::relay
