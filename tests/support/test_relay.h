// A real relay on loopback for integration tests: its own certificate, its own threads, the TCP
// greeting on the same port, and the ServerSetting that pins it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "connection/pinning/server_setting.h"
#include "connection/quic/transport_config.h"
#include "server/relay.h"

namespace lumivane::test {

class TestRelay {
  public:
    explicit TestRelay(relay::RelayConfig config = {}, quic::TransportConfig transport = {});
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    // The relay's address ("127.0.0.1:PORT") with its pinned fingerprint.
    ServerSetting setting() const;
    // The same pin, at another address (for example a UDP proxy in front of the relay).
    ServerSetting setting_at(const asio::ip::udp::endpoint& address) const;
    asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    const Fingerprint& fingerprint() const { return fingerprint_; }
    relay::RelayCounters counters() const { return relay_->counters(); }
    relay::Relay& relay() { return *relay_; }

  private:
    asio::io_context io_;
    std::unique_ptr<relay::Relay> relay_;
    asio::ip::tcp::acceptor greeting_;
    asio::ip::udp::endpoint endpoint_;
    Fingerprint fingerprint_{};
    std::vector<std::thread> threads_;
};

}  // namespace lumivane::test
