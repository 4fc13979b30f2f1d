/*
 * Turns media-clock instants and 16-bit PCM into timeline frames and floats, and keeps each
 * stream's Lane as one contiguous buffer starting at start_. place and place_silence both run snap
 * and then append. snap moves a packet to where the previous one ended and tracks the drift of the
 * stamps, and append pads gaps with zeros, cuts overlaps and restarts after a long jump. mix_into
 * adds held samples to a mix and erases them. The end it records in mixed_until_ makes later
 * packets for positions already mixed go after the lane's end.
 */
#include "client/audio_in/timeline.h"

#include <algorithm>
#include <cstring>

namespace lumivane {

int64_t frames_since_origin(int64_t instant_100ns, int64_t media_origin_100ns) {
    // Example: 209 ticks give 209·48000/10^7 = 1.0032, floored to 1 frame, and 208 ticks give 0.
    // The max turns an instant before the origin into 0.
    const __int128 ticks = std::max<int64_t>(0, instant_100ns - media_origin_100ns);
    // ticks × 100 ns × 48000 / 10^9 without overflow.
    return static_cast<int64_t>(ticks * TIMELINE_RATE / 10'000'000);
}

void float_from_pcm16(const void* data, size_t frames, std::vector<float>& samples) {
    samples.resize(frames * TIMELINE_CHANNELS);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t value = 0;
        std::memcpy(&value, bytes + i * sizeof value, sizeof value);
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
}

int64_t Lane::snap(int64_t position, int64_t frames) {
    // Example: with expected_ at 480, a packet at 1200 (480 + 720) snaps to 480, while one at 1248
    // is kept where it is and resets the drift window.
    if (expected_ && position >= *expected_ - SNAP_FRAMES && position <= *expected_ + SNAP_FRAMES) {
        drift_sum_ += static_cast<__int128>(position - *expected_) * frames;
        drift_frames_ += frames;
        position = *expected_;
        // With 480-frame packets the window closes after 10 snapped packets. One shift by the
        // average is applied only when it reaches 96 frames, and then counting starts over.
        if (drift_frames_ >= DRIFT_WINDOW_FRAMES) {
            const auto drift = static_cast<int64_t>(drift_sum_ / drift_frames_);
            if (drift >= REANCHOR_FRAMES || drift <= -REANCHOR_FRAMES) {
                position += drift;
            }
            drift_sum_ = 0;
            drift_frames_ = 0;
        }
    } else {
        // A packet that did not snap breaks contiguity, so drift gathered so far no longer
        // applies.
        drift_sum_ = 0;
        drift_frames_ = 0;
    }
    // Sound whose place was mixed already (pipewire-pulse hands a monitor's sound over some ms
    // late, more so under load) follows on where the lane ends: heard a little late, not lost.
    if (mixed_until_ && position < *mixed_until_) {
        position = std::max(*mixed_until_, start_ + this->frames());
    }
    // The next packet snaps to this end.
    expected_ = position + frames;
    return position;
}

void Lane::append(int64_t position, std::span<const float> samples, int64_t frames) {
    // A jump far ahead (a clock step, a stream that slept) starts afresh instead of buffering
    // seconds of silence.
    constexpr int64_t kMaxGapFrames = 2 * TIMELINE_RATE;
    // An empty lane, or a gap of more than 96000 frames past the held end, restarts the buffer at
    // `position`.
    if (buffer_.empty() || position - (start_ + this->frames()) > kMaxGapFrames) {
        buffer_.clear();
        start_ = position;
    }
    const int64_t end = start_ + this->frames();
    int64_t skip = 0;
    if (end < position) {
        buffer_.resize(buffer_.size() + static_cast<size_t>(position - end) * TIMELINE_CHANNELS,
                       0.0f);
    } else if (end > position) {
        // The capped skip means a packet lying wholly inside held sound adds nothing. Example:
        // held end 1440 and 1440 frames at 480 skip 960, keeping the last 480.
        skip = std::min(frames, end - position);
    }
    const size_t from = static_cast<size_t>(skip) * TIMELINE_CHANNELS;
    const size_t count = static_cast<size_t>(frames - skip) * TIMELINE_CHANNELS;
    // Empty samples come from place_silence and append zeros.
    if (samples.empty()) {
        buffer_.resize(buffer_.size() + count, 0.0f);
    } else {
        buffer_.insert(buffer_.end(), samples.begin() + static_cast<ptrdiff_t>(from),
                       samples.begin() + static_cast<ptrdiff_t>(from + count));
    }
}

void Lane::place(int64_t position, std::span<const float> samples) {
    // The integer division and first() drop a trailing odd sample.
    const int64_t frames = static_cast<int64_t>(samples.size()) / TIMELINE_CHANNELS;
    if (frames == 0) {
        return;
    }
    append(snap(position, frames), samples.first(static_cast<size_t>(frames) * TIMELINE_CHANNELS),
           frames);
}

void Lane::place_silence(int64_t position, int64_t frames) {
    if (frames <= 0) {
        return;
    }
    append(snap(position, frames), {}, frames);
}

void Lane::mix_into(int64_t start, std::span<float> mix) {
    const int64_t frames = static_cast<int64_t>(mix.size()) / TIMELINE_CHANNELS;
    const int64_t end = start + frames;
    // mixed_until_ only moves forward.
    mixed_until_ = std::max(mixed_until_.value_or(end), end);
    const auto drop_before = [&](int64_t position) {
        const int64_t dropped = std::clamp<int64_t>(position - start_, 0, this->frames());
        buffer_.erase(buffer_.begin(),
                      buffer_.begin() + static_cast<ptrdiff_t>(dropped * TIMELINE_CHANNELS));
        // When everything is dropped, start_ still advances to `position`, so start_ + frames()
        // never falls behind what was mixed.
        start_ = buffer_.empty() ? std::max(start_, position) : start_ + dropped;
    };
    drop_before(start);
    if (buffer_.empty() || start_ >= end) {
        return;
    }
    // After drop_before(start), start_ is at least `start`, so the offset is never negative.
    const int64_t offset = start_ - start;
    const int64_t count = std::min(this->frames(), end - start_);
    for (int64_t i = 0; i < count * TIMELINE_CHANNELS; ++i) {
        mix[static_cast<size_t>(offset * TIMELINE_CHANNELS + i)] += buffer_[static_cast<size_t>(i)];
    }
    // Only the mixed part is erased. Example: 960 frames from 0, mixed over [0, 480), leave 480
    // frames from 480.
    drop_before(start_ + count);
}

}  // namespace lumivane
