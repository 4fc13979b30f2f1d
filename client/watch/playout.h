// When the Viewer decodes and shows each video frame: a frame is due when its timestamp comes up on
// the sound's clock, at the latest 250 ms after it arrived, and on arrival when there is no clock.
// It is released for decoding that much earlier than due which decoding and presenting take, so
// that its picture is on screen when its sound is heard, and half a capture interval earlier
// still (below). Used only by the Viewer video thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "client/watch/audio_clock.h"

namespace lumivane {

// The longest a frame waits for the sound after it arrived.
inline constexpr std::chrono::milliseconds MAX_FRAME_WAIT{250};
// The most a frame is released before it is due: a stalled present must not pull pictures far
// ahead of their sound.
inline constexpr std::chrono::milliseconds MAX_RELEASE_LEAD{50};

// A running estimate of the time from releasing a frame to its picture being shown (decode plus
// present): each new sample counts for an eighth, so one slow present moves it only a little.
class ShowTimeEstimate {
  public:
    void add(std::chrono::nanoseconds decode_and_present);
    // Zero until the first sample; never above MAX_RELEASE_LEAD.
    std::chrono::nanoseconds estimate() const;

  private:
    std::optional<std::chrono::nanoseconds> mean_;
};

// A captured picture shows what changed on the Host's screen at some moment since the capture
// before it, on average half a capture interval before its own stamp. Shown when the sound of its
// stamp is heard, it would always come late against that sound, by half an interval on average
// and by up to a whole one (33 ms at 30 frames a second); shown half an interval earlier, it is
// off by at most half an interval either way. Zero for a frame rate of 0.
std::chrono::nanoseconds half_capture_interval(uint16_t frame_rate);

// A received frame that has not been decoded yet.
struct PendingFrame {
    std::vector<std::uint8_t> access_unit;
    std::chrono::nanoseconds timestamp{0};
    bool keyframe = false;
    // When the session task read the media item from the network.
    std::chrono::steady_clock::time_point arrival{};
};

// The instant at which `frame` is to be decoded, given a snapshot of the AudioClock.
std::chrono::steady_clock::time_point due_time(const PendingFrame& frame,
                                               const std::optional<ClockAnchor>& anchor);

// Frames in arrival order; they leave only from the front, so a due frame waits behind an earlier
// one that is not due yet.
class PendingQueue {
  public:
    void take_in(PendingFrame frame) { frames_.push_back(std::move(frame)); }
    // Frames are released this long before they are due (the ShowTimeEstimate).
    void set_release_lead(std::chrono::nanoseconds lead) { lead_ = lead; }
    bool empty() const { return frames_.empty(); }
    std::size_t size() const { return frames_.size(); }

    // One playout pass: pops and decodes every front frame whose due time less the release lead
    // is not after `now`.
    // `decode(PendingFrame&&)` returns Result<std::optional<Picture>, E>: a picture, none (the
    // decoder needs more input), or an error, which ends the pass and is returned. The result is
    // the newest picture of the pass, or none when no picture came out; older pictures of the
    // same pass are released as soon as a newer one arrives. With `until_a_picture`, the pass
    // ends at its first picture: a Viewer who joins is given a keyframe with the frames after it
    // all due at once, and sees that keyframe before they are decoded.
    template <class Decode>
    auto release_due_frames(std::chrono::steady_clock::time_point now,
                            const std::optional<ClockAnchor>& anchor, Decode&& decode,
                            bool until_a_picture = false)
        -> Result<typename std::invoke_result_t<Decode&, PendingFrame&&>::value_type,
                  typename std::invoke_result_t<Decode&, PendingFrame&&>::error_type>;

    // The release time (due time less the lead) of the front frame, or none when the queue is
    // empty (wait without limit).
    std::optional<std::chrono::steady_clock::time_point> next_wake_up(
        const std::optional<ClockAnchor>& anchor) const;

  private:
    std::deque<PendingFrame> frames_;
    std::chrono::nanoseconds lead_{0};
};

template <class Decode>
auto PendingQueue::release_due_frames(std::chrono::steady_clock::time_point now,
                                      const std::optional<ClockAnchor>& anchor, Decode&& decode,
                                      bool until_a_picture)
    -> Result<typename std::invoke_result_t<Decode&, PendingFrame&&>::value_type,
              typename std::invoke_result_t<Decode&, PendingFrame&&>::error_type> {
    using Outcome = std::invoke_result_t<Decode&, PendingFrame&&>;
    using Picture = typename Outcome::value_type;  // std::optional<...>
    Picture newest;
    while (!frames_.empty() && due_time(frames_.front(), anchor) - lead_ <= now) {
        PendingFrame frame = std::move(frames_.front());
        frames_.pop_front();
        Outcome outcome = decode(std::move(frame));
        if (!outcome) {
            return fail(std::move(outcome).error());
        }
        if (outcome->has_value()) {
            // The older picture goes out with `outcome` at the end of this round.
            std::swap(newest, *outcome);
            if (until_a_picture) {
                break;
            }
        }
    }
    return newest;
}

}  // namespace lumivane
