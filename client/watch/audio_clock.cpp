/*
 * Each call copies the anchor in or out under one mutex, so readers never see a half-written
 * anchor.
 */
#include "client/watch/audio_clock.h"

namespace lumivane {

void AudioClock::publish(const ClockAnchor& anchor) {
    std::lock_guard lock(mutex_);
    anchor_ = anchor;
}

void AudioClock::clear() {
    std::lock_guard lock(mutex_);
    anchor_.reset();
}

std::optional<ClockAnchor> AudioClock::snapshot() const {
    std::lock_guard lock(mutex_);
    return anchor_;
}

}  // namespace lumivane
