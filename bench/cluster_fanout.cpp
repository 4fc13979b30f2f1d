// cluster_fanout: one Host's media to Viewers spread over a cluster of three relay nodes (one
// Redis, nodes on 127.0.0.2, 127.0.0.3 and 127.0.0.4), beside the same load on one relay of its
// own.
//
// The Host (on the first node) sends 60 items per second at about 8 Mbit/s and 100 sound datagrams
// per second, as in relay_fanout; Viewer i joins node i mod 3, so two thirds of them are fed over
// the nodes' link. For each N it prints the forwarding latency (item sent → read whole by a
// Viewer, p50/p99), the items lost, and the relays' CPU (all nodes together) per Gbit/s delivered.
// Two more layouts put a UDP front (a user-space proxy) before the Host's node: through it, and
// with the Host's flow moved by the front to the second node, which passes every packet of the
// Host's connection on to the first over their link.
//
//   cluster_fanout --relay build/server/lumivane-relay [--seconds 5] [--viewers 3,6,12]
#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/synthetic_session.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay_process.h"

namespace lumivane::bench {
namespace {

using namespace std::chrono_literals;

struct Relays {
    std::vector<ServerSetting> nodes;  // the Host's first
    std::vector<int> pids;
    // When set, the Host connects through this front to the first node, which sends its flow to
    // the second node from then on when `moved`.
    quic::test_support::UdpProxy* front = nullptr;
    std::string fingerprint;
    asio::ip::udp::endpoint first, second;
    bool moved = false;
};

asio::ip::udp::endpoint udp_endpoint(const std::string& server) {
    return {asio::ip::make_address(server.substr(0, server.rfind(':'))),
            static_cast<unsigned short>(std::stoi(server.substr(server.rfind(':') + 1)))};
}

struct RunResult {
    Percentiles latency;
    std::uint64_t sent = 0, lost = 0;
    double relay_cpu_seconds = 0, streamed_seconds = 0, relayed_bytes = 0;
};

double relays_cpu_seconds(const Relays& relays) {
    double total = 0;
    for (const int pid : relays.pids) {
        total += process_cpu_seconds(pid);
    }
    return total;
}

asio::awaitable<std::optional<RunResult>> run(const Relays& relays, int viewers, double seconds) {
    auto executor = co_await asio::this_coro::executor;
    ServerSetting host_at = relays.nodes.front();
    if (relays.front) {
        relays.front->retarget(relays.first);
        host_at = bench_setting("127.0.0.1:" + std::to_string(relays.front->endpoint().port()),
                                relays.fingerprint);
    }
    auto host = co_await start_host(host_at);
    if (!host) {
        co_return std::nullopt;
    }
    if (relays.moved) {
        relays.front->retarget(relays.second);
    }
    auto tally = std::make_shared<ViewerTally>();
    std::vector<Link> links;
    for (int i = 0; i < viewers; ++i) {
        auto link =
            co_await join_viewer(relays.nodes[i % relays.nodes.size()], host->second, tally);
        if (!link) {
            co_return std::nullopt;
        }
        links.push_back(std::move(*link));
    }
    asio::steady_timer timer(executor);
    timer.expires_after(500ms);
    co_await timer.async_wait(asio::use_awaitable);
    tally->restart();
    const double cpu_start = relays_cpu_seconds(relays);
    const auto start = std::chrono::steady_clock::now();
    auto sent = std::make_shared<HostTally>();
    co_await stream_media(host->first, StreamRates{}, seconds, sent);
    RunResult result;
    result.streamed_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timer.expires_after(1s);  // late items still count within a second
    co_await timer.async_wait(asio::use_awaitable);
    result.relay_cpu_seconds = relays_cpu_seconds(relays) - cpu_start;
    {
        std::lock_guard lock(tally->mutex);
        result.latency = percentiles(tally->latencies_ms);
        result.sent = sent->items * viewers;
        result.lost = result.sent - std::min(result.sent, tally->items);
        result.relayed_bytes = static_cast<double>(tally->item_bytes) +
                               static_cast<double>(tally->datagrams) * StreamRates{}.datagram_bytes;
    }
    const ClientMessage end = client_message::EndSession{};
    (void)co_await send(host->first, end);
    for (auto& link : links) {
        link.connection.close(0);
    }
    host->first.connection.close(0);
    co_return result;
}

void print_run(const char* layout, int viewers, const std::optional<RunResult>& r) {
    if (!r) {
        std::printf("%-16s %8d  run failed\n", layout, viewers);
        return;
    }
    const double gbit = r->relayed_bytes * 8 / 1e9;
    std::printf("%-16s %8d %9.2f %9.2f %11llu %11llu %13.3f %17.3f\n", layout, viewers,
                r->latency.p50_ms, r->latency.p99_ms, static_cast<unsigned long long>(r->sent),
                static_cast<unsigned long long>(r->lost), gbit / r->streamed_seconds,
                gbit > 0 ? r->relay_cpu_seconds / gbit : 0);
    std::fflush(stdout);
}

int cluster_fanout(std::map<std::string, std::string> options) {
    const std::string relay_path = options["--relay"];
    if (relay_path.empty()) {
        std::fprintf(stderr, "usage: cluster_fanout --relay PATH [--seconds S] [--viewers 3,6]\n");
        return 2;
    }
    const double seconds = options.count("--seconds") ? std::stod(options["--seconds"]) : 5;
    const std::vector<int> counts = count_list(options, "--viewers", {3, 6, 12});

    auto single = BenchRelay::start(relay_path, "cluster_fanout_single");
    if (!single) {
        std::fprintf(stderr, "%s\n", single.error().c_str());
        return 1;
    }
    Relays one;
    one.nodes = {bench_setting((*single)->process().server, (*single)->process().fingerprint)};
    one.pids = {(*single)->process().process->pid()};

    auto redis = test::RedisServer::start();
    if (!redis) {
        std::fprintf(stderr, "%s\n", redis.error().c_str());
        return 1;
    }
    const auto folder =
        std::filesystem::temp_directory_path() / ("cluster_fanout_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "secret") << "the benchmark's cluster secret";
    // A secret every user could read is refused.
    std::filesystem::permissions(folder / "secret", std::filesystem::perms::owner_read);
    std::vector<test::RelayProcess> nodes;
    Relays cluster;
    std::string port = "0";
    for (const std::string ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        auto node = test::start_relay_node(
            relay_path, folder, ip + ":" + port,
            {"--redis", (*redis)->address(), "--node-id", "bench-" + ip, "--node-link", ip + ":0",
             "--cluster-secret-file", (folder / "secret").string(), "--max-viewers", "255"});
        if (!node) {
            std::fprintf(stderr, "%s\n", node.error().c_str());
            std::filesystem::remove_all(folder);
            return 1;
        }
        port = node->server.substr(node->server.rfind(':') + 1);
        cluster.nodes.push_back(bench_setting(node->server, node->fingerprint));
        cluster.pids.push_back(node->process->pid());
        nodes.push_back(std::move(*node));
    }

    quic::test_support::UdpProxy front(udp_endpoint(nodes[0].server));
    Relays fronted = cluster;
    fronted.front = &front;
    fronted.fingerprint = nodes[0].fingerprint;
    fronted.first = udp_endpoint(nodes[0].server);
    fronted.second = udp_endpoint(nodes[1].server);
    Relays moved = fronted;
    moved.moved = true;

    std::printf(
        "cluster_fanout: 1 Host at ~8 Mbit/s (60 items/s) + 100 datagrams/s, %.0f s per run;"
        " Viewers on one relay, or spread over 3 nodes (Host on the first; through a UDP front;"
        " its flow moved by the front to the second node, which forwards it)\n",
        seconds);
    std::printf("%-16s %8s %9s %9s %11s %11s %13s %17s\n", "layout", "viewers", "p50 ms", "p99 ms",
                "items sent", "items lost", "Gbit/s out", "relays CPU s/Gbit");
    for (const int n : counts) {
        for (const auto& [layout, relays] :
             {std::pair<const char*, const Relays*>{"one relay", &one},
              std::pair<const char*, const Relays*>{"3-node cluster", &cluster},
              std::pair<const char*, const Relays*>{"3 nodes, front", &fronted},
              std::pair<const char*, const Relays*>{"3 nodes, moved", &moved}}) {
            run_until_signal([&, relays = relays, layout = layout]() -> asio::awaitable<int> {
                auto r = co_await run(*relays, n, seconds);
                print_run(layout, n, r);
                co_return r ? 0 : 1;
            });
        }
    }
    nodes.clear();
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace
}  // namespace lumivane::bench

int main(int argc, char** argv) {
    return lumivane::bench::cluster_fanout(lumivane::bench::named_options(argc, argv));
}
