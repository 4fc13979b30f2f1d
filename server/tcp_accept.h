// The accept loop the relay's TCP ports share (the greeting and the admin port).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>

namespace lumivane::relay {

// Accepts connections on `acceptor` until it is closed, handing each to `serve`, which must not
// block. A failing accept (out of descriptors) backs off briefly instead of spinning.
asio::awaitable<void> accept_each(asio::ip::tcp::acceptor& acceptor,
                                  std::function<void(asio::ip::tcp::socket)> serve);

}  // namespace lumivane::relay
