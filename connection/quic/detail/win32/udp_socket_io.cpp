// The socket's system calls on Windows: Winsock has no batched calls for UDP, so each datagram is
// a call of its own.
#include <winsock2.h>

#include <algorithm>
#include <asio/error.hpp>

#include "connection/quic/detail/udp_socket.h"

namespace lumivane::quic::detail {

UdpSocket::ReceiveError UdpSocket::classify(int error) {
    switch (error) {
        case WSAEINTR:
        case WSAEWOULDBLOCK:
            return ReceiveError::Retry;
        // An ICMP error about one peer's path (Winsock reports a port unreachable as a reset on
        // the next read), or a datagram too large for the buffer: the socket itself is fine.
        // Overlapped reads report some of these as Windows' own codes.
        case WSAECONNREFUSED:
        case WSAECONNRESET:
        case WSAENETRESET:
        case WSAEHOSTUNREACH:
        case WSAEHOSTDOWN:
        case WSAENETUNREACH:
        case WSAENETDOWN:
        case WSAEMSGSIZE:
        case WSAETIMEDOUT:
        case ERROR_PORT_UNREACHABLE:
        case ERROR_HOST_UNREACHABLE:
        case ERROR_NETWORK_UNREACHABLE:
        case ERROR_CONNECTION_REFUSED:
        case ERROR_MORE_DATA:
            return ReceiveError::Path;
        case WSAENOBUFS:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
            return ReceiveError::Pressure;
        default:
            return ReceiveError::Fatal;
    }
}

std::string UdpSocket::error_text(int error) {
    // Asio's system category asks FormatMessage, which knows Winsock's codes too.
    return asio::error_code(error, asio::system_category()).message();
}

int UdpSocket::receive_batch() {
    for (std::size_t read = 0; read < BATCH_SLOTS && !stopped_; ++read) {
        asio::ip::udp::endpoint from;
        int from_size = static_cast<int>(from.capacity());
        const int size = ::recvfrom(fd_, reinterpret_cast<char*>(batch_buffer_.data()),
                                    static_cast<int>(SLOT_BYTES), 0, from.data(), &from_size);
        if (size == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEMSGSIZE) {
                continue;  // larger than a slot: dropped as if lost
            }
            return error;
        }
        if (!on_packet_) {
            continue;
        }
        from.resize(static_cast<std::size_t>(from_size));
        on_packet_(from, std::span<const std::uint8_t>(batch_buffer_.data(),
                                                       static_cast<std::size_t>(size)));
    }
    return 0;
}

UdpSocket::SendResult UdpSocket::send(const asio::ip::udp::endpoint& to,
                                      std::span<const std::uint8_t> packet) {
    const auto data = reinterpret_cast<const char*>(packet.data());
    const auto size = static_cast<int>(packet.size());
    for (;;) {
        const int sent = connected_
                             ? ::send(fd_, data, size, 0)
                             : ::sendto(fd_, data, size, 0, to.data(), static_cast<int>(to.size()));
        if (sent != SOCKET_ERROR) {
            return SendResult::Sent;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) {
            continue;
        }
        if (error == WSAEWOULDBLOCK) {
            return SendResult::WouldBlock;
        }
        return SendResult::Dropped;
    }
}

UdpSocket::SendResult UdpSocket::send_batch(const asio::ip::udp::endpoint& to,
                                            std::span<const std::uint8_t> packets,
                                            std::size_t segment, std::size_t& sent) {
    while (sent < packets.size()) {
        const std::size_t size = std::min(segment, packets.size() - sent);
        if (send(to, packets.subspan(sent, size)) == SendResult::WouldBlock) {
            return SendResult::WouldBlock;
        }
        // Sent, or dropped for a reason of the path's: QUIC recovers from that as from a loss.
        sent += size;
    }
    return SendResult::Sent;
}

}  // namespace lumivane::quic::detail
