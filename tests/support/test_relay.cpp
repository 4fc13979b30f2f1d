#include "tests/support/test_relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <stdexcept>

#include "connection/quic/certificate.h"
#include "connection/quic/server.h"
#include "server/greeting.h"

namespace lumivane::test {

TestRelay::TestRelay(relay::RelayConfig config, quic::TransportConfig transport) : greeting_(io_) {
    auto identity = quic::generate_certificate();
    if (!identity) {
        throw std::runtime_error(identity.error());
    }
    fingerprint_ = *quic::certificate_fingerprint(identity->certificate_pem);
    // UDP and TCP on the same port: take a free UDP port, then the same number on TCP (retrying
    // in the rare case that another process holds it).
    for (int attempt = 0;; ++attempt) {
        auto server = quic::Server::listen(
            io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *identity, transport);
        if (!server) {
            throw std::runtime_error(server.error().text);
        }
        endpoint_ = server->local_endpoint();
        std::error_code ec;
        greeting_.open(asio::ip::tcp::v4(), ec);
        greeting_.bind({endpoint_.address(), endpoint_.port()}, ec);
        if (!ec) {
            greeting_.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
            relay_ = std::make_unique<relay::Relay>(io_.get_executor(), std::move(*server), config);
            break;
        }
        greeting_.close();
        if (attempt == 20) {
            throw std::runtime_error("no port free for both UDP and TCP");
        }
    }
    asio::co_spawn(io_, relay_->run(), asio::detached);
    asio::co_spawn(io_, relay::serve_greeting(greeting_), asio::detached);
    for (int i = 0; i < 2; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

TestRelay::~TestRelay() {
    asio::post(io_, [this] {
        relay_->stop();
        std::error_code ignored;
        greeting_.close(ignored);
    });
    // Connections say goodbye before the runtime stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io_.stop();
    for (auto& t : threads_) {
        t.join();
    }
}

ServerSetting TestRelay::setting() const {
    return setting_at(endpoint_);
}

ServerSetting TestRelay::setting_at(const asio::ip::udp::endpoint& address) const {
    ServerSetting setting;
    setting.address = address.address().to_string() + ":" + std::to_string(address.port());
    setting.fingerprint = fingerprint_;
    return setting;
}

}  // namespace lumivane::test
