// Settings shared by both ends of a connection. The defaults are the app's; tests shorten the
// timeouts.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lumivane::quic {

inline constexpr char DEFAULT_SERVER_NAME[] = "vorirozad";
inline constexpr char DEFAULT_ALPN[] = "vorirozad";

// Counts what the QUIC library holds for the connections that share it: tests and benchmarks use it
// to show that long-lived connections stay flat.
struct MemoryCounter {
    std::atomic<std::int64_t> live_bytes{0};
    std::atomic<std::int64_t> allocations{0};  // ever made
};

struct TransportConfig {
    // TLS server name the client sends; the server ignores it. Never compared with the
    // certificate: the pin is the whole trust decision.
    std::string server_name = DEFAULT_SERVER_NAME;
    // The one application protocol both sides offer and require.
    std::string alpn = DEFAULT_ALPN;

    std::chrono::milliseconds idle_timeout{30'000};
    // A ping after this long without sending; zero sends none.
    std::chrono::milliseconds keep_alive_interval{5'000};
    std::chrono::milliseconds handshake_timeout{10'000};

    // Streams the peer may have open at once; each closed stream (once accepted) lets it open one
    // more.
    std::uint64_t max_streams_bidi = 100;
    std::uint64_t max_streams_uni = 100;

    // Receive windows. Credit returns only as the application reads, so unread data never exceeds
    // the connection window; both windows grow automatically up to their maximum.
    std::uint64_t stream_window_bytes = 1 << 20;
    std::uint64_t max_stream_window_bytes = 8 << 20;
    std::uint64_t connection_window_bytes = 4 << 20;
    std::uint64_t max_connection_window_bytes = 16 << 20;

    // Stream bytes written but not yet acknowledged, over all streams of a connection, beyond which
    // writes wait.
    std::size_t send_buffer_bytes = 16 << 20;
    // Datagrams waiting to be sent, and received but not yet taken; the oldest go first when full.
    std::size_t datagram_send_buffer_bytes = 1 << 20;
    std::size_t datagram_receive_buffer_bytes = 1 << 20;

    // How a sender paces its packets. BBR follows the rate the path delivers and its round trip,
    // and does not halve its rate for one lost packet as CUBIC does: on a link that loses 1 % a
    // Host under CUBIC fell behind its own picture by half a second, under BBR it keeps its
    // bitrate and its delay.
    enum class CongestionControl : std::uint8_t { Cubic, Bbr };
    CongestionControl congestion_control = CongestionControl::Bbr;

    // Server only: connections carried at once (handshaking ones included), and connections that
    // finished their handshake but wait for `accept`.
    std::size_t max_connections = 4096;
    std::size_t accept_backlog = 128;
    // Server only, against handshake floods; all are checked before any TLS work. Once this many
    // handshakes are in progress, a new client must first prove its address with a Retry (one
    // more round trip), so that spoofed packets cost the server a small stateless answer each; 0
    // asks every client.
    std::size_t retry_from_handshakes = 64;
    // Handshakes in progress at once; Initial packets beyond them go unanswered.
    std::size_t max_handshakes = 1024;
    // Connections from one IP address at once, handshaking ones included.
    std::size_t max_connections_per_address = 64;
    // Server only: when set, every connection ID the server issues carries this number, so that
    // servers sharing one front can pass each other the packets of their connections (see
    // Server::forward_foreign_packets).
    std::optional<std::uint32_t> server_id;

    // Client only: the local address its socket binds to (a machine with several addresses);
    // when unset, the unspecified address of the server's family.
    std::optional<asio::ip::address> local_address;

    // When set, the QUIC library's own allocations for these connections are counted here.
    std::shared_ptr<MemoryCounter> memory_counter;
};

}  // namespace lumivane::quic
