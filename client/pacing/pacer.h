// Decides which captured frames the Host encodes and when: thins them to the frame rate, keeps only
// the newest one waiting for the encoder, spaces forced keyframes, re-encodes a still screen when a
// keyframe is wanted, debounces Source resizes and hands out strictly rising sample times.
//
// Used only by the Host video thread. The pacer never reads the clock: every instant is passed in,
// in the 100-ns ticks of now_100ns (capture times use the same time base). Frames are the caller's;
// whatever the pacer hands back (replaced, throttled, dropped frames) the caller must close.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace lumivane {

struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

inline constexpr int64_t TICKS_PER_SECOND = 10'000'000;
inline constexpr int64_t KEYFRAME_SPACING_100NS = TICKS_PER_SECOND;
inline constexpr int64_t RESIZE_SETTLING_100NS = 3'000'000;

// Everything the pacer decides that does not touch a frame.
class PacerCore {
  public:
    // `frame_rate` > 0. `stream_origin` is the media clock at which sample time 0 lies.
    // `content_size` is the size the first encoder was built for.
    PacerCore(uint32_t frame_rate, int64_t stream_origin, PixelSize content_size);

    int64_t frame_interval() const { return frame_interval_; }

    // For an accepted frame: true when its content size differs from the last one, so the caller
    // must resize the capture frame pool to it. The encoder is rebuilt only once the size has
    // settled at one whose encoded size differs from the encoder's.
    bool content_size_changed(PixelSize size, PixelSize encoded_size,
                              PixelSize current_encoded_size, int64_t now);
    // After a Source switch: the new Source's size, which the current encoder fits.
    void set_content_size(PixelSize size) { last_content_size_ = size; }
    PixelSize content_size() const { return last_content_size_; }

    // The encoder asked for one more picture.
    void wants_input() { ++input_credits_; }
    uint32_t input_credits() const { return input_credits_; }
    // A new encoder announces its own wants.
    void encoder_replaced() { input_credits_ = 0; }

    // The server asked for a keyframe.
    void request_keyframe() { keyframe_requested_ = true; }
    bool keyframe_requested() const { return keyframe_requested_; }
    // A keyframe came out of the encoder.
    void keyframe_out(int64_t now) { last_keyframe_ = now; }
    // Asked once the caller holds an encoder surface for the picture it is about to submit: true
    // means force a keyframe on it. Keyframes are forced at most once per second.
    bool keyframe_decision(int64_t now);

    // True once a resize has settled. It consumes the deadline: the caller rebuilds the encoder at
    // the encoded size of content_size() now, and is not asked again for the same resize.
    bool resize_due(int64_t now);

    // The sample time for a picture taken at `picture_time`: time since the stream origin, never
    // below 0 and always at least one tick after the previous submission's.
    int64_t sample_time(int64_t picture_time) const;

    // When the video thread must wake up even if no command arrives; none means wait without limit.
    std::optional<int64_t> next_wake(int64_t now) const;

  protected:
    // Cadence test for a frame captured at `capture_time`; advances the cadence when it passes.
    bool accept(int64_t capture_time);
    bool keyframe_due(int64_t now) const;
    void record_submission(int64_t sample_time);
    void clear_resize() { resize_since_.reset(); }

  private:
    int64_t frame_interval_;
    int64_t tolerance_;
    int64_t stream_origin_;
    std::optional<int64_t> due_;
    uint32_t input_credits_ = 0;
    bool keyframe_requested_ = false;
    std::optional<int64_t> last_keyframe_;
    PixelSize last_content_size_;
    std::optional<int64_t> resize_since_;
    std::optional<int64_t> last_sample_time_;
};

// A frame with what the pacer stores beside it.
template <class Frame>
struct PacedFrame {
    Frame frame;
    int64_t capture_time = 0;
    PixelSize content_size;
    PixelSize texture_size;
};

// A picture to encode. `picture_time` is the capture time, or the clock at the moment of a
// re-encode of the last picture; the frame keeps its own capture time either way.
template <class Frame>
struct Submission {
    PacedFrame<Frame> paced;
    int64_t picture_time = 0;
};

template <class Frame>
struct OfferResult {
    bool accepted = false;
    // The frame to close: the offered one when throttled, the replaced pending one (if there was
    // one) when accepted.
    std::optional<Frame> to_close;
};

// `Frame` is any movable handle; the pacer only moves it around.
template <class Frame>
class Pacer : public PacerCore {
  public:
    using PacerCore::PacerCore;

    // Offers a captured frame (content width and height non-zero).
    [[nodiscard]] OfferResult<Frame> offer_frame(int64_t capture_time, PixelSize content_size,
                                                 PixelSize texture_size, Frame frame) {
        if (!accept(capture_time)) {
            return {false, std::move(frame)};
        }
        OfferResult<Frame> result{true, take_frame(pending_)};
        pending_.emplace(
            PacedFrame<Frame>{std::move(frame), capture_time, content_size, texture_size});
        return result;
    }

    // The picture to encode now, if the encoder wants one: the pending frame, or else the last
    // submitted one again when a keyframe is requested and due (a still screen sends no frames).
    [[nodiscard]] std::optional<Submission<Frame>> next_submission(int64_t now) {
        if (input_credits() == 0) {
            return std::nullopt;
        }
        if (pending_) {
            const int64_t time = pending_->capture_time;
            return take(pending_, time);
        }
        if (keyframe_requested() && last_submitted_ && keyframe_due(now)) {
            return take(last_submitted_, now);
        }
        return std::nullopt;
    }

    // No encoder surface was free: the frame waits again as the pending one, with its stored
    // capture time and no keyframe decision made. Returns the frame to close should a newer one be
    // pending already.
    [[nodiscard]] std::optional<Frame> return_frame(PacedFrame<Frame> paced) {
        if (pending_) {
            return std::move(paced.frame);
        }
        pending_.emplace(std::move(paced));
        return std::nullopt;
    }

    // The picture went to the encoder with `sample_time`. It is kept for re-encoding; the
    // previously kept frame is returned for closing.
    [[nodiscard]] std::optional<Frame> submitted(PacedFrame<Frame> paced, int64_t sample_time) {
        record_submission(sample_time);
        std::optional<Frame> previous = take_frame(last_submitted_);
        last_submitted_.emplace(std::move(paced));
        return previous;
    }

    // The Source closed or was switched: hands back the pending and the last submitted frame for
    // closing and drops any pending resize. Also the way to empty the pacer before dropping it.
    [[nodiscard]] std::vector<Frame> forget_frames() {
        std::vector<Frame> frames;
        for (std::optional<PacedFrame<Frame>>* slot : {&pending_, &last_submitted_}) {
            if (std::optional<Frame> frame = take_frame(*slot)) {
                frames.push_back(std::move(*frame));
            }
        }
        clear_resize();
        return frames;
    }

    bool has_pending() const { return pending_.has_value(); }
    bool has_last_submitted() const { return last_submitted_.has_value(); }

  private:
    static std::optional<Frame> take_frame(std::optional<PacedFrame<Frame>>& slot) {
        if (!slot) {
            return std::nullopt;
        }
        std::optional<Frame> frame(std::move(slot->frame));
        slot.reset();
        return frame;
    }

    static Submission<Frame> take(std::optional<PacedFrame<Frame>>& slot, int64_t picture_time) {
        Submission<Frame> s{std::move(*slot), picture_time};
        slot.reset();
        return s;
    }

    std::optional<PacedFrame<Frame>> pending_;
    std::optional<PacedFrame<Frame>> last_submitted_;
};

}  // namespace lumivane
