#include "client/host/bitrate.h"

#include <algorithm>

namespace lumivane {

BitrateController::BitrateController(uint32_t ceiling)
    : ceiling_(ceiling), current_(ceiling), cap_(ceiling) {}

void BitrateController::halve() {
    current_ = std::max(current_ / 2, FLOOR_BPS);
}

void BitrateController::on_congested(Clock::time_point now) {
    if (raising_) {
        // Climbing met the link: the next climb stops a step below this rate for a while.
        cap_ = std::max(current_ - std::min(current_, ceiling_ / 10), FLOOR_BPS);
    }
    halve();
    next_ = now + HOLD_TIME;
    raising_ = false;
}

void BitrateController::on_clear(Clock::time_point now) {
    raising_ = true;
    if (current_ < cap_) {
        next_ = now + HOLD_TIME;
    } else if (cap_ < ceiling_) {
        next_ = now + PROBE_INTERVAL;
    } else {
        next_.reset();
    }
}

void BitrateController::on_timer(Clock::time_point now) {
    if (!next_ || now < *next_) {
        return;
    }
    if (raising_) {
        if (current_ >= cap_) {
            // A while at the cap without congestion: the link may have widened, or the cap came
            // from a bad moment.
            cap_ = ceiling_;
        }
        // 64-bit so that a ceiling near the top of u32 cannot wrap the sum.
        const uint64_t sum = uint64_t{current_} + ceiling_ / 10;
        current_ = static_cast<uint32_t>(std::min<uint64_t>(sum, cap_));
        if (current_ < cap_) {
            next_ = now + RAISE_INTERVAL;
        } else if (cap_ < ceiling_) {
            next_ = now + PROBE_INTERVAL;
        } else {
            next_.reset();
        }
    } else {
        // No Clear within the hold time of the last halving: the upload is still behind.
        halve();
        next_ = now + HOLD_TIME;
    }
}

}  // namespace lumivane
