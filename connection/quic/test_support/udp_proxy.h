// A UDP relay between one client and a server, for tests that must cut traffic in one or both
// directions. It runs on its own thread; the mode may change at any time from any thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace lumivane::quic::test_support {

// True when a socket bound to `source`, an IPv4 loopback address, sends from it. Wine 8 sends
// from 127.0.0.1 whatever loopback address the socket is bound to.
bool loopback_source_is_kept(const asio::ip::address& source);

// True when a connected socket goes on receiving after the system reported its peer's port
// unreachable. Under Wine 8 the read that follows such a report never completes.
bool receives_after_port_unreachable();

class UdpProxy {
  public:
    // SwapToServer passes every packet to the server but swaps each pair, so that a stream's data
    // arrives out of order.
    enum class Mode { Pass, DropAll, DropToClient, DropToServer, SwapToServer };

    // Listens on the loopback address of `server`'s family; sends to the server from `source`
    // when given (another loopback address, say, so that the server sees a second client address).
    explicit UdpProxy(const asio::ip::udp::endpoint& server,
                      const std::optional<asio::ip::address>& source = std::nullopt);
    ~UdpProxy();
    UdpProxy(const UdpProxy&) = delete;
    UdpProxy& operator=(const UdpProxy&) = delete;

    // Where clients send to reach the server through the proxy.
    asio::ip::udp::endpoint endpoint() const { return endpoint_; }

    void set_mode(Mode mode) { mode_ = mode; }
    // Sends the client's packets to `server` from now on, as a load balancer that re-hashes a
    // flow would; answers from any address go back to the client.
    void retarget(const asio::ip::udp::endpoint& server);
    std::uint64_t dropped() const { return dropped_; }

  private:
    void receive_from_client();
    void receive_from_server();
    void swap_to_server(std::size_t size);

    asio::io_context io_;
    asio::ip::udp::socket client_side_;
    asio::ip::udp::socket server_side_;
    asio::ip::udp::endpoint endpoint_;
    asio::ip::udp::endpoint server_;  // the proxy's thread only
    asio::ip::udp::endpoint client_;
    asio::ip::udp::endpoint sender_;
    asio::ip::udp::endpoint server_sender_;
    std::vector<std::uint8_t> from_client_;
    std::vector<std::uint8_t> from_server_;
    std::vector<std::uint8_t> held_;  // SwapToServer: the first of a pair
    asio::steady_timer release_held_;
    std::atomic<Mode> mode_{Mode::Pass};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace lumivane::quic::test_support
