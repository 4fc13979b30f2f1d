// A one-shot stop signal from a user-interface thread to a session task. The owner of the sending
// end stops the task by calling send() or by dropping the sender; the task cannot tell the two
// apart and does not need to. The receiving end can be polled from anywhere and awaited by a
// coroutine. Once stopped, it stays stopped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>
#include <utility>

namespace lumivane {

namespace detail {
// Closing the channel is the signal: a closed channel completes every pending and later receive,
// from any thread, and stays closed. Nothing is ever sent on it (the value type is a placeholder:
// Asio 1.22 cannot build a channel of a lone error code).
using StopChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
}  // namespace detail

class StopReceiver;

// The sending end; move-only. Any thread.
class StopSender {
  public:
    StopSender() = default;
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept {
        if (this != &other) {
            send();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~StopSender() { send(); }

    // Stops the receiver; does nothing the second time.
    void send() {
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }

  private:
    friend std::pair<StopSender, StopReceiver> make_stop_signal(
        const asio::any_io_executor& executor);
    explicit StopSender(std::shared_ptr<detail::StopChannel> channel)
        : channel_(std::move(channel)) {}

    std::shared_ptr<detail::StopChannel> channel_;
};

// The receiving end; copies observe the same signal. Any thread.
class StopReceiver {
  public:
    StopReceiver() = default;

    // True once the sender fired or was dropped. A default-constructed receiver has no sender and
    // counts as stopped.
    bool stopped() const { return !channel_ || !channel_->is_open(); }

    // Completes once stopped (at once if already stopped). Cancellable through asio's
    // per-operation cancellation, for example by cancelling the coroutine that awaits it; it then
    // completes early and `stopped()` tells the two outcomes apart.
    asio::awaitable<void> wait() const {
        if (!channel_) {
            co_return;
        }
        auto channel = channel_;
        std::error_code ignored;
        co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }

  private:
    friend std::pair<StopSender, StopReceiver> make_stop_signal(
        const asio::any_io_executor& executor);
    explicit StopReceiver(std::shared_ptr<detail::StopChannel> channel)
        : channel_(std::move(channel)) {}

    std::shared_ptr<detail::StopChannel> channel_;
};

// A new signal. The executor is only where the signal's bookkeeping lives; waiters complete on
// their own executors.
inline std::pair<StopSender, StopReceiver> make_stop_signal(const asio::any_io_executor& executor) {
    auto channel = std::make_shared<detail::StopChannel>(executor);
    return {StopSender(channel), StopReceiver(channel)};
}

}  // namespace lumivane
