/*
 * Maps each pending frame's timestamp through an audio-clock anchor to an instant on the steady
 * clock, capped at MAX_FRAME_WAIT after its arrival. PendingQueue subtracts its release lead from
 * that instant to decide when the front frame goes. ShowTimeEstimate keeps the smoothed
 * decode-plus-present time.
 */
#include "client/watch/playout.h"

#include <algorithm>
#include <type_traits>

namespace lumivane {

using std::chrono::steady_clock;
// The code below mixes raw counts of anchor instants and media times, which only works if both are
// nanoseconds.
static_assert(std::is_same_v<steady_clock::duration, std::chrono::nanoseconds>,
              "instants and media times are compared in nanoseconds");

std::chrono::steady_clock::time_point due_time(const PendingFrame& frame,
                                               const std::optional<ClockAnchor>& anchor) {
    if (!anchor) {
        return frame.arrival;
    }
    // A frame never waits past the cap, so a sum that leaves the clock's range is capped too;
    // a difference that leaves it falls back to the arrival.
    const steady_clock::time_point cap = frame.arrival + MAX_FRAME_WAIT;
    const std::int64_t instant = anchor->instant.time_since_epoch().count();
    const std::int64_t t = frame.timestamp.count();
    const std::int64_t m = anchor->media_time.count();
    std::int64_t offset = 0;
    std::int64_t mapped = 0;
    // The overflow builtins keep a far-off timestamp or anchor from wrapping. For example, anchor
    // {10 s, T0} with timestamp 10.04 s gives offset 40 ms and T0 + 40 ms; an earlier timestamp
    // subtracts instead and lands before the instant.
    if (t >= m) {
        if (__builtin_sub_overflow(t, m, &offset) ||
            __builtin_add_overflow(instant, offset, &mapped)) {
            return cap;
        }
    } else {
        if (__builtin_sub_overflow(m, t, &offset) ||
            __builtin_sub_overflow(instant, offset, &mapped)) {
            return std::min(frame.arrival, cap);
        }
    }
    return std::min(steady_clock::time_point(steady_clock::duration(mapped)), cap);
}

std::optional<std::chrono::steady_clock::time_point> PendingQueue::next_wake_up(
    const std::optional<ClockAnchor>& anchor) const {
    if (frames_.empty()) {
        return std::nullopt;
    }
    // Only the front frame is looked at, since frames behind it cannot leave before it does.
    return due_time(frames_.front(), anchor) - lead_;
}

void ShowTimeEstimate::add(std::chrono::nanoseconds decode_and_present) {
    const auto sample =
        std::clamp<std::chrono::nanoseconds>(decode_and_present, {}, MAX_RELEASE_LEAD);
    // Clamping first keeps the mean within [0, MAX_RELEASE_LEAD]. For example, 8 ms then 16 ms
    // gives 8 + (16 − 8) / 8 = 9 ms.
    mean_ = mean_ ? *mean_ + (sample - *mean_) / 8 : sample;
}

std::chrono::nanoseconds half_capture_interval(uint16_t frame_rate) {
    if (frame_rate == 0) {
        return std::chrono::nanoseconds(0);
    }
    // At 30 frames a second this is 10^9 / 60, truncated to 16,666,666 ns.
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / (2 * frame_rate);
}

std::chrono::nanoseconds ShowTimeEstimate::estimate() const {
    return mean_.value_or(std::chrono::nanoseconds(0));
}

}  // namespace lumivane
