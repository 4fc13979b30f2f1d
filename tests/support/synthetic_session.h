// A synthetic Session against a real relay: a Host that sends media items and sound datagrams at
// a set rate, and Viewers that count what arrives and how late. Items carry their send instant
// (CLOCK_MONOTONIC, shared by every process of the machine), so Viewers in another process than the
// Host can time them too. For the relay's benchmarks and its abuse tests.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/link/link.h"
#include "protocol/join_code.h"

namespace lumivane::test {

struct StreamRates {
    int items_per_second = 60;
    std::size_t keyframe_bytes = 100'000;  // every 10 s
    std::size_t frame_bytes = 16'000;
    int datagrams_per_second = 100;
    std::size_t datagram_bytes = 160;  // a 10 ms Opus packet at 128 kbit/s
};

// What the Viewers of one process received. Any thread.
struct ViewerTally {
    std::mutex mutex;
    std::vector<double> latencies_ms;  // item sent → item read whole
    std::uint64_t items = 0;
    std::uint64_t item_bytes = 0;
    std::uint64_t datagrams = 0;

    // Forgets what arrived so far: a run counts from here.
    void restart() {
        std::lock_guard lock(mutex);
        latencies_ms.clear();
        items = item_bytes = datagrams = 0;
    }
};

struct HostTally {
    std::uint64_t items = 0;
    std::uint64_t item_bytes = 0;
    std::uint64_t datagrams = 0;
};

ServerSetting synthetic_setting(const std::string& server, const std::string& fingerprint_hex);

// Connects and starts a Session; the Link and its Join Code.
asio::awaitable<std::optional<std::pair<Link, JoinCode>>> start_host(ServerSetting setting);

// Sends for `seconds` at `rates`, keeping each item's stream until the relay acknowledged it as
// the Host's upload does; `tally` is updated as it goes (read it from the same thread only after
// this ends, or accept a racy read for progress lines).
asio::awaitable<void> stream_media(Link& host, StreamRates rates, double seconds,
                                   std::shared_ptr<HostTally> tally);

// Joins `code` and counts what arrives into `tally` until the connection ends.
asio::awaitable<std::optional<Link>> join_viewer(ServerSetting setting, JoinCode code,
                                                 std::shared_ptr<ViewerTally> tally);

// Resident bytes of any process of the machine.
std::int64_t process_resident_bytes(int pid);

}  // namespace lumivane::test
