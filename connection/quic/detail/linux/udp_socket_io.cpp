#include "connection/quic/detail/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

namespace lumivane::quic::detail {
namespace {

constexpr std::size_t kMaxDatagramBytes = 65536;
// Packets read in one go before the connections get to answer them.
constexpr int kBatchPackets = 64;
// Packets read per recvmmsg call, and the room for each: QUIC packets of ours and of any peer on
// ordinary paths are far smaller; a larger one is dropped as if lost.
constexpr std::size_t kBatchSlots = 16;
constexpr std::size_t kSlotBytes = 2048;
// Segments per sendmmsg or offloaded send (the kernel takes at most 64, and 64 KiB in all).
constexpr std::size_t kMaxSegments = UdpSocket::MAX_SEGMENTS;
// Large buffers keep bursts on loopback and fast links from being dropped by the kernel.
constexpr int kSocketBufferBytes = 4 << 20;
// A kernel short of buffers or memory gets a moment before the next read, so that the loop does
// not spin on the error.
constexpr auto kPressurePause = std::chrono::milliseconds(10);
// Transient errors reach the owner (and its log) at most this often, summed up.
constexpr auto kReportInterval = std::chrono::seconds(1);

enum class ReceiveError { Retry, Path, Pressure, Fatal };

ReceiveError classify(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
            return ReceiveError::Retry;
        // An ICMP error about one peer's path, or a datagram too large for the buffer: the
        // socket itself is fine.
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
        case ENONET:
        case EPROTO:
        case EMSGSIZE:
        case ETIMEDOUT:
            return ReceiveError::Path;
        case ENOBUFS:
        case ENOMEM:
            return ReceiveError::Pressure;
        default:
            // EBADF, ENOTSOCK, EFAULT, EINVAL and anything unforeseen: no later read can do
            // better.
            return ReceiveError::Fatal;
    }
}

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
      buffer_(kMaxDatagramBytes),
      batch_buffer_(kBatchSlots * kSlotBytes),
      pause_timer_(strand_),
      report_timer_(strand_) {}

void UdpSocket::start(PacketHandler on_packet, BatchEndHandler on_batch_end,
                      TroubleHandler on_trouble) {
    asio::dispatch(strand_, [self = shared_from_this(), on_packet = std::move(on_packet),
                             on_batch_end = std::move(on_batch_end),
                             on_trouble = std::move(on_trouble)]() mutable {
        self->on_packet_ = std::move(on_packet);
        self->on_batch_end_ = std::move(on_batch_end);
        self->on_trouble_ = std::move(on_trouble);
        self->receive();
    });
}

void UdpSocket::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        asio::error_code ec;
        self->socket_.cancel(ec);
        self->pause_timer_.cancel();
        self->report_timer_.cancel();
        // The handlers may hold whoever owns this socket.
        self->on_packet_ = nullptr;
        self->on_batch_end_ = nullptr;
        self->on_trouble_ = nullptr;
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
            if (ec) {
                self->on_receive_error(ec.value());
                return;
            }
            self->on_received(size);
        });
}

void UdpSocket::on_received(std::size_t size) {
    if (on_packet_) {
        on_packet_(sender_, std::span<const std::uint8_t>(buffer_.data(), size));
    }
    // Drain what else is queued so that the connections answer a whole burst at once.
    int error = 0;
    for (std::size_t read = 1; read < kBatchPackets && !stopped_ && error == 0;
         read += kBatchSlots) {
        error = receive_batch();
    }
    if (on_batch_end_) {
        on_batch_end_();
    }
    if (error != 0 && error != EAGAIN && error != EWOULDBLOCK) {
        on_receive_error(error);
    } else {
        receive();
    }
}

