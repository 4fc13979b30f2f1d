// The socket's system calls on Linux: batched reads (recvmmsg) and writes (UDP generic
// segmentation offload, else sendmmsg; the kernel takes at most 64 segments and 64 KiB in one).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "connection/quic/detail/udp_socket.h"

namespace lumivane::quic::detail {

// Maps a system error to how on_receive_error goes on: read again at once, read again after
// counting the error, pause before reading, or end the loop.
UdpSocket::ReceiveError UdpSocket::classify(int error) {
    switch (error) {
        // An interrupted call or an empty queue is no error; receive_batch returns EAGAIN whenever
        // it reads less than a full batch.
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
        // The kernel is short of memory, and on_receive_error waits kPressurePause before the next
        // read.
        case ENOBUFS:
        case ENOMEM:
            return ReceiveError::Pressure;
        default:
            // EBADF, ENOTSOCK, EFAULT, EINVAL and anything unforeseen: no later read can do
            // better.
            return ReceiveError::Fatal;
    }
}

std::string UdpSocket::error_text(int error) {
    return std::strerror(error);
}

// Reads up to BATCH_SLOTS datagrams in one non-blocking recvmmsg call, each into its own
// SLOT_BYTES slice of batch_buffer_ with its own sender address.
int UdpSocket::receive_batch() {
    std::array<mmsghdr, BATCH_SLOTS> messages{};
    std::array<iovec, BATCH_SLOTS> vectors{};
    std::array<sockaddr_storage, BATCH_SLOTS> senders{};
    for (std::size_t i = 0; i < BATCH_SLOTS; ++i) {
        vectors[i] = {batch_buffer_.data() + i * SLOT_BYTES, SLOT_BYTES};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        // Set to the full storage on input; the kernel rewrites it with the length of the sender's
        // address.
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    const int count = ::recvmmsg(fd_, messages.data(), BATCH_SLOTS, MSG_DONTWAIT, nullptr);
    if (count < 0) {
        return errno;
    }
    for (int i = 0; i < count && !stopped_; ++i) {
        const msghdr& header = messages[i].msg_hdr;
        // MSG_TRUNC marks a datagram longer than its 2048-byte slot; its tail is gone, so it is
        // skipped like a lost packet.
        if ((header.msg_flags & MSG_TRUNC) != 0 || !on_packet_) {
            continue;
        }
        asio::ip::udp::endpoint from;
        // An address longer than asio's endpoint can hold is skipped rather than copied past its
        // end.
        if (header.msg_namelen > from.capacity()) {
            continue;
        }
        std::memcpy(from.data(), &senders[i], header.msg_namelen);
        from.resize(header.msg_namelen);
        on_packet_(from, std::span<const std::uint8_t>(batch_buffer_.data() + i * SLOT_BYTES,
                                                       messages[i].msg_len));
    }
    // A full batch of 16 returns 0 so that on_received reads again; fewer than 16 means the queue
    // ran empty, reported as EAGAIN.
    return static_cast<std::size_t>(count) == BATCH_SLOTS ? 0 : EAGAIN;
}

// A connected socket already has its peer, so it sends without an address and `to` is not used.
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
        // Any other error loses only this packet; it is not tried again.
        return SendResult::Dropped;
    }
}

// With offload the whole span goes out in one sendmsg and the kernel cuts it into `segment`-byte
// datagrams; otherwise, or once offload is refused, each segment becomes one sendmmsg message.
UdpSocket::SendResult UdpSocket::send_batch(const asio::ip::udp::endpoint& to,
                                            std::span<const std::uint8_t> packets,
                                            std::size_t segment, std::size_t& sent) {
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
                // The kernel took every segment at once, so all bytes count as sent.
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
        // The flag is atomic, so offload stays off for every thread from now on; the same header
        // then serves sendmmsg without its control message.
        segmentation_offload_ = false;
        header.msg_control = nullptr;
        header.msg_controllen = 0;
    }
    std::array<mmsghdr, MAX_SEGMENTS> messages{};
    std::array<iovec, MAX_SEGMENTS> vectors{};
    std::size_t count = 0;
    // At most MAX_SEGMENTS messages: 3000 bytes in 1200-byte segments give three, of 1200, 1200
    // and 600 bytes.
    for (std::size_t offset = 0; offset < packets.size() && count < MAX_SEGMENTS;
         offset += segment) {
        vectors[count] = {const_cast<std::uint8_t*>(packets.data()) + offset,
                          std::min(segment, packets.size() - offset)};
        // Each message copies the header, so each carries the destination address when the socket
        // is not connected.
        messages[count].msg_hdr = header;
        messages[count].msg_hdr.msg_iov = &vectors[count];
        messages[count].msg_hdr.msg_iovlen = 1;
        ++count;
    }
    while (sent < packets.size()) {
        // Resumes at the first message not yet taken: with 2400 bytes sent in 1200-byte segments,
        // the next call starts at message 2.
        const std::size_t first = sent / segment;
        const int n = ::sendmmsg(fd_, messages.data() + first, static_cast<unsigned>(count - first),
                                 MSG_DONTWAIT);
        if (n > 0) {
            // sendmmsg counts whole messages, so sent moves to the end of the last one taken,
            // capped for a short last packet: two of the three messages above give 2400, all three
            // give 3000 rather than 3600.
            sent = std::min(packets.size(), (first + static_cast<std::size_t>(n)) * segment);
            continue;
        }
        // A call that took no message at all (n == 0) also falls through to the skip below.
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

}  // namespace lumivane::quic::detail
