// A Host's media items, read concurrently but given to its Viewers in the order the Host opened
// their streams, since a frame is useless before its keyframe. An unfinished item may hold up the
// finished ones behind it only so long: then it counts as lost and the order moves on. Plain
// state, no I/O; used on the Host's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "protocol/bytes.h"

namespace lumivane::relay {

// A media item read from a Host, and when its last byte arrived. The bytes are shared with every
// Viewer they go to.
struct Item {
    std::shared_ptr<const Bytes> bytes;
    std::chrono::steady_clock::time_point received;
};

class ReleaseOrder {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ReleaseOrder(std::chrono::milliseconds wait) : wait_(wait) {}

    // The Host opened its stream number `order`. False when that place in the order is gone: its
    // item was given up, or it was skipped. Numbers passed over on the way (a stream whose first
    // packet was lost arrives after its successor's) keep their places as unfinished items: they
    // are read when they come, and given up like any unfinished item when they do not.
    bool opened(std::uint64_t order);
    // Streams up to and including `order` will never carry items (they came before the
    // connection was a Host's).
    void skip_through(std::uint64_t order);
    // The item of an opened stream is complete, or lost (none). Ignored once given up.
    void finished(std::uint64_t order, std::optional<Item> item, Clock::time_point now);

    struct Released {
        std::vector<std::optional<Item>> items;  // in order; none for a lost item
        std::vector<std::uint64_t> given_up;     // unfinished items to stop reading
    };
    // What may go out now. An unfinished item is given up once a finished one has waited behind
    // it for the wait.
    Released release(Clock::time_point now);

    // Bytes of finished items waiting behind an unfinished one.
    std::size_t waiting_bytes() const { return waiting_bytes_; }
    bool reading(std::uint64_t order) const { return reading_.contains(order); }

  private:
    struct Done {
        std::optional<Item> item;
        Clock::time_point at;
    };

    const std::chrono::milliseconds wait_;
    std::uint64_t opened_ = 0;
    std::uint64_t released_ = 0;
    std::set<std::uint64_t> reading_;      // opened or passed over, not yet finished
    std::set<std::uint64_t> passed_over_;  // in reading_, but not yet opened
    std::map<std::uint64_t, Done> done_;
    std::size_t waiting_bytes_ = 0;
};

}  // namespace lumivane::relay
