// A UDP relay between one client and a server, for tests that must cut traffic in one or both
// directions or make a link worse (delay, jitter, loss, reordering). It runs on its own thread;
// the mode and the impairments may change at any time from any thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace lumivane::quic::test_support {

// True when a socket bound to `source`, an IPv4 loopback address, sends from it. Wine 8 sends
// from 127.0.0.1 whatever loopback address the socket is bound to.
bool loopback_source_is_kept(const asio::ip::address& source);

// True when a connected socket goes on receiving after the system reported its peer's port
// unreachable. Under Wine 8 the read that follows such a report never completes.
bool receives_after_port_unreachable();

// What a link does to the packets crossing it in one direction. Delay and jitter keep the
// packets' order, as a queue does; reordering holds single packets back so that later ones
// overtake them.
struct Impairment {
    std::chrono::microseconds delay{0};
    std::chrono::microseconds jitter{0};  // each packet waits delay ± jitter, uniformly
    double loss = 0;                      // chance that a packet starts a loss
    double burst = 0;                     // chance that the packet after a lost one is lost too
    double reorder = 0;                   // chance that a packet is held back by `reorder_by`
    std::chrono::microseconds reorder_by{std::chrono::milliseconds(10)};

    bool operator==(const Impairment&) const = default;
};

class UdpProxy {
  public:
    enum class Direction { ToServer, ToClient };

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
    // Applies from the next packet on; the random choices come from a generator seeded with
    // `seed`, so that a run's pattern of losses can be repeated.
    void impair(Direction direction, const Impairment& impairment, std::uint32_t seed = 1);
    // Packets lost to the mode or to an impairment.
    std::uint64_t dropped() const { return dropped_; }
    // Packets passed on in one direction.
    std::uint64_t passed(Direction direction) const {
        return direction == Direction::ToServer ? passed_to_server_ : passed_to_client_;
    }

  private:
    struct Link {
        explicit Link(asio::io_context& io) : timer(io) {}
        Impairment impairment;
        std::mt19937 random;
        bool losing = false;  // the previous packet was lost
        std::chrono::steady_clock::time_point last_due;
        std::multimap<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>> queue;
        asio::steady_timer timer;
    };

    void receive_from_client();
    void receive_from_server();
    void swap_to_server(std::size_t size);
    // Sends now or later, or loses the packet, as the direction's impairment says.
    void forward(Direction direction, const std::uint8_t* data, std::size_t size);
    void send(Direction direction, const std::uint8_t* data, std::size_t size);
    void wake_at_first(Direction direction);  // at the earliest queued packet's due time
    void release_due(Direction direction);
    Link& link(Direction direction) {
        return direction == Direction::ToServer ? to_server_ : to_client_;
    }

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
    Link to_server_;
    Link to_client_;
    std::atomic<Mode> mode_{Mode::Pass};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> passed_to_server_{0};
    std::atomic<std::uint64_t> passed_to_client_{0};
    std::thread thread_;
};

}  // namespace lumivane::quic::test_support
