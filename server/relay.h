// The relay: accepts QUIC connections, greets them, runs Sessions through the registry and fans the
// Host's media out to its Viewers. One slow Viewer never holds up the Host or the other Viewers:
// its stale frame streams are reset and the Host is asked for a keyframe.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "connection/quic/server.h"
#include "server/limits.h"
#include "server/metrics.h"
#include "server/registry.h"

namespace lumivane::relay {

// Application close codes the relay uses; clients see them as a close by the peer.
enum CloseCode : std::uint64_t {
    CLOSE_NORMAL = 0,
    CLOSE_PROTOCOL_ERROR = 1,     // a malformed or out-of-place control message
    CLOSE_TAKEN_OVER = 2,         // the Host resumed its Session on a new connection
    CLOSE_TOO_MANY_REFUSALS = 3,  // Join Codes guessed too quickly
    CLOSE_BUSY = 4,               // the relay (or this address) holds its maximum of Sessions
    CLOSE_OUTDATED = 5,           // answered PleaseUpdate
    CLOSE_OVER_BUDGET = 6,        // the client made the relay hold more than its share
};

struct RelayConfig {
    RegistryConfig registry;
    // Clients whose application version is older get PleaseUpdate naming this version.
    std::optional<std::string> minimum_version;
    // A Viewer whose forwarded frames are not all acknowledged after this long is behind.
    std::chrono::milliseconds stale_after{500};
    RelayBudgets budgets;
    JoinGuessLimits join_guessing;
    // A Host from which nothing (not even an acknowledgement of the relay's pings) has arrived for
    // this long is lost: its Viewers hear that it is reconnecting and the grace period starts.
    std::chrono::milliseconds host_silence_limit{3'000};
    // Time a new connection has to open its control stream and greet.
    std::chrono::milliseconds greeting_timeout{10'000};
    // The version named in PleaseUpdate when a client speaks another protocol version.
    std::string current_version = "2026.10.26-5";
};

// What the relay has done, for tests and benchmarks (a copy of some of `RelayMetrics`).
struct RelayCounters {
    std::uint64_t connections = 0;  // accepted so far
    std::uint64_t items_in = 0;
    std::uint64_t items_out = 0;
    std::uint64_t items_dropped = 0;  // not forwarded to a Viewer waiting for a keyframe
    std::uint64_t streams_reset = 0;  // stale streams of slow Viewers
    std::uint64_t datagrams_in = 0;
    std::uint64_t datagrams_out = 0;
    std::uint64_t items_lost = 0;        // given up in the Host's release order, or over a budget
    std::uint64_t items_from_cache = 0;  // sent to joining Viewers from their Host's keyframe cache
    // Streams and datagrams from connections that host nothing.
    std::uint64_t unsolicited_dropped = 0;
    std::uint64_t media_bytes_held = 0;  // now, against budgets.process_bytes
};

struct ClusterSetup;  // relay_cluster.h

class Relay {
  public:
    Relay(asio::any_io_executor executor, quic::Server server, RelayConfig config);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Makes this relay a node of a cluster; before `run`.
    void join_cluster(ClusterSetup setup);

    // Accepts connections until `stop`.
    asio::awaitable<void> run();
    // Stops accepting and closes every connection.
    void stop();

    // While draining the relay tells health checks that it takes no new Sessions; `stop` is what
    // ends the connections.
    void start_draining();
    bool draining() const;

    // New connections use this certificate and key; running ones keep theirs. Fails, keeping the
    // old pair, when the new one does not load.
    Status reload_identity(const quic::CertificateAndKey& identity);

    RelayCounters counters() const;
    const RelayMetrics& metrics() const;
    SessionGauges session_gauges() const;

  private:
    friend struct ClusterNode;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lumivane::relay
