// Follows the upload with the encoder's bitrate: halves it quickly when sent pictures stay
// unacknowledged, and raises it back a tenth of the ceiling at a time once the upload keeps up.
// When raising itself met congestion, the next climb stops a step below that rate, and only after
// PROBE_INTERVAL there without congestion does it climb on to the ceiling: on a link a little
// narrower than the ceiling it settles under the link instead of refilling its queue every few
// seconds. Lives inside the Host's session task; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumivane {

class BitrateController {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t FLOOR_BPS = 500'000;
    static constexpr Clock::duration RAISE_INTERVAL = std::chrono::seconds(1);
    static constexpr Clock::duration HOLD_TIME = std::chrono::seconds(2);
    static constexpr Clock::duration PROBE_INTERVAL = std::chrono::seconds(20);

    // Starts at the ceiling (bits per second of the chosen quality), lowering, with no timer.
    explicit BitrateController(uint32_t ceiling);

    // The upload's signals.
    void on_congested(Clock::time_point now);
    void on_clear(Clock::time_point now);
    // Call once `next()` has passed; earlier calls change nothing.
    void on_timer(Clock::time_point now);

    // Bits per second; the driver applies `current` to the encoder whenever it changes.
    uint32_t ceiling() const { return ceiling_; }
    uint32_t current() const { return current_; }
    bool raising() const { return raising_; }
    // Where raising stops until the next probe: the ceiling until congestion was seen.
    uint32_t cap() const { return cap_; }
    // When the driver's timer must fire; none means no timer.
    std::optional<Clock::time_point> next() const { return next_; }

  private:
    void halve();

    uint32_t ceiling_;
    uint32_t current_;
    uint32_t cap_;
    bool raising_ = false;
    std::optional<Clock::time_point> next_;
};

}  // namespace lumivane
