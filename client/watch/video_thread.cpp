/*
 * Runs the Viewer's video thread: it opens the decoder and presenter, then alternates between
 * waiting on the channel and a playout pass. Each wait ends at a message or at the wake-up time
 * the previous pass computed, and all messages already waiting are taken in before the pass. The
 * pass releases due frames from the pending queue, decodes them, keeps the newest picture in
 * current_ and presents it, feeding both the statistics overlay and the per-second counters. Any
 * failure ends the loop and is reported once, prefixed, after the thread object has released its
 * resources.
 */
#include "client/watch/video_thread.h"

#include <chrono>
#include <utility>
#include <variant>

#include "client/stats/counters.h"
#include "client/watch/playout.h"

namespace lumivane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* FAILURE_TEMPLATE = "Cannot show the picture: ";

class VideoThread {
  public:
    // Holds the caller's arguments by reference; run_video_thread keeps them alive past this
    // object.
    explicit VideoThread(VideoThreadArguments& arguments) : arguments_(arguments) {}

    // Either ends quietly or returns the failure's text.
    Status run() {
        auto decoder = arguments_.open_decoder(arguments_.video_width, arguments_.video_height,
                                               arguments_.frame_rate);
        if (!decoder) {
            return fail(std::move(decoder).error());
        }
        decoder_ = std::move(*decoder);
        auto presenter =
            arguments_.open_presenter(arguments_.client_width, arguments_.client_height);
        if (!presenter) {
            return fail(std::move(presenter).error());
        }
        presenter_ = std::move(*presenter);
        statistics_ = start_statistics<ViewerCounters>(arguments_.statistics_folder, Clock::now());
        overlay_.set_stream(arguments_.video_width, arguments_.video_height, arguments_.frame_rate);
        overlay_.set_ways(decoder_->way(), presenter_->way());
        overlay_shown_ = arguments_.statistics_shown;
        // The release lead starts at half a frame interval and later grows by the estimated time
        // to show a frame.
        half_interval_ = half_capture_interval(arguments_.frame_rate);
        queue_.set_release_lead(half_interval_);

        // Empty until the first pass; while empty, the wait has no deadline.
        std::optional<Clock::time_point> wake_up;
        for (;;) {
            auto message = wake_up ? arguments_.receiver.receive_until(*wake_up)
                                   : arguments_.receiver.receive();
            // A missing message while the channel is still open means the wake-up time passed, so
            // the pass still runs.
            if (!message && arguments_.receiver.closed_and_empty()) {
                return {};
            }
            if (message) {
                auto handled = take_in_waiting(std::move(*message));
                if (!handled) {
                    return fail(std::move(handled).error());
                }
                if (!*handled) {
                    return {};  // Stop
                }
            }
            // Runs after every wait, message or not, since frames may have come due meanwhile.
            auto passed = playout_pass(wake_up);
            if (!passed) {
                return passed;
            }
        }
    }

    // The row of the second being counted; pictures, presenter and decoder go in that order.
    ~VideoThread() {
        current_.reset();
        presenter_.reset();
        decoder_.reset();
        close_statistics(statistics_);
    }

  private:
    // Takes in `first` and every message already waiting behind it. False for Stop.
    Result<bool> take_in_waiting(VideoMessage first) {
        // Stops at the first Stop or error, so any later messages stay unread.
        auto handled = take_in(std::move(first));
        while (handled && *handled) {
            std::optional<VideoMessage> next = arguments_.receiver.try_receive();
            if (!next) {
                break;
            }
            handled = take_in(std::move(*next));
        }
        return handled;
    }

    // False for Stop.
    Result<bool> take_in(VideoMessage message) {
        if (auto* frame = std::get_if<VideoMessage::Frame>(&message.body)) {
            // Counts at the arrival instant; the gap needs a previous arrival, so the first frame
            // adds none.
            record_update(statistics_, frame->arrival, [&](ViewerCounters& c) {
                ++c.received;
                c.bytes_in += frame->access_unit.size();
                c.keyframes += frame->keyframe ? 1 : 0;
                if (last_arrival_) {
                    c.gap.add(frame->arrival - *last_arrival_);
                }
            });
            last_arrival_ = frame->arrival;
            overlay_.received(frame->arrival, frame->access_unit.size());
            queue_.take_in(std::move(*frame));
            return true;
        }
        if (auto* show = std::get_if<VideoMessage::ShowStatistics>(&message.body)) {
            // Only a real change reaches the presenter; a repeated switch is ignored.
            if (show->shown != overlay_shown_) {
                overlay_shown_ = show->shown;
                overlay_changed_ = true;
            }
            return true;
        }
        if (auto* resize = std::get_if<VideoMessage::Resize>(&message.body)) {
            // The presenter keeps its size for zeros and an unchanged size; either way the
            // window wants its picture drawn again.
            if (auto resized = presenter_->resize(resize->width, resize->height); !resized) {
                return fail(std::move(resized).error());
            }
            redraw_ = true;
            return true;
        }
        // Only Stop is left among the variant's alternatives.
        return false;
    }

