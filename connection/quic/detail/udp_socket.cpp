/*
 * Runs one UDP socket's receive loop on its strand. start installs the handlers and begins an
 * asynchronous read; each datagram it brings is handed on, the rest of the queue is drained in
 * batches, and the loop then reads again or passes the error to on_receive_error. Transient errors
 * reach on_trouble at most once per kReportInterval, memory pressure pauses the loop and a fatal
 * error ends it. stop, posted to the strand, cancels the read and timers and drops the handlers,
 * while sends go straight to the descriptor from any thread.
 */
#include "connection/quic/detail/udp_socket.h"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <utility>

namespace lumivane::quic::detail {
namespace {

constexpr std::size_t kMaxDatagramBytes = 65536;
// Packets read in one go before the connections get to answer them.
constexpr std::size_t kBatchPackets = 64;
// Large buffers keep bursts on loopback and fast links from being dropped by the kernel.
constexpr int kSocketBufferBytes = 4 << 20;
// A kernel short of buffers or memory gets a moment before the next read, so that the loop does
// not spin on the error.
constexpr auto kPressurePause = std::chrono::milliseconds(10);
// Transient errors reach the owner (and its log) at most this often, summed up.
constexpr auto kReportInterval = std::chrono::seconds(1);

Error socket_error(const char* what, const asio::error_code& ec) {
    return Error{ErrorKind::Endpoint, 0, std::string("UDP socket: ") + what + ": " + ec.message()};
}

asio::ip::udp::endpoint local_of(const asio::ip::udp::socket& socket) {
    asio::error_code ec;
    auto endpoint = socket.local_endpoint(ec);
    // An endpoint the system cannot report becomes a default endpoint instead of an error.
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

// fd_ caches the descriptor for the send paths on other threads; buffer_ holds the largest UDP
// datagram for the single asynchronous read, and batch_buffer_ holds 16 slots of 2048 bytes, 32768
// in all.
UdpSocket::UdpSocket(Strand strand, asio::ip::udp::socket socket, bool connected)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      connected_(connected),
      local_(local_of(socket_)),
      buffer_(kMaxDatagramBytes),
      batch_buffer_(BATCH_SLOTS * SLOT_BYTES),
      pause_timer_(strand_),
      report_timer_(strand_) {}

void UdpSocket::start(PacketHandler on_packet, BatchEndHandler on_batch_end,
                      TroubleHandler on_trouble) {
    // dispatch runs the body at once when already on the strand, else queues it; the handlers are
    // set before the first read starts.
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
        // Set first, so that any completion already queued on the strand drops out when it sees
        // it.
        self->stopped_ = true;
        asio::error_code ec;
        // Cancelling completes the pending read with operation_aborted, which the read's handler
        // ignores.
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
            // An aborted read is stop's cancel; the captured self keeps the socket alive for as
            // long as a read is pending.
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
    // The one datagram from the asynchronous read plus up to four batches of 16 (read is 1, 17,
    // 33, then 49): at most 65 datagrams before the connections answer.
    for (std::size_t read = 1; read < kBatchPackets && !stopped_ && error == 0;
         read += BATCH_SLOTS) {
        error = receive_batch();
    }
    if (on_batch_end_) {
        on_batch_end_();
    }
    // Nothing left to read is a retry, after which the loop waits for the next datagram.
    if (error != 0) {
        on_receive_error(error);
    } else {
        receive();
    }
}

void UdpSocket::on_receive_error(int error) {
    const ReceiveError kind = classify(error);
    if (kind == ReceiveError::Retry) {
        receive();
        return;
    }
    last_error_ = error_text(error);
    if (kind == ReceiveError::Fatal) {
        // A fatal error ends the loop at once and reports once, with a count of 1, outside the
        // rate limit.
        stopped_ = true;
        report_timer_.cancel();
        if (on_trouble_) {
            on_trouble_(SocketTrouble{true, "receiving failed: " + last_error_, 1});
        }
        return;
    }
    ++unreported_errors_;
    // With a report at time 0, errors at 0.2 s and 0.5 s are held and go out together, counted as
    // 2, when the timer fires at 1.0 s.
    if (std::chrono::steady_clock::now() - last_report_ >= kReportInterval) {
        report_trouble();
    } else if (!report_scheduled_) {
        // The rest of this second's errors go out together once it is over.
        report_scheduled_ = true;
        report_timer_.expires_at(last_report_ + kReportInterval);
        report_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            // Cleared even when cancelled, so that a later error can schedule a new report.
            self->report_scheduled_ = false;
            if (!ec && !self->stopped_ && self->unreported_errors_ > 0) {
                self->report_trouble();
            }
        });
    }
    // A path error leaves the socket usable, so reading resumes without a pause; only Pressure
    // reaches the timer below.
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

UdpSocket::SendResult UdpSocket::send_segments(const asio::ip::udp::endpoint& to,
                                               std::span<const std::uint8_t> packets,
                                               std::size_t segment, std::size_t& sent) {
    sent = 0;
    // Caps the span at MAX_SEGMENTS packets: 1200-byte segments allow 38400 bytes, and the rest is
    // left for the caller's next call.
    packets = packets.first(std::min(packets.size(), MAX_SEGMENTS * segment));
    if (packets.size() <= segment) {
        const SendResult result = send(to, packets);
        // A single packet is all or nothing: sent is 0 when it would block, else its full size,
        // even when it was dropped.
        sent = result == SendResult::WouldBlock ? 0 : packets.size();
        return result;
    }
    return send_batch(to, packets, segment, sent);
}

void UdpSocket::wait_writable(std::function<void()> then) {
    asio::post(strand_, [self = shared_from_this(), then = std::move(then)]() mutable {
        if (self->stopped_) {
            // A stopped socket runs `then` at once, so its caller is not left waiting.
            then();
            return;
        }
        self->socket_.async_wait(asio::socket_base::wait_write,
                                 [then = std::move(then)](const asio::error_code&) { then(); });
    });
}

}  // namespace lumivane::quic::detail
