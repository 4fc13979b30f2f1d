// relay_fanout: how the relay carries one Host to N Viewers on this machine.
//
// A synthetic Host sends 60 media items per second at about 8 Mbit/s (a 100 kB keyframe every 10 s,
// the rest about 16 kB) and 100 sound datagrams per second through a real lumivane-relay process;
// N Viewers on loopback receive them. For each N it prints the forwarding latency (item sent by the
// Host → read whole by a Viewer, p50/p99), the items and datagrams lost, the relay's CPU per Viewer
// per second and per Gbit/s relayed; at the end, the largest N without loss.
//
//   relay_fanout --relay build/server/lumivane-relay [--seconds 5] [--viewers 1,2,4,8,16]
//                [--viewer-process 1]
// With --viewer-process 1 the Viewers run in a process of their own, so that the benchmark's own
// connections do not crowd out the relay on a small machine. The relay runs with --max-viewers 255.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/synthetic_session.h"
#include "tests/support/relay_process.h"

namespace lumivane::bench {
namespace {

using namespace std::chrono_literals;

struct RunResult {
    double p50_ms = 0, p99_ms = 0;
    std::uint64_t sent = 0, lost = 0, datagrams_sent = 0, datagrams_lost = 0;
    double relay_cpu_seconds = 0, streamed_seconds = 0, relayed_bytes = 0;
};

struct Run {
    std::string server, fingerprint;
    int relay_pid = 0;
    double seconds = 5;
    bool viewer_process = false;
};

// Counts from a separate Viewer process: its "final" line.
struct Received {
    std::uint64_t items = 0, bytes = 0, datagrams = 0;
    double p50_ms = 0, p99_ms = 0;
};

asio::awaitable<std::optional<RunResult>> run(Run how, int viewers) {
    auto executor = co_await asio::this_coro::executor;
    const ServerSetting setting = bench_setting(how.server, how.fingerprint);
    auto host = co_await start_host(setting);
    if (!host) {
        co_return std::nullopt;
    }
    const JoinCode code = host->second;
    auto tally = std::make_shared<ViewerTally>();
    std::vector<Link> links;
    std::unique_ptr<test::ChildProcess> viewer_process;
    if (how.viewer_process) {
        auto started =
            start_role({"--role", "viewers", "--server", how.server, "--fingerprint",
                        how.fingerprint, "--code", display(code), "--count",
                        std::to_string(viewers), "--seconds", std::to_string(how.seconds + 0.3)});
        if (!started || (*started)->read_line(60s) != "joined") {
            co_return std::nullopt;
        }
        viewer_process = std::move(*started);
    } else {
        for (int i = 0; i < viewers; ++i) {
            auto link = co_await join_viewer(setting, code, tally);
            if (!link) {
                co_return std::nullopt;
            }
            links.push_back(std::move(*link));
        }
    }
    // Let the join's keyframe requests and counts settle.
    asio::steady_timer timer(executor);
    timer.expires_after(300ms);
    co_await timer.async_wait(asio::use_awaitable);
    tally->restart();

    const double cpu_start = process_cpu_seconds(how.relay_pid);
    const auto start = std::chrono::steady_clock::now();
    auto sent = std::make_shared<HostTally>();
    co_await stream_media(host->first, StreamRates{}, how.seconds, sent);
    RunResult result{};
    result.streamed_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Late items still count as delivered if they arrive within a second.
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
    result.relay_cpu_seconds = process_cpu_seconds(how.relay_pid) - cpu_start;

    Received received;
    if (viewer_process) {
        const auto line = viewer_process->read_until(
            [](const std::string& l) { return l.rfind("final ", 0) == 0; }, 10s);
        if (!line) {
            co_return std::nullopt;
        }
        std::istringstream fields(line->substr(6));
        fields >> received.items >> received.bytes >> received.datagrams >> received.p50_ms >>
            received.p99_ms;
    } else {
        std::lock_guard lock(tally->mutex);
        const Percentiles late = percentiles(tally->latencies_ms);
        received = {tally->items, tally->item_bytes, tally->datagrams, late.p50_ms, late.p99_ms};
    }
    result.p50_ms = received.p50_ms;
    result.p99_ms = received.p99_ms;
    result.sent = sent->items * viewers;
    result.lost = result.sent - std::min(result.sent, received.items);
    result.datagrams_sent = sent->datagrams * viewers;
    result.datagrams_lost =
        result.datagrams_sent - std::min(result.datagrams_sent, received.datagrams);
    result.relayed_bytes = static_cast<double>(received.bytes) +
                           static_cast<double>(received.datagrams) * StreamRates{}.datagram_bytes;

    const ClientMessage end = client_message::EndSession{};
    (void)co_await send(host->first, end);
    for (auto& link : links) {
        link.connection.close(0);
    }
    host->first.connection.close(0);
    co_return result;
}

int fanout(std::map<std::string, std::string> options) {
    const std::string relay_path = options["--relay"];
    if (relay_path.empty()) {
        std::fprintf(stderr,
                     "usage: relay_fanout --relay PATH [--seconds S] [--viewers 1,2,4] "
                     "[--viewer-process 1]\n");
        return 2;
    }
    Run how;
    if (options.count("--seconds")) {
        how.seconds = std::stod(options["--seconds"]);
    }
    how.viewer_process = options["--viewer-process"] == "1";
    const std::vector<int> counts = count_list(options, "--viewers", {1, 2, 4, 8, 16});

    auto started = BenchRelay::start(relay_path, "relay_fanout");
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    const test::RelayProcess* relay = &(*started)->process();
    how.server = relay->server;
    how.fingerprint = relay->fingerprint;
    how.relay_pid = relay->process->pid();

    std::printf(
        "relay_fanout: 1 Host at ~8 Mbit/s (60 items/s, 100 kB keyframe every 10 s, 16 kB frames)"
        " + 100 datagrams/s, %.0f s per run, Viewers %s\n",
        how.seconds, how.viewer_process ? "in a process of their own" : "in this process");
    std::printf("%8s %9s %9s %11s %11s %15s %13s %17s\n", "viewers", "p50 ms", "p99 ms",
                "items sent", "items lost", "datagrams lost", "Gbit/s out", "relay CPU s/Gbit");
    int largest_clean = 0;
    for (int n : counts) {
        auto result = run_until_signal([&]() -> asio::awaitable<int> {
            auto r = co_await run(how, n);
            if (!r) {
                std::printf("%8d  run failed\n", n);
                co_return 1;
            }
            const double gbit = r->relayed_bytes * 8 / 1e9;
            std::printf("%8d %9.2f %9.2f %11llu %11llu %15llu %13.3f %17.3f\n", n, r->p50_ms,
                        r->p99_ms, static_cast<unsigned long long>(r->sent),
                        static_cast<unsigned long long>(r->lost),
                        static_cast<unsigned long long>(r->datagrams_lost),
                        gbit / r->streamed_seconds, gbit > 0 ? r->relay_cpu_seconds / gbit : 0);
            std::fflush(stdout);
            co_return r->lost == 0 ? 0 : 3;
        });
        if (result == 0) {
            largest_clean = std::max(largest_clean, n);
        }
    }
    std::printf("largest N without lost items: %d\n", largest_clean);
    return 0;
}

}  // namespace
}  // namespace lumivane::bench

int main(int argc, char** argv) {
    auto options = lumivane::bench::named_options(argc, argv);
    if (options["--role"] == "viewers") {
        return lumivane::bench::viewers_process(options);
    }
    return lumivane::bench::fanout(options);
}
