// The relay's admin port: plain HTTP/1.1 for operators' tools (Prometheus, a load balancer's
// health checks). Each connection carries one GET request, answered and closed. The port is meant
// for a private address; even so a request is bounded in size and time, and bad ones get 400.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/admin_request.h"

namespace lumivane::relay {

struct AdminResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

// Called for each GET or HEAD request, on any thread of the acceptor's executor.
using AdminHandler = std::function<AdminResponse(const AdminRequest&)>;

// Whether an admin port bound to `address` is out of the internet's reach: loopback, the private
// and shared ranges (RFC 1918, RFC 6598), link-local, and IPv6 unique local addresses. The
// unspecified address listens on every interface, so it is not.
bool private_address(const asio::ip::address& address);

// Serves requests on `acceptor` until it is closed. A connection that has not sent its request
// within `request_timeout` is closed.
asio::awaitable<void> serve_admin(
    asio::ip::tcp::acceptor& acceptor, AdminHandler handler,
    std::chrono::milliseconds request_timeout = std::chrono::seconds(5));

}  // namespace lumivane::relay
