// The Viewer's playback clock: which media time is heard at which local instant. The audio thread
// is the only writer, the video thread the only reader; both hold it through a std::shared_ptr.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace lumivane {

struct ClockAnchor {
    // Position on the Host's media timeline (the timeline of the media items' timestamps).
    std::chrono::nanoseconds media_time{0};
    // The monotonic instant at which the sound at media_time is heard.
    std::chrono::steady_clock::time_point instant{};

    bool operator==(const ClockAnchor&) const = default;
};

// Holds an anchor only while received sound is being played; empty otherwise, and then video
// frames are shown as they arrive. The lock is held only for the copy in each call.
class AudioClock {
  public:
    void publish(const ClockAnchor& anchor);
    void clear();
    std::optional<ClockAnchor> snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::optional<ClockAnchor> anchor_;
};

}  // namespace lumivane
