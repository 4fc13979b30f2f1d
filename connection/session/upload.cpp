/*
 * Keeps the unacknowledged frames in a mutex-guarded map keyed by sequence number and turns each
 * acknowledgement's delay into a standing-queue estimate. Every insert or remove pokes a one-slot
 * channel that wakes the single congestion monitor. The monitor coroutine loops: it reads the
 * oldest pending instant and the standing queue, lets CongestionMonitor pick a signal, emits it,
 * arms a timer for the next threshold crossing and waits for a change. close ends that wait, and
 * with it the monitor.
 */
#include "connection/session/upload.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lumivane {

PendingFrames::PendingFrames(const asio::any_io_executor& executor) : wake_(executor, 1) {}

std::uint64_t PendingFrames::insert(UploadClock::time_point sent) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        sequence = next_sequence_++;
        frames_.emplace(sequence, sent);
    }
    poke();
    return sequence;
}

void PendingFrames::remove(std::uint64_t sequence) {
    {
        std::lock_guard lock(mutex_);
        const auto frame = frames_.find(sequence);
        // An unknown or already removed sequence changes nothing, yet the waiter is still poked
        // below.
        if (frame != frames_.end()) {
            const UploadClock::time_point now = UploadClock::now();
            // The delay runs from write to acknowledgement: sent at 1000 ms, removed at 1045 ms
            // gives 45 ms.
            standing_.delivered(now - frame->second, now);
            frames_.erase(frame);
        }
    }
    poke();
}

std::optional<UploadClock::duration> PendingFrames::standing_queue() const {
    std::lock_guard lock(mutex_);
    return standing_.length();
}

void PendingFrames::restart_standing_queue() {
    std::lock_guard lock(mutex_);
    standing_.restart();
}

void StandingQueue::delivered(UploadClock::duration took, UploadClock::time_point now) {
    if (!window_start_) {
        window_start_ = now;
    } else if (now - *window_start_ >= WINDOW) {
        quickest_.push_back(window_quickest_);
        // Only the last 30 ended windows are kept, the oldest dropped first.
        if (quickest_.size() > BASE_WINDOWS) {
            quickest_.pop_front();
        }
        fresh_ = true;
        window_start_ = now;
        window_quickest_ = UploadClock::duration::max();
    }
    window_quickest_ = std::min(window_quickest_, took);
}

void StandingQueue::restart() {
    window_start_.reset();
    window_quickest_ = UploadClock::duration::max();
    fresh_ = false;
}

std::optional<UploadClock::duration> StandingQueue::length() const {
    if (quickest_.size() < 2 || !fresh_) {
        return std::nullopt;
    }
    // The newest ended window's quickest against the quickest of all kept, e.g. 41 ms against 40
    // ms gives 1 ms. It is never negative, since the minimum includes the newest.
    return quickest_.back() - *std::min_element(quickest_.begin(), quickest_.end());
}

std::optional<UploadClock::time_point> PendingFrames::oldest() const {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) {
        return std::nullopt;
    }
    // The lowest pending sequence, which is the earliest written as long as inserts come in order
    // of `sent`.
    return frames_.begin()->second;
}

std::size_t PendingFrames::size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

asio::awaitable<bool> PendingFrames::changed() {
    auto [ec, unused] =
        co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    // Closing or cancelling the channel completes the wait with an error, so the result is false.
    co_return !ec;
}

void PendingFrames::poke() {
    // Fails when a wake-up is already buffered, which is as good.
    wake_.try_send(std::error_code(), true);
}

void PendingFrames::close() {
    wake_.close();
    wake_.cancel();
}

CongestionMonitor::Step CongestionMonitor::update(
    std::optional<UploadClock::time_point> oldest, UploadClock::time_point now,
    std::optional<UploadClock::duration> standing_queue) {
    Step step;
    // No estimate yet counts as no queue.
    const UploadClock::duration queue = standing_queue.value_or(UploadClock::duration::zero());
    if (!congested_) {
        if (queue > STANDING_CONGESTED) {
            congested_ = true;
            step.signal = CongestionSignal::Congested;
            return step;
        }
        if (!oldest) {
            return step;
        }
        // Strictly over the limit: a frame written at 0 ms seen at 100 ms asks for a recheck at
        // 500 ms; at 501 ms it is congested.
        if (now - *oldest > CONGESTED_AFTER) {
            congested_ = true;
            step.signal = CongestionSignal::Congested;
        } else {
            step.recheck_at = *oldest + CONGESTED_AFTER;
        }
        return step;
    }
    // Entries only leave the map, so the oldest one can only get younger by a change: no timer.
    if (!oldest || now - *oldest <= CLEAR_AT_MOST) {
        congested_ = false;
        step.signal = CongestionSignal::Clear;
    }
    return step;
}

asio::awaitable<void> monitor_congestion(
    std::shared_ptr<PendingFrames> pending,
    std::function<asio::awaitable<bool>(CongestionSignal)> emit) {
    CongestionMonitor monitor;
    // Only this coroutine touches the timer; its handler merely wakes the wait below.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto step =
            monitor.update(pending->oldest(), UploadClock::now(), pending->standing_queue());
        if (step.signal) {
            if (!co_await emit(*step.signal)) {
                co_return;
            }
            // What the bitrate does about it shows in the windows after it.
            pending->restart_standing_queue();
            // Look again at once: after Clear the oldest frame may need a timer.
            continue;
        }
        if (step.recheck_at) {
            // Re-arming cancels the previous wait; a wake-up it already delivered only costs one
            // more look.
            timer.expires_at(*step.recheck_at);
            // The handler holds `pending` alive; a wait cancelled by re-arming completes with an
            // error and pokes nothing.
            timer.async_wait([pending](std::error_code ec) {
                if (!ec) {
                    pending->poke();
                }
            });
        }
        if (!co_await pending->changed()) {
            co_return;
        }
    }
}

}  // namespace lumivane
