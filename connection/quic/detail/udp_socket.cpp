#include "connection/quic/detail/udp_socket.h"

#include <sys/socket.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cerrno>

namespace lumivane::quic::detail {
namespace {

constexpr std::size_t kMaxDatagramBytes = 65536;
// Packets read in one go before the connections get to answer them.
constexpr int kBatchPackets = 64;
// Large buffers keep bursts on loopback and fast links from being dropped by the kernel.
constexpr int kSocketBufferBytes = 4 << 20;

Error socket_error(const char* what, const asio::error_code& ec) {
    return Error{ErrorKind::Endpoint, 0, std::string("UDP socket: ") + what + ": " + ec.message()};
}

asio::ip::udp::endpoint local_of(const asio::ip::udp::socket& socket) {
    asio::error_code ec;
    auto endpoint = socket.local_endpoint(ec);
    return ec ? asio::ip::udp::endpoint() : endpoint;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>, Error> UdpSocket::open(
    Strand strand, const asio::ip::udp::endpoint& local,
    const std::optional<asio::ip::udp::endpoint>& peer) {
    asio::ip::udp::socket socket(strand);
    asio::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) {
        return fail(socket_error("open", ec));
    }
    socket.bind(local, ec);
    if (ec) {
        return fail(socket_error(
            ("bind " + local.address().to_string() + ":" + std::to_string(local.port())).c_str(),
            ec));
    }
    // Best effort: the kernel caps these at its configured maximum.
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
    if (peer) {
        socket.connect(*peer, ec);
        if (ec) {
            return fail(socket_error("connect", ec));
        }
    }
    socket.non_blocking(true, ec);
    if (ec) {
        return fail(socket_error("non-blocking mode", ec));
    }
    return std::make_shared<UdpSocket>(std::move(strand), std::move(socket), peer.has_value());
}

UdpSocket::UdpSocket(Strand strand, asio::ip::udp::socket socket, bool connected)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      connected_(connected),
      local_(local_of(socket_)),
      buffer_(kMaxDatagramBytes) {}

void UdpSocket::start(PacketHandler on_packet, BatchEndHandler on_batch_end) {
    asio::dispatch(strand_, [self = shared_from_this(), on_packet = std::move(on_packet),
                             on_batch_end = std::move(on_batch_end)]() mutable {
        self->on_packet_ = std::move(on_packet);
        self->on_batch_end_ = std::move(on_batch_end);
        self->receive();
    });
}

void UdpSocket::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        asio::error_code ec;
        self->socket_.cancel(ec);
        // The handlers may hold whoever owns this socket.
        self->on_packet_ = nullptr;
        self->on_batch_end_ = nullptr;
    });
}

void UdpSocket::receive() {
    if (stopped_) {
        return;
    }
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        [self = shared_from_this()](const asio::error_code& ec, std::size_t size) {
            if (self->stopped_ || ec == asio::error::operation_aborted) {
                return;
            }
            if (!ec) {
                self->on_received(size);
            } else if (ec != asio::error::connection_refused && ec != asio::error::message_size &&
                       ec != asio::error::connection_reset && ec != asio::error::host_unreachable &&
                       ec != asio::error::network_unreachable) {
                // Anything else means the socket itself is broken; the connections find out by
                // their idle timeout.
                return;
            }
            self->receive();
        });
}

void UdpSocket::on_received(std::size_t size) {
    if (on_packet_) {
        on_packet_(sender_, std::span<const std::uint8_t>(buffer_.data(), size));
    }
    // Drain what else is queued so that the connections answer a whole burst at once.
    for (int i = 1; i < kBatchPackets && !stopped_; ++i) {
        asio::error_code ec;
        const std::size_t more = socket_.receive_from(asio::buffer(buffer_), sender_, 0, ec);
        if (ec) {
            break;
        }
        if (on_packet_) {
            on_packet_(sender_, std::span<const std::uint8_t>(buffer_.data(), more));
        }
    }
    if (on_batch_end_) {
        on_batch_end_();
    }
}

UdpSocket::SendResult UdpSocket::send(const asio::ip::udp::endpoint& to,
                                      std::span<const std::uint8_t> packet) {
    for (;;) {
        const ssize_t sent = connected_ ? ::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT)
                                        : ::sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT,
                                                   to.data(), static_cast<socklen_t>(to.size()));
        if (sent >= 0) {
            return SendResult::Sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SendResult::WouldBlock;
        }
        return SendResult::Dropped;
    }
}

void UdpSocket::wait_writable(std::function<void()> then) {
    asio::post(strand_, [self = shared_from_this(), then = std::move(then)]() mutable {
        if (self->stopped_) {
            then();
            return;
        }
        self->socket_.async_wait(asio::socket_base::wait_write,
                                 [then = std::move(then)](const asio::error_code&) { then(); });
    });
}

}  // namespace lumivane::quic::detail
