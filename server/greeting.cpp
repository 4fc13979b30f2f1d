#include "server/greeting.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/tcp_accept.h"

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
    // Made before it is awaited: g++ 12 destroys a temporary inside a co_await expression twice.
    auto accepting =
        accept_each(acceptor, [executor = acceptor.get_executor()](asio::ip::tcp::socket socket) {
            asio::co_spawn(executor, greet(std::move(socket)), asio::detached);
        });
    co_await std::move(accepting);
}

}  // namespace lumivane::relay
