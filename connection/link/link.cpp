/*
 * Opens and greets a relay connection, then carries control messages over it. connect moves onto a
 * strand of its own and runs connect_on_strand there. That coroutine resolves the address, starts
 * QUIC with a fresh certificate pin, runs a TCP probe beside a deadline-bounded handshake, and
 * sorts any failure by what the pin and the probe saw. A finished handshake opens the control
 * stream and sends Hello. send, receive and request then frame messages on that stream through the
 * Link's FrameReader.
 */
#include "connection/link/link.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <variant>

#include "connection/link/deadline.h"
#include "connection/pinning/pinning.h"

namespace lumivane {
namespace {

// The probe counts only when exactly these bytes arrive. Their count also sizes the read buffer in
// tcp_probe, so the read waits for that many bytes.
constexpr std::string_view PROBE_WORD = "vorirozad\n";

struct HostPort {
    std::string host;
    std::string port;
};

// The canonical address is "host:port" or "[v6]:port".
HostPort split_address(std::string_view address) {
    // rfind takes the last colon, so the colons inside a bracketed IPv6 host stay in the host:
    // "[2001:db8::1]:8443" gives host "2001:db8::1" and port "8443". With no colon at all, substr
    // up to npos keeps the whole text as the host, and the port is "443".
    const size_t colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {std::string(host),
            colon == std::string_view::npos ? "443" : std::string(address.substr(colon + 1))};
}

// The first IPv4 address, else the first of any family; none on error, empty result or time-out.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolve(const HostPort& where,
                                                                std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    // The resolver is shared with the lookup task, so it stays alive when with_deadline stops
    // waiting and abandons the lookup.
    auto resolver = std::make_shared<asio::ip::udp::resolver>(executor);
    auto lookup = [](std::shared_ptr<asio::ip::udp::resolver> resolver,
                     HostPort where) -> asio::awaitable<asio::ip::udp::resolver::results_type> {
        std::error_code ec;
        auto results = co_await resolver->async_resolve(
            where.host, where.port, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec ? asio::ip::udp::resolver::results_type() : results;
    };
    auto op = with_deadline(executor, lookup(resolver, where), timeout);
    auto results = co_await std::move(op);
    if (!results || results->empty()) {
        // After a time-out the lookup may still be pending. Cancelling it lets it complete early,
        // and with_deadline drops its late result.
        resolver->cancel();
        co_return std::nullopt;
    }
    for (const auto& entry : *results) {
        if (entry.endpoint().address().is_v4()) {
            co_return entry.endpoint();
        }
    }
    co_return results->begin()->endpoint();
}

// The probe runs beside the handshake; its answer arrives through this state.
struct Probe {
    explicit Probe(const asio::any_io_executor& executor) : answered(executor) {
        // With an expiry at the far future, a wait on this timer ends only when the probe's
        // completion handler cancels it.
        answered.expires_at(std::chrono::steady_clock::time_point::max());
    }
    std::optional<bool> answer;
    asio::steady_timer answered;
};

// Must run on a strand. The probe handler, with_deadline's completion and this coroutine all touch
// shared state without locks.
asio::awaitable<Result<Link, LinkError>> connect_on_strand(ServerSetting setting,
                                                           LinkOptions options) {
    auto executor = co_await asio::this_coro::executor;
    const HostPort where = split_address(setting.address);

    const auto remote = co_await resolve(where, setting.connect_timeout);
    if (!remote) {
        co_return fail(LinkError::of(LinkError::Kind::Unreachable));
    }

    // A new pin for each attempt, so mismatched() speaks of this handshake only. It is shared
    // because the TLS callback may run on another thread.
    auto pin = std::make_shared<PinnedCertificate>(setting.fingerprint);
    auto started = quic::Connection::connect(executor, *remote, pin, options.transport);
    if (!started) {
        co_return fail(LinkError::from_transport(started.error()));
    }
    quic::Connection connection = std::move(*started);

    auto probe = std::make_shared<Probe>(executor);
    // The probe tries TCP at the resolved IP and port. Its own deadline closes the socket after
    // connect_timeout, so the handler runs within about that time. If the probe throws, co_spawn
    // hands over a default false.
    asio::co_spawn(executor,
                   tcp_probe(asio::ip::tcp::endpoint(remote->address(), remote->port()),
                             setting.connect_timeout),
                   [probe](std::exception_ptr, bool answer) {
                       probe->answer = answer;
                       probe->answered.cancel();
                   });

    auto handshake_op = with_deadline(executor, connection.handshake(), setting.connect_timeout);
    auto handshake = co_await std::move(handshake_op);
    // No value means the handshake timed out. The answer is checked before waiting because a
    // cancel that came before the wait would not end it. TCP answering while QUIC did not gives
    // UdpBlocked; anything else gives Unreachable.
    if (!handshake) {
        connection.close(0);
        if (!probe->answer) {
            std::error_code ec;
            co_await probe->answered.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return fail(LinkError::of(probe->answer.value_or(false) ? LinkError::Kind::UdpBlocked
                                                                   : LinkError::Kind::Unreachable));
    }
    // The handshake finished with an error. A pin mismatch recorded during it takes precedence
    // over the transport's error text.
    if (!*handshake) {
        if (pin->mismatched()) {
            co_return fail(LinkError::of(LinkError::Kind::Untrusted));
        }
        co_return fail(LinkError::from_transport(handshake->error()));
    }

    auto control = co_await connection.open_bidi();
    if (!control) {
        co_return fail(LinkError::from_transport(control.error()));
    }
    Link link{std::move(connection), std::move(control->send), std::move(control->recv), {}};

    const ClientMessage hello = client_message::Hello{PROTOCOL_VERSION, options.app_version};
    auto answer = co_await request(link, hello);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    if (std::holds_alternative<server_message::Welcome>(*answer)) {
        co_return link;
    }
    // The download address is derived from the configured address, not from anything in the
    // server's message.
    if (const auto* update = std::get_if<server_message::PleaseUpdate>(&*answer)) {
        LinkError error = LinkError::of(LinkError::Kind::PleaseUpdate);
        error.version = update->app_version;
        error.download_address = download_address(setting.address);
        co_return fail(std::move(error));
    }
    co_return fail(unexpected_answer(*answer));
}

}  // namespace

asio::awaitable<Result<Link, LinkError>> connect(ServerSetting setting, LinkOptions options) {
    // Racing the handshake, the probe and the timers needs one strand of our own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Creating the awaitable does not start it. It begins only when run_on spawns it on the
    // strand, and the setting and options live in its frame.
    auto work = connect_on_strand(std::move(setting), std::move(options));
    co_return co_await run_on(strand, std::move(work));
}

asio::awaitable<bool> tcp_probe(const asio::ip::tcp::endpoint& address,
                                std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    // The timer's handler holds the socket too, so the socket stays valid if that handler runs
    // after this coroutine has ended.
    auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
    // When time is up the socket closes under the pending connect or read, which then fail.
    asio::steady_timer deadline(executor, timeout);
    deadline.async_wait([socket](std::error_code ec) {
        if (!ec) {
            std::error_code ignored;
            socket->close(ignored);
        }
    });
    std::error_code ec;
    co_await socket->async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    // async_read either fills the whole buffer or fails. A shorter reply therefore ends with an
    // error, from end of stream or from the deadline's close, and the result is false.
    std::array<char, PROBE_WORD.size()> received{};
    if (!ec) {
        co_await asio::async_read(*socket, asio::buffer(received),
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline.cancel();
    std::error_code ignored;
    socket->close(ignored);
    co_return !ec && std::string_view(received.data(), received.size()) == PROBE_WORD;
}

asio::awaitable<Result<void, LinkError>> send(Link& link, const ClientMessage& message) {
    const Bytes frame = encode(message);
    auto written = co_await link.control_send.write(frame);
    if (!written) {
        co_return fail(LinkError::from_transport(written.error()));
    }
    co_return Result<void, LinkError>();
}

asio::awaitable<Result<ServerMessage, LinkError>> receive(Link& link) {
    // Each turn first takes one complete message from the bytes already buffered. It reads another
    // chunk only when none is complete, so messages that arrived together come out one per call.
    for (;;) {
        auto body = link.reader.next();
        if (!body) {
            co_return fail(LinkError::failed(malformed_message(body.error())));
        }
        if (*body) {
            auto message = decode(**body);
            if (!message) {
                co_return fail(LinkError::failed(malformed_message(message.error())));
            }
            co_return std::move(*message);
        }
        auto chunk = co_await link.control_recv.read_chunk();
        if (!chunk) {
            co_return fail(LinkError::from_transport(chunk.error()));
        }
        // An empty chunk marks the end of the control stream, which is reported as Failed.
        if (!*chunk) {
            co_return fail(LinkError::failed("the server closed the control stream"));
        }
        link.reader.append(**chunk);
    }
}

asio::awaitable<Result<ServerMessage, LinkError>> request(Link& link,
                                                          const ClientMessage& message) {
    auto sent = co_await send(link, message);
    if (!sent) {
        co_return fail(std::move(sent).error());
    }
    co_return co_await receive(link);
}

std::string download_address(std::string_view address) {
    std::error_code ec;
    const size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string host(address.substr(0, colon));
        if (const auto v4 = asio::ip::make_address_v4(host, ec); !ec) {
            return "http://" + v4.to_string() + "/";
        }
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            if (const auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
                !ec) {
                return "http://[" + v6.to_string() + "]/";
            }
        }
    }
    return "https://" + std::string(address.substr(0, colon)) + "/";
}

LinkError unexpected_answer(const ServerMessage& message) {
    return LinkError::failed("unexpected answer from the server: " + describe(message));
}

}  // namespace lumivane
