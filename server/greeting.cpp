#include "server/greeting.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>

namespace lumivane::relay {
namespace {

asio::awaitable<void> greet(asio::ip::tcp::socket socket) {
    // Ten bytes always fit a fresh socket's send buffer, so this write never waits on the peer.
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(GREETING.data(), GREETING.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace

asio::awaitable<void> serve_greeting(asio::ip::tcp::acceptor& acceptor) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of descriptors or similar: back off instead of spinning on the failing accept.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), greet(std::move(socket)), asio::detached);
    }
}

}  // namespace lumivane::relay
