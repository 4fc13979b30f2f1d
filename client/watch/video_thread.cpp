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

        std::optional<Clock::time_point> wake_up;
        for (;;) {
            auto message = wake_up ? arguments_.receiver.receive_until(*wake_up)
                                   : arguments_.receiver.receive();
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
            record_update(statistics_, frame->arrival, [&](ViewerCounters& c) {
                ++c.received;
                c.bytes_in += frame->access_unit.size();
                c.keyframes += frame->keyframe ? 1 : 0;
                if (last_arrival_) {
                    c.gap.add(frame->arrival - *last_arrival_);
                }
            });
            last_arrival_ = frame->arrival;
            queue_.take_in(std::move(*frame));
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
        return false;
    }

    Status playout_pass(std::optional<Clock::time_point>& wake_up) {
        const std::optional<ClockAnchor> anchor =
            arguments_.clock ? arguments_.clock->snapshot() : std::nullopt;
        const Clock::time_point now = Clock::now();
        auto released = queue_.release_due_frames(
            now, anchor, [&](PendingFrame&& frame) -> Result<std::optional<DecodedPicture>> {
                const Clock::time_point started = Clock::now();
                auto picture = decoder_->decode(frame.access_unit, frame.timestamp, frame.keyframe);
                const auto elapsed = Clock::now() - started;
                record_update(statistics_, now, [&](ViewerCounters& c) {
                    c.decode.add(elapsed);
                    c.decoded += picture && picture->has_value() ? 1 : 0;
                });
                return picture;
            });
        if (!released) {
            return fail(std::move(released).error());
        }
        const bool new_picture = released->has_value();
        if (new_picture) {
            current_ = std::move(**released);
        }
        if ((new_picture || redraw_) && current_) {
            if (auto presented = presenter_->present(*current_); !presented) {
                return presented;
            }
            if (new_picture) {
                record_update(statistics_, now, [](ViewerCounters& c) { ++c.shown; });
            }
        }
        redraw_ = false;
        wake_up = queue_.next_wake_up(anchor);
        return {};
    }

    VideoThreadArguments& arguments_;
    std::unique_ptr<H264Decoder> decoder_;
    std::unique_ptr<Presenter> presenter_;
    PendingQueue queue_;
    std::optional<DecodedPicture> current_;
    bool redraw_ = false;
    std::optional<Clock::time_point> last_arrival_;
    StatisticsState<ViewerCounters> statistics_;
};

}  // namespace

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

std::jthread start_video_thread(VideoThreadArguments arguments) {
    return std::jthread(
        [arguments = std::move(arguments)]() mutable { run_video_thread(std::move(arguments)); });
}

}  // namespace lumivane
