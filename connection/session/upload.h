// The upload's bookkeeping: the frames the relay has not yet acknowledged, the congestion signals
// drawn from their age and from how long they took, and the age limit of sound.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace lumivane {

using UploadClock = std::chrono::steady_clock;

// The oldest unacknowledged frame older than this means the upload does not keep up.
inline constexpr std::chrono::milliseconds CONGESTED_AFTER{500};
// Once congested, the oldest unacknowledged frame at most this old (or none) means it keeps up
// again.
inline constexpr std::chrono::milliseconds CLEAR_AT_MOST{250};
// A standing queue this long means the upload does not keep up, though no frame gets old: the
// sound beside the pictures, or an encoder a little over the link, can fill the link without ever
// holding one frame for CONGESTED_AFTER.
inline constexpr std::chrono::milliseconds STANDING_CONGESTED{150};
// Sound that waited this long is dropped rather than sent late.
inline constexpr std::chrono::milliseconds SOUND_STALE_AFTER{50};

inline bool sound_is_stale(UploadClock::time_point made, UploadClock::time_point now) {
    return now - made >= SOUND_STALE_AFTER;
}

// The standing queue of the upload, from how long frames took to be acknowledged: the quickest
// frame of the last second against the quickest of the last half minute. A keyframe's or a lost
// packet's delay holds some frames, never all of a second's; a queue that does not drain holds
// every one. Not thread-safe.
class StandingQueue {
  public:
    static constexpr UploadClock::duration WINDOW = std::chrono::seconds(1);
    static constexpr std::size_t BASE_WINDOWS = 30;

    void delivered(UploadClock::duration took, UploadClock::time_point now);
    // None until two windows have ended, and after `restart` until a whole window has.
    std::optional<UploadClock::duration> length() const;
    // Forgets the window under way: what a signal changed shows only in windows after it.
    void restart();

  private:
    std::optional<UploadClock::time_point> window_start_;
    UploadClock::duration window_quickest_ = UploadClock::duration::max();
    std::deque<UploadClock::duration> quickest_;  // of the ended windows, the newest last
    bool fresh_ = false;                          // a window has ended since the restart
};

// The pending-frame map in a watch cell: a sequence number per sent frame with the instant its
// stream was written. The session task inserts, per-frame watcher tasks remove, the congestion
// monitor reads and waits for changes. Every method may be called from any thread.
class PendingFrames {
  public:
    explicit PendingFrames(const asio::any_io_executor& executor);

    // Enters a frame written at `sent`; returns its sequence number (one more than the last).
    std::uint64_t insert(UploadClock::time_point sent);
    void remove(std::uint64_t sequence);

    // When the oldest pending frame was written; none when no frame is pending.
    std::optional<UploadClock::time_point> oldest() const;
    // The standing queue the acknowledged frames show.
    std::optional<UploadClock::duration> standing_queue() const;
    void restart_standing_queue();
    std::size_t size() const;

    // Completes once the map changed or `poke` was called since the last wait returned (at once
    // if that happened meanwhile; several changes wake the waiter once). False once closed. One
    // waiter at a time.
    asio::awaitable<bool> changed();
    // Wakes the waiter without a change.
    void poke();
    // Ends the waits for good.
    void close();

  private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, UploadClock::time_point> frames_;
    std::uint64_t next_sequence_ = 0;
    StandingQueue standing_;
    // Holds at most one wake-up: a full channel means the waiter already has one coming. (The
    // bool carries nothing; a signature of the error code alone does not compile with asio 1.22.)
    asio::experimental::concurrent_channel<void(std::error_code, bool)> wake_;
};

enum class CongestionSignal { Congested, Clear };

// The congestion rules as plain state: fed the oldest pending instant, the standing queue and the
// time, it says what to report and when to look again. Each signal is reported once until the
// other one came.
class CongestionMonitor {
  public:
    struct Step {
        std::optional<CongestionSignal> signal;
        // When the oldest frame will cross the threshold, if nothing changes before; none when
        // only a change of the map can bring news.
        std::optional<UploadClock::time_point> recheck_at;
    };

    Step update(std::optional<UploadClock::time_point> oldest, UploadClock::time_point now,
                std::optional<UploadClock::duration> standing_queue = std::nullopt);
    bool congested() const { return congested_; }

  private:
    bool congested_ = false;
};

// Watches `pending` until it is closed and hands each signal to `emit`, which may wait while its
// consumer is busy; `emit` returning false stops the monitor.
asio::awaitable<void> monitor_congestion(
    std::shared_ptr<PendingFrames> pending,
    std::function<asio::awaitable<bool>(CongestionSignal)> emit);

}  // namespace lumivane
