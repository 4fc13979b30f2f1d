// What the relay counts, as plain atomics that any thread bumps without the relay's lock, and
// their rendering in the Prometheus text format for the admin port. Nothing here names a client:
// no Join Code, token or address.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lumivane::relay {

// How each Join ended; every Join counts once.
enum class JoinResult { Joined, NoSuchSession, SessionFull, Throttled };
inline constexpr std::array<const char*, 4> JOIN_RESULT_NAMES = {"joined", "no_such_session",
                                                                 "session_full", "throttled"};

enum class ResumeResult { Resumed, SessionEnded };
inline constexpr std::array<const char*, 2> RESUME_RESULT_NAMES = {"resumed", "session_ended"};

// Why the relay closed a connection before or instead of serving it.
enum class ConnectionRefusal {
    NoControlStream,
    Malformed,
    Outdated,
    TooManySessions,
    TooManyRefusedJoins,
    NoRole,      // greeted, then neither hosted nor joined in time
    OverBudget,  // made the relay hold more than one client may
};
inline constexpr std::array<const char*, 7> REFUSAL_REASON_NAMES = {
    "no_control_stream",      "malformed", "outdated",   "too_many_sessions",
    "too_many_refused_joins", "no_role",   "over_budget"};

// A histogram with fixed bucket bounds, lock-free.
class DelayHistogram {
  public:
    static constexpr std::array<double, 12> BOUNDS_SECONDS = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5};

    void observe(std::chrono::nanoseconds delay);

    struct Snapshot {
        std::array<std::uint64_t, BOUNDS_SECONDS.size()> cumulative{};  // at or below each bound
        std::uint64_t count = 0;
        double sum_seconds = 0;
    };
    Snapshot snapshot() const;

  private:
    std::array<std::atomic<std::uint64_t>, BOUNDS_SECONDS.size() + 1> buckets_{};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sum_ns_{0};
};

struct RelayMetrics {
    template <class Enum, std::size_t N>
    struct ByLabel {
        std::array<std::atomic<std::uint64_t>, N> counts{};
        void add(Enum which) { ++counts[static_cast<std::size_t>(which)]; }
        std::uint64_t operator[](Enum which) const {
            return counts[static_cast<std::size_t>(which)].load();
        }
    };

    std::atomic<std::uint64_t> connections_open{0};
    std::atomic<std::uint64_t> connections_total{0};
    std::atomic<std::uint64_t> items_in{0};
    std::atomic<std::uint64_t> items_out{0};
    std::atomic<std::uint64_t> items_dropped{0};
    std::atomic<std::uint64_t> streams_reset{0};
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::uint64_t> datagrams_in{0};
    std::atomic<std::uint64_t> datagrams_out{0};
    std::atomic<std::uint64_t> items_lost{0};
    std::atomic<std::uint64_t> items_from_cache{0};
    std::atomic<std::uint64_t> unsolicited_dropped{0};
    ByLabel<JoinResult, JOIN_RESULT_NAMES.size()> joins;
    ByLabel<ResumeResult, RESUME_RESULT_NAMES.size()> resumes;
    ByLabel<ConnectionRefusal, REFUSAL_REASON_NAMES.size()> refused;
    // A Host's item fully received until its last byte is handed to a Viewer's connection.
    DelayHistogram forwarding_delay;
};

// A cluster node's links and directory at one instant.
struct ClusterGauges {
    std::uint64_t links_up = 0;       // to and from other nodes
    std::uint64_t subscriptions = 0;  // Sessions of this node fed to other nodes
    // Clients' packets passed to the node that holds their connection, and taken from others.
    std::uint64_t packets_forwarded = 0;
    std::uint64_t forwarded_packets_received = 0;
    bool directory_connected = false;
    std::chrono::microseconds directory_round_trip{0};
};

// The state of the Sessions at one instant, read from the registry.
struct SessionGauges {
    std::uint64_t sessions = 0;
    std::uint64_t viewers = 0;
    std::uint64_t sessions_in_grace = 0;
    std::uint64_t media_bytes = 0;
    std::optional<ClusterGauges> cluster = std::nullopt;  // on a cluster node only
};

// The /metrics page.
std::string render_metrics(const RelayMetrics& metrics, const SessionGauges& gauges,
                           std::uint64_t resident_bytes);

// This process's resident set size from /proc/self/statm; 0 when it cannot be read.
std::uint64_t resident_bytes();

}  // namespace lumivane::relay
