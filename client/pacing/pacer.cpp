#include "client/pacing/pacer.h"

#include <algorithm>
#include <cassert>

namespace lumivane {

PacerCore::PacerCore(uint32_t frame_rate, int64_t stream_origin, PixelSize content_size)
    : frame_interval_(TICKS_PER_SECOND / std::max<uint32_t>(frame_rate, 1)),
      tolerance_(frame_interval_ / 4),
      stream_origin_(stream_origin),
      last_content_size_(content_size) {
    assert(frame_rate > 0);
}

bool PacerCore::accept(int64_t capture_time) {
    const int64_t due = due_.value_or(capture_time);
    // Up to a quarter interval early still counts, so capture jitter does not halve the rate.
    if (capture_time < due - tolerance_) {
        return false;
    }
    // On time: the cadence continues from the previous due time. Late: it re-anchors to this frame,
    // so a late frame never makes the following ones look early.
    due_ = std::max(due, capture_time - tolerance_) + frame_interval_;
    return true;
}

bool PacerCore::content_size_changed(PixelSize size, PixelSize encoded_size,
                                     PixelSize current_encoded_size, int64_t now) {
    if (size == last_content_size_) {
        return false;
    }
    last_content_size_ = size;
    // Each change pushes the deadline back; a size the encoder already fits cancels it.
    if (encoded_size == current_encoded_size) {
        resize_since_.reset();
    } else {
        resize_since_ = now;
    }
    return true;
}

bool PacerCore::keyframe_due(int64_t now) const {
    return !last_keyframe_ || now >= *last_keyframe_ + KEYFRAME_SPACING_100NS;
}

bool PacerCore::keyframe_decision(int64_t now) {
    if (!keyframe_requested_ || !keyframe_due(now)) {
        return false;
    }
    keyframe_requested_ = false;
    last_keyframe_ = now;
    return true;
}

bool PacerCore::resize_due(int64_t now) {
    if (!resize_since_ || now < *resize_since_ + RESIZE_SETTLING_100NS) {
        return false;
    }
    resize_since_.reset();
    return true;
}

int64_t PacerCore::sample_time(int64_t picture_time) const {
    const int64_t s = picture_time - stream_origin_;
    return last_sample_time_ ? std::max(s, *last_sample_time_ + 1) : std::max<int64_t>(s, 0);
}

void PacerCore::record_submission(int64_t sample_time) {
    last_sample_time_ = sample_time;
    if (input_credits_ > 0) {
        --input_credits_;
    }
}

std::optional<int64_t> PacerCore::next_wake(int64_t now) const {
    std::optional<int64_t> wake;
    if (keyframe_requested_ && last_keyframe_ && *last_keyframe_ + KEYFRAME_SPACING_100NS > now) {
        wake = *last_keyframe_ + KEYFRAME_SPACING_100NS;
    }
    if (resize_since_) {
        const int64_t resize_at = *resize_since_ + RESIZE_SETTLING_100NS;
        wake = wake ? std::min(*wake, resize_at) : resize_at;
    }
    return wake;
}

}  // namespace lumivane
