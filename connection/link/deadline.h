// Bounding a coroutine by a deadline without relying on it being cancellable: the work runs as its
// own task, and the caller stops waiting when the time is up. Abandoned work finishes on its own
// and its result is dropped.
//
// With g++ 12, a temporary with a destructor must not stand inside a co_await expression (as an
// argument of the awaited call, or converted to one): it is destroyed twice. Name it first, or make
// the awaitable first and then await it: `auto op = with_deadline(...); co_await std::move(op);`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace lumivane {

namespace detail {
// co_spawn hands a default-constructed value to its handler on failure; wrapping in an optional
// lets any T through.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
    co_return co_await std::move(work);
}
}  // namespace detail

// Runs `work` on `executor` (for example a strand of its own) and waits for its result.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor executor, asio::awaitable<T> work) {
    auto result = co_await asio::co_spawn(executor, detail::as_optional(std::move(work)),
                                          asio::use_awaitable);
    co_return std::move(*result);
}

// The result of `work`, or none when `timeout` passed first. `executor` must be the strand the
// caller runs on, so that the completion and the wait never race.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::any_io_executor executor,
                                                asio::awaitable<T> work,
                                                std::chrono::steady_clock::duration timeout) {
    struct State {
        explicit State(const asio::any_io_executor& ex) : timer(ex) {}
        std::optional<T> value;
        std::exception_ptr error;
        asio::steady_timer timer;
    };
    auto state = std::make_shared<State>(executor);
    state->timer.expires_after(timeout);
    asio::co_spawn(executor, detail::as_optional(std::move(work)),
                   [state](std::exception_ptr error, std::optional<T> value) {
                       state->error = error;
                       state->value = std::move(value);
                       state->timer.cancel();
                   });
    std::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    co_return std::move(state->value);
}

}  // namespace lumivane
