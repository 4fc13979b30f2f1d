// The unbounded channel between threads: senders never block, the receiver waits with or without a
// deadline. The channel closes when every Sender is gone (or on close()), and a closed channel still
// hands out what was sent before it closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumivane {

template <class T>
class Channel;

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool closed = false;
};

}  // namespace detail

// The sending half; copyable. Sending after the receiver is gone is allowed and drops the value.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Returns false when the channel was closed by the receiver side.
    bool send(T value) const {
        if (!state_) {
            return false;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) {
                return false;
            }
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Channel<T>;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    void detach() {
        if (!state_) {
            return;
        }
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->ready.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving half; one owner.
template <class T>
class Channel {
public:
    Channel() : state_(std::make_shared<detail::ChannelState<T>>()) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    Channel(Channel&&) noexcept = default;
    // The channel given up is closed, so its senders learn that nobody reads it.
    Channel& operator=(Channel&& other) noexcept {
        if (this != &other) {
            if (state_) {
                close();
            }
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Channel() {
        if (state_) {
            close();
        }
    }

    Sender<T> sender() const { return Sender<T>(state_); }

    // Waits for the next value; none once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || finished(); });
        return pop();
    }

    // Waits until `deadline` at most; none on time-out or when closed and drained (see closed_and_empty).
    template <class Clock, class Duration>
    std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline,
                                 [&] { return !state_->queue.empty() || finished(); });
        return pop();
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return pop();
    }

    bool closed_and_empty() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.empty() && finished();
    }

    // Refuses further values; what was sent stays receivable.
    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->ready.notify_all();
    }

private:
    bool finished() const { return state_->closed || state_->senders == 0; }
    std::optional<T> pop() {
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace lumivane
