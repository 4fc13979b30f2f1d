#include "connection/quic/connection.h"

#include "connection/pinning/pinning.h"
#include "connection/quic/detail/core.h"

namespace lumivane::quic {

using detail::async_call;
using detail::Bytes;
using detail::CompletionPtr;
using detail::Core;
using detail::StreamPtr;
using detail::StreamResult;

namespace {

Error no_connection() {
    return Error{ErrorKind::InvalidUse, 0, "there is no connection"};
}

Error no_stream() {
    return Error{ErrorKind::InvalidUse, 0, "there is no stream"};
}

}  // namespace

namespace detail {

Error cancelled_error() {
    return Error{ErrorKind::Cancelled, 0, "the operation was cancelled"};
}

}  // namespace detail

Result<Connection, Error> Connection::connect(const asio::any_io_executor& executor,
                                              const asio::ip::udp::endpoint& remote,
                                              std::shared_ptr<PinnedCertificate> pin,
                                              const TransportConfig& config) {
    detail::Strand strand = asio::make_strand(executor);
    const asio::ip::address any = remote.address().is_v4()
                                      ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::address(asio::ip::address_v6::any());
    const asio::ip::udp::endpoint local(config.local_address.value_or(any), 0);
    auto socket = detail::UdpSocket::open(strand, local, remote);
    if (!socket) {
        return fail(std::move(socket).error());
    }
    Core::Setup setup{
        strand, *socket, (*socket)->local_endpoint(), remote, config, std::move(pin), nullptr, {},
        {},     {}};
    auto core = Core::make_client(std::move(setup));
    if (!core) {
        (*socket)->stop();
        return fail(std::move(core).error());
    }
    return Connection(std::make_shared<detail::Handle>(std::move(*core)));
}

asio::awaitable<Result<void, Error>> Connection::handshake() {
    if (!handle_) {
        co_return fail(no_connection());
    }
    auto core = handle_->core;
    auto operation = async_call<Result<void, Error>>(
        core->strand(),
        [core](CompletionPtr<Result<void, Error>> done) { core->wait_handshake(std::move(done)); });
    co_return co_await std::move(operation);
}

asio::awaitable<Result<SendStream, Error>> Connection::open_uni() {
    if (!handle_) {
        co_return fail(no_connection());
    }
    auto core = handle_->core;
    auto operation = async_call<StreamResult>(
        core->strand(),
        [core](CompletionPtr<StreamResult> done) { core->open_stream(false, std::move(done)); });
    auto opened = co_await std::move(operation);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    co_return SendStream(handle_, std::move(*opened));
}

asio::awaitable<Result<BidiStream, Error>> Connection::open_bidi() {
    if (!handle_) {
        co_return fail(no_connection());
    }
    auto core = handle_->core;
    auto operation = async_call<StreamResult>(
        core->strand(),
        [core](CompletionPtr<StreamResult> done) { core->open_stream(true, std::move(done)); });
    auto opened = co_await std::move(operation);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    co_return BidiStream{SendStream(handle_, *opened), RecvStream(handle_, *opened)};
}

asio::awaitable<Result<RecvStream, Error>> Connection::accept_uni() {
    if (!handle_) {
        co_return fail(no_connection());
    }
    auto core = handle_->core;
    auto operation = async_call<StreamResult>(
        core->strand(),
        [core](CompletionPtr<StreamResult> done) { core->accept_stream(false, std::move(done)); });
    auto accepted = co_await std::move(operation);
    if (!accepted) {
        co_return fail(std::move(accepted).error());
    }
    co_return RecvStream(handle_, std::move(*accepted));
}

asio::awaitable<Result<BidiStream, Error>> Connection::accept_bidi() {
    if (!handle_) {
        co_return fail(no_connection());
    }
    auto core = handle_->core;
    auto operation = async_call<StreamResult>(
        core->strand(),
        [core](CompletionPtr<StreamResult> done) { core->accept_stream(true, std::move(done)); });
    auto accepted = co_await std::move(operation);
    if (!accepted) {
        co_return fail(std::move(accepted).error());
    }
    co_return BidiStream{SendStream(handle_, *accepted), RecvStream(handle_, *accepted)};
}

Result<void, Error> Connection::send_datagram(std::span<const std::uint8_t> bytes) {
    if (!handle_) {
        return fail(no_connection());
    }
    return handle_->core->queue_datagram(bytes);
}

asio::awaitable<Result<std::vector<std::uint8_t>, Error>> Connection::receive_datagram() {
    if (!handle_) {
        co_return fail(no_connection());
    }
    auto core = handle_->core;
    auto operation = async_call<Result<Bytes, Error>>(
        core->strand(), [core](CompletionPtr<Result<Bytes, Error>> done) {
            core->receive_datagram(std::move(done));
        });
    co_return co_await std::move(operation);
}

std::size_t Connection::max_datagram_size() const {
    return handle_ ? handle_->core->max_datagram_size() : 0;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    if (handle_) {
        handle_->core->close(code, std::string(reason));
    }
}

void Connection::watch_liveness(std::chrono::milliseconds silence) {
    if (handle_) {
        handle_->core->watch_liveness(silence);
    }
}

asio::awaitable<Error> Connection::closed() {
    if (!handle_) {
        co_return no_connection();
    }
    auto core = handle_->core;
    auto operation = async_call<Error>(
        core->strand(), [core](CompletionPtr<Error> done) { core->wait_closed(std::move(done)); });
    co_return co_await std::move(operation);
}

std::optional<Error> Connection::close_reason() const {
    return handle_ ? handle_->core->close_reason() : std::optional<Error>(no_connection());
}

asio::ip::udp::endpoint Connection::remote_endpoint() const {
    return handle_ ? handle_->core->remote_endpoint() : asio::ip::udp::endpoint();
}

// ---------------------------------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        drop();
        handle_ = std::move(other.handle_);
        state_ = std::move(other.state_);
    }
    return *this;
}

