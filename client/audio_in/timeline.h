// The recording timeline: positions in sample frames at 48 kHz counted from the recording
// thread's start. Each captured stream keeps a lane of samples on it; the recorder mixes the
// lanes frame by frame as the plain sum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumivane {

constexpr int64_t TIMELINE_RATE = 48000;
constexpr int TIMELINE_CHANNELS = 2;
// Packets this close to where the previous one ended are taken as contiguous: capture timestamps
// jitter, and a few frames of it must not become gaps or overlaps.
constexpr int64_t SNAP_FRAMES = 720;  // 15 ms
// Snapped packets whose stamps disagree with the lane by this much or more on average over
// DRIFT_WINDOW_FRAMES of sound move the lane to them, once: the stamp that placed the lane may
// have been off, and sound placed some milliseconds from its pictures would stay so for the
// whole recording.
constexpr int64_t REANCHOR_FRAMES = 96;        // 2 ms
constexpr int64_t DRIFT_WINDOW_FRAMES = 4800;  // 100 ms

// Frames since the media origin for a media-clock instant (100-ns ticks), floored; an instant
// before the origin counts as the origin.
int64_t frames_since_origin(int64_t instant_100ns, int64_t media_origin_100ns);

// Interleaved stereo 16-bit samples, as both capture backends record them, to floats in `samples`
// (value / 32768). `data` may be unaligned.
void float_from_pcm16(const void* data, size_t frames, std::vector<float>& samples);

// Where the timeline starts on the media clock, shared by every lane of one recording thread.
struct TimelineStart {
    int64_t media_origin_100ns = 0;
    int64_t offset_frames = 0;  // the thread's start, in frames since the origin

    // Timeline position of the sample captured at `instant_100ns`.
    int64_t position(int64_t instant_100ns) const {
        return frames_since_origin(instant_100ns, media_origin_100ns) - offset_frames;
    }
};

// Interleaved stereo float samples of one captured stream, not yet mixed.
class Lane {
  public:
    // Places `frames` frames (interleaved stereo) captured at position `position`: snaps to the
    // end of the previous packet when within SNAP_FRAMES (unless the stamps have drifted away,
    // REANCHOR_FRAMES), fills a gap with silence, and drops the part that overlaps what is
    // already there. A packet whose place was mixed already goes where the lane ends, at the
    // earliest where the last mix ended.
    void place(int64_t position, std::span<const float> samples);
    // The same for `frames` frames of silence.
    void place_silence(int64_t position, int64_t frames);

    // Adds the lane's samples for positions [start, start + frames) into `mix` (interleaved,
    // frames × 2) and forgets everything before start + frames.
    void mix_into(int64_t start, std::span<float> mix);

    // Frames held, for tests and bounds.
    int64_t frames() const { return static_cast<int64_t>(buffer_.size()) / TIMELINE_CHANNELS; }
    int64_t start() const { return start_; }

  private:
    int64_t snap(int64_t position, int64_t frames);
    void append(int64_t position, std::span<const float> samples, int64_t frames);

    std::optional<int64_t> expected_;
    std::optional<int64_t> mixed_until_;  // the end of the last mix
    // Stamp less expected position of the snapped packets of the current window, weighted by
    // their frames, and the frames counted.
    __int128 drift_sum_ = 0;
    int64_t drift_frames_ = 0;
    std::vector<float> buffer_;
    int64_t start_ = 0;
};

}  // namespace lumivane
