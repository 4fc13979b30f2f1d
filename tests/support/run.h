// Running coroutines from a test's thread: the test blocks until the coroutine is done, bounded by
// a deadline so that a hang fails the test instead of stalling the suite.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

namespace lumivane::test {

// Runs `work` on `io` (which other threads run) and waits for its result.
template <class T>
T run_blocking(asio::io_context& io, asio::awaitable<T> work,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto wrapped = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(work);
    };
    asio::co_spawn(io, wrapped(std::move(work)),
                   [promise](std::exception_ptr error, std::optional<T> value) {
                       if (error) {
                           promise->set_exception(error);
                       } else {
                           promise->set_value(std::move(*value));
                       }
                   });
    if (future.wait_for(timeout) != std::future_status::ready) {
        throw std::runtime_error("coroutine did not finish in time");
    }
    return future.get();
}

}  // namespace lumivane::test
