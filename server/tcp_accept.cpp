/*
 * Accepts connections in a coroutine loop and hands each socket to the callback. It stops once the
 * acceptor is cancelled or closed.
 */
#include "server/tcp_accept.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace lumivane::relay {

asio::awaitable<void> accept_each(asio::ip::tcp::acceptor& acceptor,
                                  std::function<void(asio::ip::tcp::socket)> serve) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Cancelling or closing the acceptor ends the loop instead of retrying.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            // Any other error waits 100 ms. The wait's own error lands in ec and is ignored.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        serve(std::move(socket));
    }
}

}  // namespace lumivane::relay
