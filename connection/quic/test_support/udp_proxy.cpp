#include "connection/quic/test_support/udp_proxy.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace lumivane::quic::test_support {
namespace {

asio::ip::address loopback_of(const asio::ip::udp::endpoint& server) {
    return server.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                    : asio::ip::address(asio::ip::address_v6::loopback());
}

}  // namespace

bool loopback_source_is_kept(const asio::ip::address& source) {
    asio::io_context io;
    asio::ip::udp::socket receiver(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket sender(io, {source, 0});
    sender.send_to(asio::buffer("?", 1), receiver.local_endpoint());
    char byte = 0;
    asio::ip::udp::endpoint from;
    receiver.async_receive_from(asio::buffer(&byte, 1), from,
                                [](const asio::error_code&, std::size_t) {});
    io.run_for(std::chrono::seconds(1));
    return from.address() == source;
}

bool receives_after_port_unreachable() {
    asio::io_context io;
    const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    asio::ip::udp::socket gone(io, loopback);
    const asio::ip::udp::endpoint peer = gone.local_endpoint();
    asio::ip::udp::socket client(io, loopback);
    client.connect(peer);
    gone.close();
    client.send(asio::buffer("?", 1));
    char byte = 0;
    bool received = false;
    // The first read may report the unreachable port; the next one must still see a datagram.
    std::function<void(const asio::error_code&, std::size_t)> on_read =
        [&](const asio::error_code& error, std::size_t) {
            if (error) {
                client.async_receive(asio::buffer(&byte, 1), on_read);
            } else {
                received = true;
            }
        };
    client.async_receive(asio::buffer(&byte, 1), on_read);
    io.run_for(std::chrono::milliseconds(200));
    asio::ip::udp::socket back(io, peer);
    back.send_to(asio::buffer("!", 1), client.local_endpoint());
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return received;
}

UdpProxy::UdpProxy(const asio::ip::udp::endpoint& server,
                   const std::optional<asio::ip::address>& source)
    : client_side_(io_, asio::ip::udp::endpoint(loopback_of(server), 0)),
      // One source address whatever the server, so that a retarget does not look like a move.
      server_side_(io_, asio::ip::udp::endpoint(source.value_or(loopback_of(server)), 0)),
      endpoint_(client_side_.local_endpoint()),
      server_(server),
      from_client_(65536),
      from_server_(65536),
      release_held_(io_),
      to_server_(io_),
      to_client_(io_) {
    // Room for a burst while this thread waits for a busy machine's processor: the kernel's default
    // holds only a few hundred small packets, and what it drops the proxy never sees.
    const asio::socket_base::receive_buffer_size room(4 << 20);
    client_side_.set_option(room);
    server_side_.set_option(room);
    receive_from_client();
    receive_from_server();
    thread_ = std::thread([this] { io_.run(); });
}

void UdpProxy::retarget(const asio::ip::udp::endpoint& server) {
    asio::post(io_, [this, server] { server_ = server; });
}

UdpProxy::~UdpProxy() {
    io_.stop();
    thread_.join();
}

void UdpProxy::receive_from_client() {
    client_side_.async_receive_from(
        asio::buffer(from_client_), sender_, [this](const asio::error_code& ec, std::size_t size) {
            if (ec == asio::error::operation_aborted) {
                return;
            }
            if (!ec) {
                client_ = sender_;
                const Mode mode = mode_;
                if (mode == Mode::DropAll || mode == Mode::DropToServer) {
                    ++dropped_;
                } else if (mode == Mode::SwapToServer) {
                    swap_to_server(size);
                } else {
                    forward(Direction::ToServer, from_client_.data(), size);
                }
            }
            receive_from_client();
        });
}

void UdpProxy::swap_to_server(std::size_t size) {
    asio::error_code ignored;
    if (held_.empty()) {
        held_.assign(from_client_.begin(),
                     from_client_.begin() + static_cast<std::ptrdiff_t>(size));
        // A packet without a successor still goes out, a little late.
        release_held_.expires_after(std::chrono::milliseconds(2));
        release_held_.async_wait([this](const asio::error_code& ec) {
            if (!ec && !held_.empty()) {
                asio::error_code ignored;
                server_side_.send_to(asio::buffer(held_), server_, 0, ignored);
                held_.clear();
            }
        });
        return;
    }
    release_held_.cancel();
    server_side_.send_to(asio::buffer(from_client_.data(), size), server_, 0, ignored);
    server_side_.send_to(asio::buffer(held_), server_, 0, ignored);
    held_.clear();
}

void UdpProxy::receive_from_server() {
    server_side_.async_receive_from(
        asio::buffer(from_server_), server_sender_,
        [this](const asio::error_code& ec, std::size_t size) {
            if (ec == asio::error::operation_aborted) {
                return;
            }
            if (!ec && client_.port() != 0) {
                const Mode mode = mode_;
                if (mode == Mode::DropAll || mode == Mode::DropToClient) {
                    ++dropped_;
                } else {
                    forward(Direction::ToClient, from_server_.data(), size);
                }
            }
            receive_from_server();
        });
}

void UdpProxy::impair(Direction direction, const Impairment& impairment, std::uint32_t seed) {
    asio::post(io_, [this, direction, impairment, seed] {
        Link& target = link(direction);
        target.impairment = impairment;
        target.random.seed(seed);
        target.losing = false;
    });
}

void UdpProxy::forward(Direction direction, const std::uint8_t* data, std::size_t size) {
    Link& path = link(direction);
    const Impairment& impairment = path.impairment;
    const auto now = std::chrono::steady_clock::now();
    if (impairment == Impairment{} && path.queue.empty()) {
        send(direction, data, size);
        return;
    }
    // A fixed number of draws per packet, so that the n-th packet meets the same fate in every
    // run with the same seed.
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const double loss_draw = chance(path.random);
    const double reorder_draw = chance(path.random);
    const auto jitter = impairment.jitter.count();
    const std::chrono::microseconds spread(
        std::uniform_int_distribution<std::int64_t>(-jitter, jitter)(path.random));

    path.losing = loss_draw < (path.losing ? impairment.burst : impairment.loss);
    if (path.losing) {
        ++dropped_;
        return;
    }
    auto due = std::max(now + impairment.delay + spread, path.last_due);
    path.last_due = due;
    if (reorder_draw < impairment.reorder) {
        due += impairment.reorder_by;
    }
    if (due <= now && path.queue.empty()) {
        send(direction, data, size);
        return;
    }
    const auto entry = path.queue.emplace(due, std::vector<std::uint8_t>(data, data + size));
    if (entry == path.queue.begin()) {
        wake_at_first(direction);
    }
}

void UdpProxy::wake_at_first(Direction direction) {
    Link& path = link(direction);
    path.timer.expires_at(path.queue.begin()->first);
    path.timer.async_wait([this, direction](const asio::error_code& ec) {
        if (!ec) {
            release_due(direction);
        }
    });
}

void UdpProxy::release_due(Direction direction) {
    Link& path = link(direction);
    const auto now = std::chrono::steady_clock::now();
    while (!path.queue.empty() && path.queue.begin()->first <= now) {
        const std::vector<std::uint8_t>& packet = path.queue.begin()->second;
        send(direction, packet.data(), packet.size());
        path.queue.erase(path.queue.begin());
    }
    if (!path.queue.empty()) {
        wake_at_first(direction);
    }
}

void UdpProxy::send(Direction direction, const std::uint8_t* data, std::size_t size) {
    asio::error_code ignored;
    if (direction == Direction::ToServer) {
        ++passed_to_server_;
        server_side_.send_to(asio::buffer(data, size), server_, 0, ignored);
    } else {
        ++passed_to_client_;
        client_side_.send_to(asio::buffer(data, size), client_, 0, ignored);
    }
}

}  // namespace lumivane::quic::test_support
