#include "server/release_order.h"

#include <algorithm>

namespace lumivane::relay {

bool ReleaseOrder::opened(std::uint64_t order) {
    if (order < opened_) {
        // Its first packet came after a later stream's: the place kept for it is taken now,
        // unless it was given up meanwhile.
        return passed_over_.erase(order) > 0;
    }
    while (opened_ < order) {
        reading_.insert(opened_);
        passed_over_.insert(opened_++);
    }
    ++opened_;
    reading_.insert(order);
    return true;
}

void ReleaseOrder::skip_through(std::uint64_t order) {
    if (order >= opened_ && reading_.empty() && done_.empty()) {
        opened_ = released_ = order + 1;
    }
}

void ReleaseOrder::finished(std::uint64_t order, std::optional<Item> item, Clock::time_point now) {
    if (reading_.erase(order) == 0) {
        return;
    }
    if (item) {
        waiting_bytes_ += item->bytes->size();
    }
    done_.emplace(order, Done{std::move(item), now});
}

ReleaseOrder::Released ReleaseOrder::release(Clock::time_point now) {
    Released out;
    for (;;) {
        if (auto it = done_.find(released_); it != done_.end()) {
            if (it->second.item) {
                waiting_bytes_ -= it->second.item->bytes->size();
            }
            out.items.push_back(std::move(it->second.item));
            done_.erase(it);
            ++released_;
            continue;
        }
        if (!reading_.contains(released_) || done_.empty()) {
            break;
        }
        // The next item is still being read while others are complete behind it.
        const auto oldest = std::min_element(done_.begin(), done_.end(), [](auto& a, auto& b) {
                                return a.second.at < b.second.at;
                            })->second.at;
        if (now - oldest < wait_) {
            break;
        }
        reading_.erase(released_);
        passed_over_.erase(released_);
        out.given_up.push_back(released_);
        out.items.emplace_back(std::nullopt);
        ++released_;
    }
    return out;
}

}  // namespace lumivane::relay
