// A Link is one live connection to the relay, greeted and ready for control messages: QUIC with the
// pinned certificate, one bidirectional control stream, and the bytes of that stream not yet
// consumed. The media code shares its connection.
//
// One task uses a Link at a time: send, receive and request one after the other.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connection/link/link_error.h"
#include "connection/pinning/server_setting.h"
#include "connection/quic/connection.h"
#include "connection/quic/transport_config.h"
#include "protocol/wire.h"

namespace lumivane {

struct Link {
    quic::Connection connection;
    quic::SendStream control_send;
    quic::RecvStream control_recv;
    FrameReader reader;
};

struct LinkOptions {
    // The application version sent in Hello.
    std::string app_version;
    quic::TransportConfig transport;
};

// Resolves the setting's address, connects with its pin while probing TCP, and greets the server.
// Unreachable, UdpBlocked and Untrusted come from here; Welcome gives the Link, PleaseUpdate the
// update error. The setting is taken by value: a coroutine must not keep a reference to what its
// caller may pass as a temporary.
asio::awaitable<Result<Link, LinkError>> connect(ServerSetting setting, LinkOptions options);

// Writes one encoded message completely to the control stream.
asio::awaitable<Result<void, LinkError>> send(Link& link, const ClientMessage& message);
// The next complete message on the control stream.
asio::awaitable<Result<ServerMessage, LinkError>> receive(Link& link);
// send, then receive.
asio::awaitable<Result<ServerMessage, LinkError>> request(Link& link, const ClientMessage& message);

// Whether the server answers the TCP greeting at `address` (an IP address and port) within
// `timeout`: "vorirozad" and a line feed, nothing else decides.
asio::awaitable<bool> tcp_probe(const asio::ip::tcp::endpoint& address,
                                std::chrono::milliseconds timeout);

// Where the update message sends the user: http://IP/ for a server named by address, https://HOST/
// for one named by domain.
std::string download_address(std::string_view address);

// "unexpected answer from the server: {}" with the message's description.
LinkError unexpected_answer(const ServerMessage& message);

}  // namespace lumivane
