// One UDP socket and its receive loop. Receiving runs on the socket's strand; sending is a plain
// non-blocking system call that any connection's strand may make at any time. The system calls
// themselves (batched on Linux, one per datagram elsewhere) sit in the platform's
// udp_socket_io.cpp.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "connection/quic/detail/async.h"
#include "connection/quic/error.h"

namespace lumivane::quic::detail {

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
  public:
    using PacketHandler =
        std::function<void(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t>)>;
    using BatchEndHandler = std::function<void()>;
    using TroubleHandler = std::function<void(const SocketTrouble&)>;

    // Binds `local`; with `peer`, connects to it as well, so that only the peer's packets arrive.
    static Result<std::shared_ptr<UdpSocket>, Error> open(
        Strand strand, const asio::ip::udp::endpoint& local,
        const std::optional<asio::ip::udp::endpoint>& peer);

    UdpSocket(Strand strand, asio::ip::udp::socket socket, bool connected);

    // Starts the receive loop: `on_packet` for each datagram, then `on_batch_end` once no more are
    // waiting. Both run on the socket's strand until `stop`, as does `on_trouble` (see
    // SocketTrouble): after a fatal error the loop has ended.
    void start(PacketHandler on_packet, BatchEndHandler on_batch_end,
               TroubleHandler on_trouble = nullptr);
    // Ends the receive loop; the socket itself closes when the last user lets go of it. Any thread.
    void stop();

    enum class SendResult { Sent, WouldBlock, Dropped };
    // Any thread. `Dropped` covers errors the peer or the path caused; QUIC recovers from them as
    // from a lost packet.
    SendResult send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packet);
    // Any thread. Sends the packets laid end to end in `packets`, each `segment` bytes but the last
    // (which may be shorter), in as few system calls as the system allows (on Linux one with UDP
    // generic segmentation offload, else one sendmmsg). `sent` is the bytes of the packets that
    // went out (or were dropped); with WouldBlock the rest waits for the caller to try again. At
    // most MAX_SEGMENTS packets go in one call.
    static constexpr std::size_t MAX_SEGMENTS = 32;
    SendResult send_segments(const asio::ip::udp::endpoint& to,
                             std::span<const std::uint8_t> packets, std::size_t segment,
                             std::size_t& sent);
    // Runs `then` on the socket's strand once the socket can take packets again (or is stopped).
    void wait_writable(std::function<void()> then);

    const asio::ip::udp::endpoint& local_endpoint() const { return local_; }
    const Strand& strand() const { return strand_; }

  private:
    // Datagrams per batch read, and the room for each: QUIC packets of ours and of any peer on
    // ordinary paths are far smaller; a larger one is dropped as if lost.
    static constexpr std::size_t BATCH_SLOTS = 16;
    static constexpr std::size_t SLOT_BYTES = 2048;

    // How the receive loop goes on after a system error.
    enum class ReceiveError { Retry, Path, Pressure, Fatal };
    // `error` is the system's code (errno, or Winsock's and Windows' codes).
    static ReceiveError classify(int error);
    static std::string error_text(int error);

    void receive();
    void on_received(std::size_t size);
    // Reads what else is queued, up to BATCH_SLOTS datagrams: 0 when a full batch came (more may
    // wait), else the error that ended it (the system's "would block" once nothing is left).
    int receive_batch();
    // send_segments for two packets or more.
    SendResult send_batch(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
                          std::size_t segment, std::size_t& sent);
    // Goes on receiving after `error` when it is transient (at once, or after a pause when the
    // kernel is short of memory); ends the loop when it is fatal.
    void on_receive_error(int error);
    void report_trouble();

    const Strand strand_;
    asio::ip::udp::socket socket_;
    const asio::ip::udp::socket::native_handle_type fd_;
    const bool connected_;
    const asio::ip::udp::endpoint local_;

    std::atomic<bool> segmentation_offload_{true};  // Linux: until the kernel refuses it

    // Strand only.
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> batch_buffer_;  // slots for receive_batch
    asio::ip::udp::endpoint sender_;
    PacketHandler on_packet_;
    BatchEndHandler on_batch_end_;
    TroubleHandler on_trouble_;
    bool stopped_ = false;
    asio::steady_timer pause_timer_;  // the wait before receiving again under memory pressure
    asio::steady_timer report_timer_;
    bool report_scheduled_ = false;
    std::chrono::steady_clock::time_point last_report_{};
    std::uint64_t unreported_errors_ = 0;
    std::string last_error_;
};

}  // namespace lumivane::quic::detail