SendStream::~SendStream() {
    drop();
}

void SendStream::drop() {
    if (state_) {
        handle_->core->drop_send(std::move(state_));
        state_.reset();
    }
    handle_.reset();
}

std::int64_t SendStream::id() const {
    return state_ ? state_->id : -1;
}

asio::awaitable<Result<void, Error>> SendStream::write(std::span<const std::uint8_t> bytes,
                                                       bool fin) {
    return write_from(bytes, fin, nullptr);
}

asio::awaitable<Result<void, Error>> SendStream::write_shared(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes, bool fin) {
    // This frame keeps `bytes` alive; the writer below only takes a pointer to it, since g++ 12
    // mishandles coroutine parameters that own something when they are passed a temporary.
    co_return co_await write_from(*bytes, fin, &bytes);
}

asio::awaitable<Result<void, Error>> SendStream::write_from(
    std::span<const std::uint8_t> bytes, bool fin,
    const std::shared_ptr<const std::vector<std::uint8_t>>* owner_ptr) {
    std::shared_ptr<const std::vector<std::uint8_t>> owner;
    if (owner_ptr != nullptr) {
        owner = *owner_ptr;
    }
    if (!state_) {
        co_return fail(no_stream());
    }
    auto core = handle_->core;
    StreamPtr stream = state_;
    do {
        auto operation = async_call<Result<std::size_t, Error>>(
            core->strand(),
            [core, stream, bytes, fin, owner](CompletionPtr<Result<std::size_t, Error>> done) {
                core->write(stream, bytes, fin, owner, std::move(done));
            });
        auto taken = co_await std::move(operation);
        if (!taken) {
            co_return fail(std::move(taken).error());
        }
        bytes = bytes.subspan(*taken);
    } while (!bytes.empty());
    co_return Result<void, Error>();
}

asio::awaitable<Result<void, Error>> SendStream::finish() {
    return write({}, true);
}

void SendStream::reset(std::uint64_t code) {
    if (state_) {
        handle_->core->reset_stream(state_, code);
    }
}

asio::awaitable<Result<void, Error>> SendStream::done() {
    if (!state_) {
        co_return fail(no_stream());
    }
    auto core = handle_->core;
    auto operation = async_call<Result<void, Error>>(
        core->strand(), [core, stream = state_](CompletionPtr<Result<void, Error>> done) {
            core->wait_sent(stream, std::move(done));
        });
    co_return co_await std::move(operation);
}

// ---------------------------------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        drop();
        handle_ = std::move(other.handle_);
        state_ = std::move(other.state_);
    }
    return *this;
}

RecvStream::~RecvStream() {
    drop();
}

void RecvStream::drop() {
    if (state_) {
        handle_->core->drop_recv(std::move(state_));
        state_.reset();
    }
    handle_.reset();
}

std::int64_t RecvStream::id() const {
    return state_ ? state_->id : -1;
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, Error>> RecvStream::read_chunk(
    std::size_t max_bytes) {
    if (!state_) {
        co_return fail(no_stream());
    }
    auto core = handle_->core;
    auto operation = async_call<detail::ReadResult>(
        core->strand(), [core, stream = state_, max_bytes](CompletionPtr<detail::ReadResult> done) {
            core->read(stream, max_bytes, std::move(done));
        });
    co_return co_await std::move(operation);
}

asio::awaitable<Result<std::vector<std::uint8_t>, Error>> RecvStream::read_to_end(
    std::size_t max_bytes) {
    std::vector<std::uint8_t> all;
    for (;;) {
        auto chunk = co_await read_chunk(std::max<std::size_t>(1, max_bytes - all.size() + 1));
        if (!chunk) {
            co_return fail(std::move(chunk).error());
        }
        if (!*chunk) {
            co_return all;
        }
        if (all.empty()) {
            all = std::move(**chunk);
        } else {
            all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
        }
        if (all.size() > max_bytes) {
            stop(0);
            co_return fail(
                Error{ErrorKind::TooLarge, 0,
                      "the stream is longer than " + std::to_string(max_bytes) + " bytes"});
        }
    }
}

void RecvStream::stop(std::uint64_t code) {
    if (state_) {
        handle_->core->stop_stream(state_, code);
    }
}

}  // namespace lumivane::quic