    Status playout_pass(std::optional<Clock::time_point>& wake_up) {
        const std::optional<ClockAnchor> anchor =
            arguments_.clock ? arguments_.clock->snapshot() : std::nullopt;
        const Clock::time_point now = Clock::now();
        uint64_t pictures = 0;
        Clock::duration decoding{0};
        // Each released frame is decoded inside the callback, which also times it; decoding sums
        // the pass's decode time for show_time_.
        auto released = queue_.release_due_frames(
            now, anchor,
            [&](PendingFrame&& frame) -> Result<std::optional<DecodedPicture>> {
                if (anchor) {
                    // The hold is the frame's due time on the sound clock minus its arrival,
                    // recorded only when there is an anchor.
                    overlay_.held_for_sound(now, due_time(frame, anchor) - frame.arrival);
                }
                const Clock::time_point started = Clock::now();
                auto picture = decoder_->decode(frame.access_unit, frame.timestamp, frame.keyframe);
                const auto elapsed = Clock::now() - started;
                decoding += elapsed;
                // A decode that succeeds without a picture counts as a decode but not as a
                // picture.
                const bool decoded = picture && picture->has_value();
                pictures += decoded ? 1 : 0;
                overlay_.decoded(started, elapsed, decoded);
                record_update(statistics_, now, [&](ViewerCounters& c) {
                    c.decode.add(elapsed);
                    c.decoded += decoded ? 1 : 0;
                });
                return picture;
            },
            /*until_a_picture=*/!current_);
        if (!released) {
            return fail(std::move(released).error());
        }
        const bool new_picture = released->has_value();
        if (new_picture) {
            current_ = std::move(**released);
            // Only the last picture of the pass is shown: three decoded pictures mean two dropped.
            if (pictures > 1) {
                overlay_.dropped(now, pictures - 1);
            }
        }
        // Runs before presenting, so new lines appear with this present and a changed overlay sets
        // redraw_.
        if (Status updated = update_overlay(now); !updated) {
            return updated;
        }
        // Redraws repeat the current picture after a resize or an overlay change; nothing is drawn
        // before the first picture.
        if ((new_picture || redraw_) && current_) {
            const Clock::time_point started = Clock::now();
            if (auto presented = presenter_->present(*current_); !presented) {
                return presented;
            }
            // Redraws are not timed as shows, so they leave the estimate and the counters alone.
            if (new_picture) {
                const auto presenting = Clock::now() - started;
                overlay_.presented(started, presenting);
                // The next frames leave the queue early by what this one took to show.
                show_time_.add(decoding + presenting);
                queue_.set_release_lead(show_time_.estimate() + half_interval_);
                record_update(statistics_, now, [](ViewerCounters& c) { ++c.shown; });
            }
        }
        // Cleared even when no picture exists, since there is nothing to redraw then.
        redraw_ = false;
        wake_up = queue_.next_wake_up(anchor);
        if (overlay_shown_) {
            // While the overlay shows, the wait also ends at its next update, so it refreshes on a
            // still stream.
            wake_up = wake_up ? std::min(*wake_up, overlay_.next_update()) : overlay_.next_update();
        }
        return {};
    }

    // Hands the overlay's lines to the presenter when they change, and has the picture drawn
    // again with them.
    Status update_overlay(Clock::time_point now) {
        if (overlay_shown_) {
            const OverlaySound sound =
                arguments_.sound_status ? arguments_.sound_status() : OverlaySound{};
            // A change of the switch forces an update, clearing overlay_changed_ in the same step.
            if (!overlay_.update(now, sound, std::exchange(overlay_changed_, false))) {
                return {};
            }
            redraw_ = true;
            return presenter_->set_overlay(overlay_.lines());
        }
        // Hiding sends empty lines, which hides the panel, and does so only once.
        if (std::exchange(overlay_changed_, false)) {
            redraw_ = true;
            return presenter_->set_overlay({});
        }
        return {};
    }

    VideoThreadArguments& arguments_;
    std::unique_ptr<H264Decoder> decoder_;
    std::unique_ptr<Presenter> presenter_;
    PendingQueue queue_;
    ShowTimeEstimate show_time_;
    std::chrono::nanoseconds half_interval_{0};
    std::optional<DecodedPicture> current_;
    bool redraw_ = false;
    std::optional<Clock::time_point> last_arrival_;
    StatisticsState<ViewerCounters> statistics_;
    StatisticsOverlay overlay_;
    bool overlay_shown_ = false;
    bool overlay_changed_ = false;  // shown or hidden since the presenter last heard of it
};

}  // namespace

// The inner block destroys the thread object, releasing the picture, presenter and decoder and
// closing the statistics, before the failure is reported.
void run_video_thread(VideoThreadArguments arguments) {
    Status outcome;
    {
        VideoThread thread(arguments);
        outcome = thread.run();
    }
    if (!outcome && arguments.report_failure) {
        arguments.report_failure(FAILURE_TEMPLATE + std::move(outcome).error());
    }
}

// The jthread joins on destruction, so dropping the handle waits for the thread to end.
std::jthread start_video_thread(VideoThreadArguments arguments) {
    return std::jthread(
        [arguments = std::move(arguments)]() mutable { run_video_thread(std::move(arguments)); });
}

}  // namespace lumivane
