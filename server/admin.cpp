#include "server/admin.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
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
#include <deque>
#include <memory>
#include <mutex>

#include "server/tcp_accept.h"

namespace lumivane::relay {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 8192;
// Connections served at once. When all are taken, a new one takes the place of the oldest that
// has still not sent its request: a health probe sends its request as it connects, so idle
// connections can delay it by no more than the time they themselves get, and cannot lock it out.
constexpr std::size_t MAX_CONCURRENT = 32;

// One connection being served: its socket is touched only on its strand.
struct AdminConnection {
    AdminConnection(asio::ip::tcp::socket s, asio::strand<asio::any_io_executor> st)
        : socket(std::move(s)), strand(std::move(st)) {}
    asio::ip::tcp::socket socket;
    asio::strand<asio::any_io_executor> strand;
    std::atomic<bool> reading{true};  // has not sent its whole request yet
};

// The connections being served, oldest first. Thread-safe.
class AdminSlots {
  public:
    // Whether `connection` may be served: yes while there is room, or when an older one that is
    // still reading gives up its place (it is closed).
    bool admit(const std::shared_ptr<AdminConnection>& connection) {
        std::shared_ptr<AdminConnection> evicted;
        {
            std::lock_guard lock(mutex_);
            if (served_.size() >= MAX_CONCURRENT) {
                const auto idle = std::find_if(served_.begin(), served_.end(),
                                               [](const auto& c) { return c->reading.load(); });
                if (idle == served_.end()) {
                    return false;
                }
                evicted = std::move(*idle);
                served_.erase(idle);
            }
            served_.push_back(connection);
        }
        if (evicted) {
            asio::post(evicted->strand, [evicted] {
                std::error_code ignored;
                evicted->socket.close(ignored);
            });
        }
        return true;
    }

    void leave(const std::shared_ptr<AdminConnection>& connection) {
        std::lock_guard lock(mutex_);
        std::erase(served_, connection);
    }

  private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<AdminConnection>> served_;
};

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

asio::awaitable<void> serve_one(std::shared_ptr<AdminConnection> connection,
                                std::shared_ptr<AdminHandler> handler,
                                std::shared_ptr<AdminSlots> slots,
                                std::chrono::milliseconds timeout) {
    struct Leaving {
        AdminSlots& slots;
        const std::shared_ptr<AdminConnection>& connection;
        ~Leaving() { slots.leave(connection); }
    } leaving{*slots, connection};
    asio::ip::tcp::socket& socket = connection->socket;
    // The time limit closes the socket, which ends whatever read or write is waiting. The timer and
    // this coroutine share a strand.
    asio::steady_timer limit(co_await asio::this_coro::executor, timeout);
    limit.async_wait([connection](std::error_code ec) {
        if (!ec) {
            connection->socket.close(ec);
        }
    });
    asio::streambuf buffer(MAX_HEAD_BYTES);
    std::error_code ec;
    const std::size_t head_bytes = co_await asio::async_read_until(
        socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    connection->reading = false;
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
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace

bool private_address(const asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return private_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        }
        const auto bytes = v6.to_bytes();
        const bool unique_local = (bytes[0] & 0xfe) == 0xfc;  // fc00::/7
        return v6.is_loopback() || v6.is_link_local() || unique_local;
    }
    const std::uint32_t v4 = address.to_v4().to_uint();
    const auto in = [v4](std::uint32_t network, int bits) {
        return (v4 >> (32 - bits)) == (network >> (32 - bits));
    };
    return in(0x7f000000, 8) ||   // 127.0.0.0/8
           in(0x0a000000, 8) ||   // 10.0.0.0/8
           in(0xac100000, 12) ||  // 172.16.0.0/12
           in(0xc0a80000, 16) ||  // 192.168.0.0/16
           in(0x64400000, 10) ||  // 100.64.0.0/10
           in(0xa9fe0000, 16);    // 169.254.0.0/16
}

asio::awaitable<void> serve_admin(asio::ip::tcp::acceptor& acceptor, AdminHandler handler,
                                  std::chrono::milliseconds request_timeout) {
    auto shared_handler = std::make_shared<AdminHandler>(std::move(handler));
    auto slots = std::make_shared<AdminSlots>();
    // Made before it is awaited: g++ 12 destroys a temporary inside a co_await expression twice.
    auto accepting =
        accept_each(acceptor, [shared_handler, slots, request_timeout,
                               executor = acceptor.get_executor()](asio::ip::tcp::socket socket) {
            auto connection =
                std::make_shared<AdminConnection>(std::move(socket), asio::make_strand(executor));
            if (!slots->admit(connection)) {
                std::error_code ignored;
                connection->socket.close(ignored);
                return;
            }
            asio::co_spawn(connection->strand,
                           serve_one(connection, shared_handler, slots, request_timeout),
                           asio::detached);
        });
    co_await std::move(accepting);
}

}  // namespace lumivane::relay
