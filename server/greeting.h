// The relay's TCP greeting: on the QUIC port, over TCP, every connection gets "vorirozad\n" at once
// and is closed. Clients use it to tell "UDP is blocked" apart from "the server is down".
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string_view>

namespace lumivane::relay {

inline constexpr std::string_view GREETING = "vorirozad\n";

// Accepts connections on `acceptor` until it is closed or the coroutine is cancelled; each
// connection is greeted and closed without reading anything from it.
asio::awaitable<void> serve_greeting(asio::ip::tcp::acceptor& acceptor);

}  // namespace lumivane::relay
