// A Session's newest keyframe and the items after it. A Viewer who joins starts from it at once
// instead of waiting for a keyframe from the Host, which makes one at most once a second (and
// unasked only every ten seconds), so Viewers joining together do not queue behind that limit.
// Bounded: past its budget it is dropped until the next keyframe, and a Join asks the Host as it
// would without it. Plain state, no I/O; used on the Host's strand.
#pragma once

#include <cstddef>
#include <vector>

#include "server/release_order.h"

namespace lumivane::relay {

class KeyframeCache {
  public:
    enum class Kind { Keyframe, Frame, Other };

    // Zero items: nothing is ever kept.
    KeyframeCache(std::size_t max_items, std::size_t max_bytes)
        : max_items_(max_items), max_bytes_(max_bytes) {}

    // An item released to the Session's Viewers, in order.
    void add(const Item& item, Kind kind);
    // An item was lost: what follows cannot be decoded from what is kept.
    void clear();
    // The keyframe first and every item after it in order; empty when a Viewer could not start
    // from it.
    const std::vector<Item>& items() const { return items_; }
    std::size_t bytes() const { return bytes_; }

  private:
    const std::size_t max_items_;
    const std::size_t max_bytes_;
    std::vector<Item> items_;
    std::size_t bytes_ = 0;
};

}  // namespace lumivane::relay