int UdpSocket::receive_batch() {
    std::array<mmsghdr, kBatchSlots> messages{};
    std::array<iovec, kBatchSlots> vectors{};
    std::array<sockaddr_storage, kBatchSlots> senders{};
    for (std::size_t i = 0; i < kBatchSlots; ++i) {
        vectors[i] = {batch_buffer_.data() + i * kSlotBytes, kSlotBytes};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    const int count = ::recvmmsg(fd_, messages.data(), kBatchSlots, MSG_DONTWAIT, nullptr);
    if (count < 0) {
        return errno;
    }
    for (int i = 0; i < count && !stopped_; ++i) {
        const msghdr& header = messages[i].msg_hdr;
        if ((header.msg_flags & MSG_TRUNC) != 0 || !on_packet_) {
            continue;
        }
        asio::ip::udp::endpoint from;
        if (header.msg_namelen > from.capacity()) {
            continue;
        }
        std::memcpy(from.data(), &senders[i], header.msg_namelen);
        from.resize(header.msg_namelen);
        on_packet_(from, std::span<const std::uint8_t>(batch_buffer_.data() + i * kSlotBytes,
                                                        messages[i].msg_len));
    }
    return static_cast<std::size_t>(count) == kBatchSlots ? 0 : EAGAIN;
}

void UdpSocket::on_receive_error(int error) {
    const ReceiveError kind = classify(error);
    if (kind == ReceiveError::Retry) {
        receive();
        return;
    }
    last_error_ = std::strerror(error);
    if (kind == ReceiveError::Fatal) {
        stopped_ = true;
        report_timer_.cancel();
        if (on_trouble_) {
            on_trouble_(SocketTrouble{true, "receiving failed: " + last_error_, 1});
        }
        return;
    }
    ++unreported_errors_;
    if (std::chrono::steady_clock::now() - last_report_ >= kReportInterval) {
        report_trouble();
    } else if (!report_scheduled_) {
        // The rest of this second's errors go out together once it is over.
        report_scheduled_ = true;
        report_timer_.expires_at(last_report_ + kReportInterval);
        report_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            self->report_scheduled_ = false;
            if (!ec && !self->stopped_ && self->unreported_errors_ > 0) {
                self->report_trouble();
            }
        });
    }
    if (kind == ReceiveError::Path) {
        receive();
        return;
    }
    pause_timer_.expires_after(kPressurePause);
    pause_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) {
            self->receive();
        }
    });
}

void UdpSocket::report_trouble() {
    last_report_ = std::chrono::steady_clock::now();
    const std::uint64_t count = std::exchange(unreported_errors_, 0);
    if (on_trouble_) {
        on_trouble_(SocketTrouble{false, "receiving failed: " + last_error_, count});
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

UdpSocket::SendResult UdpSocket::send_segments(const asio::ip::udp::endpoint& to,
                                               std::span<const std::uint8_t> packets,
                                               std::size_t segment, std::size_t& sent) {
    sent = 0;
    packets = packets.first(std::min(packets.size(), kMaxSegments * segment));
    if (packets.size() <= segment) {
        const SendResult result = send(to, packets);
        sent = result == SendResult::WouldBlock ? 0 : packets.size();
        return result;
    }
    msghdr header{};
    if (!connected_) {
        header.msg_name = const_cast<sockaddr*>(to.data());
        header.msg_namelen = static_cast<socklen_t>(to.size());
    }
    if (segmentation_offload_) {
        iovec vector{const_cast<std::uint8_t*>(packets.data()), packets.size()};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* option = CMSG_FIRSTHDR(&header);
        option->cmsg_level = SOL_UDP;
        option->cmsg_type = UDP_SEGMENT;
        option->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(option), &size, sizeof size);
        for (;;) {
            if (::sendmsg(fd_, &header, MSG_DONTWAIT) >= 0) {
                sent = packets.size();
                return SendResult::Sent;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return SendResult::WouldBlock;
            }
            break;
        }
        // A kernel or device without offload refuses the option itself; anything else is the
        // path's, and QUIC recovers from it as from a loss.
        if (errno != EINVAL && errno != EIO && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
            sent = packets.size();
            return SendResult::Dropped;
        }
        segmentation_offload_ = false;
        header.msg_control = nullptr;
        header.msg_controllen = 0;
    }
    std::array<mmsghdr, kMaxSegments> messages{};
    std::array<iovec, kMaxSegments> vectors{};
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < packets.size() && count < kMaxSegments; offset += segment) {
        vectors[count] = {const_cast<std::uint8_t*>(packets.data()) + offset,
                          std::min(segment, packets.size() - offset)};
        messages[count].msg_hdr = header;
        messages[count].msg_hdr.msg_iov = &vectors[count];
        messages[count].msg_hdr.msg_iovlen = 1;
        ++count;
    }
    while (sent < packets.size()) {
        const std::size_t first = sent / segment;
        const int n = ::sendmmsg(fd_, messages.data() + first,
                                 static_cast<unsigned>(count - first), MSG_DONTWAIT);
        if (n > 0) {
            sent = std::min(packets.size(), (first + static_cast<std::size_t>(n)) * segment);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return SendResult::WouldBlock;
        }
        // The first packet's error is the path's: count it as lost and go on with the rest.
        sent = std::min(packets.size(), (first + 1) * segment);
    }
    return SendResult::Sent;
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
