#include "connection/quic/test_support/udp_proxy.h"

namespace lumivane::quic::test_support {

UdpProxy::UdpProxy(const asio::ip::udp::endpoint& server,
                   const std::optional<asio::ip::address>& source)
    : client_side_(
          io_, asio::ip::udp::endpoint(server.address().is_v4()
                                           ? asio::ip::address(asio::ip::address_v4::loopback())
                                           : asio::ip::address(asio::ip::address_v6::loopback()),
                                       0)),
      server_side_(io_, source ? asio::ip::udp::endpoint(*source, 0)
                               : asio::ip::udp::endpoint(server.protocol(), 0)),
      endpoint_(client_side_.local_endpoint()),
      from_client_(65536),
      from_server_(65536),
      release_held_(io_) {
    server_side_.connect(server);
    receive_from_client();
    receive_from_server();
    thread_ = std::thread([this] { io_.run(); });
}

UdpProxy::~UdpProxy() {
    io_.stop();
    thread_.join();
}

void UdpProxy::receive_from_client() {
    client_side_.async_receive_from(
        asio::buffer(from_client_), sender_, [this](const asio::error_code& ec, std::size_t size) {
            if (ec == asio::error::operation_aborted) {
                return;
            }
            if (!ec) {
                client_ = sender_;
                const Mode mode = mode_;
                if (mode == Mode::DropAll || mode == Mode::DropToServer) {
                    ++dropped_;
                } else if (mode == Mode::SwapToServer) {
                    swap_to_server(size);
                } else {
                    asio::error_code ignored;
                    server_side_.send(asio::buffer(from_client_.data(), size), 0, ignored);
                }
            }
            receive_from_client();
        });
}

void UdpProxy::swap_to_server(std::size_t size) {
    asio::error_code ignored;
    if (held_.empty()) {
        held_.assign(from_client_.begin(), from_client_.begin() + static_cast<std::ptrdiff_t>(size));
        // A packet without a successor still goes out, a little late.
        release_held_.expires_after(std::chrono::milliseconds(2));
        release_held_.async_wait([this](const asio::error_code& ec) {
            if (!ec && !held_.empty()) {
                asio::error_code ignored;
                server_side_.send(asio::buffer(held_), 0, ignored);
                held_.clear();
            }
        });
        return;
    }
    release_held_.cancel();
    server_side_.send(asio::buffer(from_client_.data(), size), 0, ignored);
    server_side_.send(asio::buffer(held_), 0, ignored);
    held_.clear();
}

void UdpProxy::receive_from_server() {
    server_side_.async_receive(asio::buffer(from_server_), [this](const asio::error_code& ec,
                                                                  std::size_t size) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (!ec && client_.port() != 0) {
            const Mode mode = mode_;
            if (mode == Mode::DropAll || mode == Mode::DropToClient) {
                ++dropped_;
            } else {
                asio::error_code ignored;
                client_side_.send_to(asio::buffer(from_server_.data(), size), client_, 0, ignored);
            }
        }
        receive_from_server();
    });
}

}  // namespace lumivane::quic::test_support
