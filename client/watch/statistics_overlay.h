// What the Viewer's statistics overlay says: the video thread reports each frame's way through
// receive, decode and present, and twice a second the model turns the last second of it into a few
// lines of text for the presenter's panel. Used only by the Viewer video thread; every instant is
// passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace lumivane {

inline constexpr std::chrono::milliseconds OVERLAY_UPDATE_INTERVAL{500};

// What the sound side says at an update; none of it while no sound plays.
struct OverlaySound {
    std::optional<int32_t> buffer_level_ms;
};

class StatisticsOverlay {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    void set_stream(uint32_t width, uint32_t height, uint32_t frame_rate);
    // How pictures are decoded and drawn (the decoder's and the presenter's own words); a part
    // left empty is not mentioned.
    void set_ways(std::string decoding, std::string drawing);

    void received(TimePoint at, std::size_t bytes);
    // One decode call; `picture` when a picture came out.
    void decoded(TimePoint at, Duration took, bool picture);
    // A new picture was shown; `took` is the presenter's time for it.
    void presented(TimePoint at, Duration took);
    // A decoded picture that a newer one replaced before it was shown.
    void dropped(TimePoint at, uint64_t count = 1);
    // A released frame's due time minus its arrival: how long playout held it for the sound.
    void held_for_sound(TimePoint at, Duration held);

    // True when an update is due at `now` (or `force`d); it then recomputes the lines. The first
    // call updates.
    bool update(TimePoint now, const OverlaySound& sound, bool force = false);
    const std::vector<std::string>& lines() const { return lines_; }
    // When the next update is due.
    TimePoint next_update() const { return next_update_; }

  private:
    struct Event {
        TimePoint at;
        Duration value{};
        uint64_t amount = 0;
    };
    // Events of the last second: the queue never holds more than this many, so a flood of
    // frames cannot grow it without bound.
    static constexpr std::size_t MAX_EVENTS = 2000;
    static void add(std::deque<Event>& events, Event event);
    static void forget_before(std::deque<Event>& events, TimePoint since);

    uint32_t width_ = 0, height_ = 0, frame_rate_ = 0;
    std::string ways_;
    std::deque<Event> received_, decodes_, pictures_, presents_, drops_, holds_;
    uint64_t dropped_total_ = 0;
    std::optional<TimePoint> last_frame_;
    TimePoint next_update_{};
    bool updated_ = false;
    std::vector<std::string> lines_;
};

}  // namespace lumivane
