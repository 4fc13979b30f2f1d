#include "server/admin.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>

#include "server/tcp_accept.h"

namespace lumivane::relay {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 8192;
// Connections served at once; more are closed at once so that a stuck client cannot pile them up.
constexpr int MAX_CONCURRENT = 32;

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 503:
            return "Service Unavailable";
    }
    return "Error";
}

std::string encode_response(const AdminResponse& response, bool with_body) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) +
                      "\r\nContent-Type: " + response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (with_body) {
        out += response.body;
    }
    return out;
}

AdminResponse plain(int status, std::string body) {
    return AdminResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

asio::awaitable<void> serve_one(std::shared_ptr<asio::ip::tcp::socket> socket,
                                std::shared_ptr<AdminHandler> handler,
                                std::shared_ptr<std::atomic<int>> active,
                                std::chrono::milliseconds timeout) {
    struct Leaving {
        std::atomic<int>& active;
        ~Leaving() { --active; }
    } leaving{*active};
    // The time limit closes the socket, which ends whatever read or write is waiting. The timer and
    // this coroutine share a strand.
    asio::steady_timer limit(co_await asio::this_coro::executor, timeout);
    limit.async_wait([socket](std::error_code ec) {
        if (!ec) {
            socket->close(ec);
        }
    });
    asio::streambuf buffer(MAX_HEAD_BYTES);
    std::error_code ec;
    const std::size_t head_bytes = co_await asio::async_read_until(
        *socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    AdminResponse response;
    bool with_body = true;
    if (ec == asio::error::not_found) {
        response = plain(400, "request head too large\n");
    } else if (ec) {
        limit.cancel();
        co_return;
    } else {
        const std::string_view head(static_cast<const char*>(buffer.data().data()), head_bytes);
        auto request = parse_admin_request(head);
        if (!request) {
            response = plain(400, request.error() + "\n");
        } else if (request->method != "GET" && request->method != "HEAD") {
            response = plain(405, "only GET and HEAD\n");
        } else {
            with_body = request->method == "GET";
            response = (*handler)(*request);
        }
    }
    const std::string bytes = encode_response(response, with_body);
    co_await asio::async_write(*socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket->close(ec);
}

}  // namespace

asio::awaitable<void> serve_admin(asio::ip::tcp::acceptor& acceptor, AdminHandler handler,
                                  std::chrono::milliseconds request_timeout) {
    auto shared_handler = std::make_shared<AdminHandler>(std::move(handler));
    auto active = std::make_shared<std::atomic<int>>(0);
    // Made before it is awaited: g++ 12 destroys a temporary inside a co_await expression twice.
    auto accepting =
        accept_each(acceptor, [shared_handler, active, request_timeout,
                               executor = acceptor.get_executor()](asio::ip::tcp::socket socket) {
            if (*active >= MAX_CONCURRENT) {
                std::error_code ignored;
                socket.close(ignored);
                return;
            }
            ++*active;
            asio::co_spawn(asio::make_strand(executor),
                           serve_one(std::make_shared<asio::ip::tcp::socket>(std::move(socket)),
                                     shared_handler, active, request_timeout),
                           asio::detached);
        });
    co_await std::move(accepting);
}

}  // namespace lumivane::relay
