// How a coroutine waits for something that happens on a connection's strand: the operation runs
// on the strand with a Completion, which it either completes at once or keeps until the event.
// Completing posts the result to the waiting coroutine's executor, so nothing runs re-entrantly
// inside the transport's callbacks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "connection/quic/error.h"

namespace lumivane::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

Error cancelled_error();

template <class T>
T cancelled_value() {
    if constexpr (std::is_same_v<T, Error>) {
        return cancelled_error();
    } else {
        return T(fail(cancelled_error()));
    }
}

// One waiting operation. Only the connection's strand touches it; completing twice is harmless,
// which lets a cancellation and the event race.
template <class T>
class Completion {
  public:
    virtual ~Completion() = default;
    bool done() const { return done_; }
    void complete(T value) {
        if (done_) {
            return;
        }
        done_ = true;
        deliver(std::move(value));
    }

  protected:
    virtual void deliver(T value) = 0;

  private:
    bool done_ = false;
};

template <class T>
using CompletionPtr = std::shared_ptr<Completion<T>>;

template <class T, class Handler>
class HandlerCompletion final : public Completion<T> {
  public:
    explicit HandlerCompletion(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler_)),
                             asio::execution::outstanding_work.tracked)) {}

  private:
    void deliver(T value) override {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
        });
        work_ = asio::any_io_executor();
    }

    Handler handler_;
    asio::any_io_executor work_;  // keeps the waiting coroutine's context running
};

// Runs `init(CompletionPtr<T>)` on `strand` and resumes the awaiting coroutine with the value the
// completion receives. Cancelling the awaiting operation completes it with `Cancelled`.
//
// g++ 12 destroys a capturing lambda twice when it is a temporary in the same expression as
// co_await, so callers build the operation in a named variable and then await it.
template <class T, class Init>
asio::awaitable<T> async_call(Strand strand, Init init) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [](auto handler, Strand strand, Init init) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto completion =
                std::make_shared<HandlerCompletion<T, decltype(handler)>>(std::move(handler));
            if (slot.is_connected()) {
                std::weak_ptr<Completion<T>> weak = completion;
                slot.assign([strand, weak](asio::cancellation_type) {
                    asio::post(strand, [weak] {
                        if (auto waiting = weak.lock()) {
                            waiting->complete(cancelled_value<T>());
                        }
                    });
                });
            }
            asio::post(strand, [init = std::move(init),
                                completion = CompletionPtr<T>(std::move(completion))]() mutable {
                init(std::move(completion));
            });
        },
        asio::use_awaitable, std::move(strand), std::move(init));
}

// Waiters served first come, first served; cancelled ones are skipped.
template <class T>
class WaiterQueue {
  public:
    void push(CompletionPtr<T> waiter) {
        if (waiters_.size() >= 16) {
            std::erase_if(waiters_, [](const CompletionPtr<T>& w) { return w->done(); });
        }
        waiters_.push_back(std::move(waiter));
    }

    // The oldest waiter still waiting, taken off the queue; null when there is none.
    CompletionPtr<T> pop() {
        while (!waiters_.empty()) {
            CompletionPtr<T> waiter = std::move(waiters_.front());
            waiters_.pop_front();
            if (!waiter->done()) {
                return waiter;
            }
        }
        return nullptr;
    }

    template <class MakeValue>
    void complete_all(MakeValue make_value) {
        std::deque<CompletionPtr<T>> waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& waiter : waiters) {
            waiter->complete(make_value());
        }
    }

  private:
    std::deque<CompletionPtr<T>> waiters_;
};

}  // namespace lumivane::quic::detail
