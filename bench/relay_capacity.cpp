// relay_capacity: how many Sessions one relay process holds on this machine, and what each costs
// in memory and CPU.
//
// Client processes hold N Sessions of one Host and V Viewers each, many on one event loop. Every
// Host sends what a mostly still screen makes: 300 kbit/s of picture, 30 items/s by default (a
// 40 kB keyframe every 10 s, 1,120-byte frames), and 100 sound datagrams/s (10 ms of Opus at
// 128 kbit/s). Each N runs on a fresh relay, so that its idle RSS is its own, with the per-address
// limits lifted (every client comes from 127.0.0.1). For each N it prints the relay's RSS, its RSS
// per connection above idle once joined and while streaming, its CPU and CPU per Session while
// every Host streams, the forwarding latency (item sent by a Host → read whole by a Viewer; p99 of
// the worst client process), the items and sound datagrams lost, and apart the client processes'
// CPU and the whole machine's (other programs of a shared machine show there). It stops at the
// first N that loses items, passes 50 ms at p99, or where the relay and the clients together take
// 90 % of the cores: then the clients can drive no more, and the relay's CPU per Session is the
// figure to extrapolate from.
//
//   relay_capacity --relay build/server/lumivane-relay [--seconds 10] [--viewers 1]
//                  [--sessions 10,20,30,40,50,70,100,200,400,700,1000,1400,2000]
//                  [--client-processes 2]
//                  [--items-per-second 30] [--keyframe-cache-kb N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/synthetic_session.h"
#include "tests/support/relay_process.h"

namespace lumivane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A mostly still screen: 300 kbit/s of picture, a 40 kB keyframe every 10 s (as the synthetic Host
// sends them) and small frames between, and 10 ms Opus packets at 128 kbit/s.
StreamRates still_screen(int items_per_second) {
    constexpr std::size_t KEYFRAME_BYTES = 40'000, PICTURE_BYTES_PER_10_S = 300'000 / 8 * 10;
    const auto frames = static_cast<std::size_t>(10 * items_per_second - 1);
    return {items_per_second, KEYFRAME_BYTES, (PICTURE_BYTES_PER_10_S - KEYFRAME_BYTES) / frames,
            100, 160};
}

constexpr double MAX_P99_MS = 50;
// With the relay and the clients together this busy, the machine has no core left for more
// clients: what other programs of a shared machine take shows in its busy share, not here.
constexpr double CORES_FULL = 0.9;

// What one client process reports after its run: its "final" line.
struct ClientReport {
    std::uint64_t items_sent = 0, datagrams_sent = 0;  // times its Viewers per Host
    std::uint64_t items = 0, datagrams = 0;            // received by its Viewers
    double p50_ms = 0, p99_ms = 0;
};

asio::awaitable<void> stream_after(Link& host, Clock::duration delay, StreamRates rates,
                                   double seconds, std::shared_ptr<HostTally> tally,
                                   std::shared_ptr<std::atomic<int>> streaming) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_await stream_media(host, rates, seconds, tally);
    streaming->fetch_sub(1);
}

//   PROGRAM --role sessions --server ADDR --fingerprint HEX --count N --viewers V --seconds S
//           --items-per-second F
// starts N Sessions with V Viewers each, prints "joined", and on SIGUSR1 streams from every Host
// for S seconds, the Hosts' starts spread over the first second as independent screens' are;
// then prints "final ITEMS_SENT DATAGRAMS_SENT ITEMS DATAGRAMS P50_MS P99_MS".
int sessions_process(std::map<std::string, std::string> options) {
    const ServerSetting setting = bench_setting(options["--server"], options["--fingerprint"]);
    const int count = std::stoi(options["--count"]);
    const int viewers = std::stoi(options["--viewers"]);
    const double seconds = std::stod(options["--seconds"]);
    const StreamRates rates = still_screen(std::stoi(options["--items-per-second"]));
    return run_until_signal([&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        // Before "joined": the go signal would otherwise end the process.
        asio::signal_set go(executor, SIGUSR1);
        auto received = std::make_shared<ViewerTally>();
        std::vector<std::unique_ptr<Link>> hosts;
        std::vector<Link> viewer_links;
        for (int i = 0; i < count; ++i) {
            auto host = co_await start_host(setting);
            if (!host) {
                break;
            }
            for (int v = 0; v < viewers; ++v) {
                if (auto link = co_await join_viewer(setting, host->second, received)) {
                    viewer_links.push_back(std::move(*link));
                }
            }
            hosts.push_back(std::make_unique<Link>(std::move(host->first)));
        }
        if (hosts.size() != static_cast<std::size_t>(count) ||
            viewer_links.size() != static_cast<std::size_t>(count * viewers)) {
            std::printf("failed after %zu Hosts and %zu Viewers\n", hosts.size(),
                        viewer_links.size());
            std::fflush(stdout);
            co_return 1;
        }
        std::printf("joined\n");
        std::fflush(stdout);
        co_await go.async_wait(asio::use_awaitable);
        received->restart();

        auto streaming = std::make_shared<std::atomic<int>>(count);
        std::vector<std::shared_ptr<HostTally>> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(std::make_shared<HostTally>());
            asio::co_spawn(
                executor,
                stream_after(*hosts[i], std::chrono::duration_cast<Clock::duration>(1s) * i / count,
                             rates, seconds, sent.back(), streaming),
                asio::detached);
        }
        asio::steady_timer timer(executor);
        while (streaming->load() > 0) {
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Late items still count as delivered if they arrive within a second.
        timer.expires_after(1s);
        co_await timer.async_wait(asio::use_awaitable);

        ClientReport report;
        for (const auto& host : sent) {
            report.items_sent += host->items * viewers;
            report.datagrams_sent += host->datagrams * viewers;
        }
        {
            std::lock_guard lock(received->mutex);
            const Percentiles late = percentiles(received->latencies_ms);
            report.items = received->items;
            report.datagrams = received->datagrams;
            report.p50_ms = late.p50_ms;
            report.p99_ms = late.p99_ms;
        }
        std::printf("final %llu %llu %llu %llu %.3f %.3f\n",
                    static_cast<unsigned long long>(report.items_sent),
                    static_cast<unsigned long long>(report.datagrams_sent),
                    static_cast<unsigned long long>(report.items),
                    static_cast<unsigned long long>(report.datagrams), report.p50_ms,
                    report.p99_ms);
        std::fflush(stdout);
        for (auto& link : viewer_links) {
            link.connection.close(0);
        }
        for (auto& host : hosts) {
            host->connection.close(0);
        }
        co_return 0;
    });
}

struct Setup {
    std::string relay_path;
    std::vector<std::string> relay_args;
    double seconds = 10;
    int viewers = 1;
    // On two cores, more processes only add switches between their threads: at 20 Sessions the
    // clients took 49 % of a core in 2 processes, 54-63 % in 4 and 86 % in 8.
    int client_processes = 2;
    int items_per_second = 30;
};

// CPU seconds so far of the relay, of the client processes together, and of the machine.
struct CpuSample {
    double relay = 0, clients = 0;
    MachineCpu machine;
};

struct StepResult {
    std::int64_t idle_rss = 0, joined_rss = 0, streaming_rss = 0;
    // Over the seconds in which every Host streams, in cores.
    double relay_cores = 0, clients_cores = 0, machine_busy = 0;  // machine: fraction of all cores
    ClientReport total;  // p50: the median client process's; p99: the worst one's
};

CpuSample sample(int relay_pid, const std::vector<std::unique_ptr<test::ChildProcess>>& clients) {
    CpuSample s{process_cpu_seconds(relay_pid), 0, machine_cpu()};
    for (const auto& client : clients) {
        s.clients += process_cpu_seconds(client->pid());
    }
    return s;
}

Result<StepResult> run_step(const Setup& how, int sessions) {
    auto relay = BenchRelay::start(how.relay_path, "relay_capacity", how.relay_args);
    if (!relay) {
        return fail(relay.error());
    }
    const test::RelayProcess& process = (*relay)->process();
    const int relay_pid = process.process->pid();
    StepResult result;
    std::this_thread::sleep_for(300ms);
    result.idle_rss = process_resident_bytes(relay_pid);

    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    const int processes = std::min(how.client_processes, sessions);
    for (int p = 0; p < processes; ++p) {
        const int share = sessions / processes + (p < sessions % processes ? 1 : 0);
        auto client =
            start_role({"--role", "sessions", "--server", process.server, "--fingerprint",
                        process.fingerprint, "--count", std::to_string(share), "--viewers",
                        std::to_string(how.viewers), "--seconds", std::to_string(how.seconds),
                        "--items-per-second", std::to_string(how.items_per_second)});
        if (!client) {
            return fail(client.error());
        }
        clients.push_back(std::move(*client));
    }
    const auto join_deadline = 30s + 20ms * sessions * (1 + how.viewers);
    for (auto& client : clients) {
        if (client->read_line(join_deadline) != "joined") {
            return fail("a client process did not join: " + client->transcript());
        }
    }
    std::this_thread::sleep_for(1s);  // joins' keyframes delivered, handshakes' memory released
    result.joined_rss = process_resident_bytes(relay_pid);

    const auto go = Clock::now();
    for (auto& client : clients) {
        client->signal(SIGUSR1);
    }
    // Every Host streams from the first second to the last.
    std::this_thread::sleep_until(go + 1s);
    const CpuSample from = sample(relay_pid, clients);
    std::this_thread::sleep_until(go + std::chrono::duration<double>(how.seconds));
    const CpuSample to = sample(relay_pid, clients);
    result.streaming_rss = process_resident_bytes(relay_pid);
    const double window = how.seconds - 1;
    result.relay_cores = (to.relay - from.relay) / window;
    result.clients_cores = (to.clients - from.clients) / window;
    result.machine_busy =
        (to.machine.busy - from.machine.busy) / (to.machine.total - from.machine.total);

    std::vector<double> p50s;
    for (auto& client : clients) {
        const auto line =
            client->read_until([](const std::string& l) { return l.rfind("final ", 0) == 0; }, 60s);
        if (!line) {
            return fail("a client process did not finish: " + client->transcript());
        }
        ClientReport r;
        std::istringstream fields(line->substr(6));
        fields >> r.items_sent >> r.datagrams_sent >> r.items >> r.datagrams >> r.p50_ms >>
            r.p99_ms;
        result.total.items_sent += r.items_sent;
        result.total.datagrams_sent += r.datagrams_sent;
        result.total.items += std::min(r.items, r.items_sent);
        result.total.datagrams += std::min(r.datagrams, r.datagrams_sent);
        result.total.p99_ms = std::max(result.total.p99_ms, r.p99_ms);
        p50s.push_back(r.p50_ms);
    }
    std::sort(p50s.begin(), p50s.end());
    result.total.p50_ms = p50s[p50s.size() / 2];
    for (auto& client : clients) {
        client->wait(10s);
    }
    return result;
}

int capacity(std::map<std::string, std::string> options) {
    Setup how;
    how.relay_path = options["--relay"];
    if (how.relay_path.empty()) {
        std::fprintf(stderr,
                     "usage: relay_capacity --relay PATH [--seconds S] [--viewers V] "
                     "[--sessions 50,100,200] [--client-processes P] [--items-per-second F] "
                     "[--keyframe-cache-kb N]\n");
        return 2;
    }
    if (options.count("--seconds")) {
        how.seconds = std::max(3.0, std::stod(options["--seconds"]));
    }
    if (options.count("--viewers")) {
        how.viewers = std::stoi(options["--viewers"]);
    }
    if (options.count("--items-per-second")) {
        how.items_per_second = std::clamp(std::stoi(options["--items-per-second"]), 1, 60);
    }
    if (options.count("--client-processes")) {
        how.client_processes = std::max(1, std::stoi(options["--client-processes"]));
    }
    const std::vector<int> steps = count_list(
        options, "--sessions", {10, 20, 30, 40, 50, 70, 100, 200, 400, 700, 1000, 1400, 2000});
    // One address holds every client here: the limits per address and the totals are lifted, the
    // media budget and the Viewers' and Hosts' own budgets are the relay's defaults.
    for (const char* lifted : {"--max-sessions", "--max-connections", "--sessions-per-address",
                               "--retry-from-handshakes"}) {
        how.relay_args.insert(how.relay_args.end(), {lifted, "1000000"});
    }
    for (const char* uncapped : {"--max-connections-per-address", "--max-handshakes"}) {
        how.relay_args.insert(how.relay_args.end(), {uncapped, "0"});
    }
    if (options.count("--keyframe-cache-kb")) {
        how.relay_args.insert(how.relay_args.end(),
                              {"--keyframe-cache-kb", options["--keyframe-cache-kb"]});
    }
    const unsigned cores = std::thread::hardware_concurrency();

    std::printf(
        "relay_capacity: Sessions of 1 Host + %d Viewer(s) at 300 kbit/s (%d items/s of %zu bytes, "
        "40 kB keyframe every 10 s) + 100 sound datagrams/s; %d client processes; %.0f s per "
        "step, CPU over the last %.0f s; keyframe cache %s KB; %u cores\n",
        how.viewers, how.items_per_second, still_screen(how.items_per_second).frame_bytes,
        how.client_processes, how.seconds, how.seconds - 1,
        options.count("--keyframe-cache-kb") ? options["--keyframe-cache-kb"].c_str() : "4096",
        cores);
    std::printf("%8s %6s %8s %8s %9s %9s %8s %10s %8s %8s %7s %7s %7s %9s\n", "sessions", "conns",
                "idle MB", "RSS MB", "KB/conn", "KB/conn", "relay", "relay", "clients", "machine",
                "p50", "p99", "items", "datagrams");
    std::printf("%8s %6s %8s %8s %9s %9s %8s %10s %8s %8s %7s %7s %7s %9s\n", "", "", "", "",
                "joined", "streaming", "CPU %", "%/Session", "CPU %", "busy %", "ms", "ms", "lost",
                "lost");
    std::fflush(stdout);

    int largest_clean = 0;
    double cores_per_session = 0, kb_per_connection = 0;
    std::string stop = "every step passed";
    for (int sessions : steps) {
        auto step = run_step(how, sessions);
        if (!step) {
            std::printf("%8d  step failed: %s\n", sessions, step.error().c_str());
            stop = "the clients could not start " + std::to_string(sessions) + " Sessions";
            break;
        }
        const StepResult& r = *step;
        const int connections = sessions * (1 + how.viewers);
        auto per_connection_kb = [&](std::int64_t rss) {
            return static_cast<double>(rss - r.idle_rss) / 1024.0 / connections;
        };
        const std::uint64_t items_lost = r.total.items_sent - r.total.items;
        const std::uint64_t datagrams_lost = r.total.datagrams_sent - r.total.datagrams;
        std::printf(
            "%8d %6d %8.1f %8.1f %9.1f %9.1f %8.1f %10.4f %8.1f %8.1f %7.2f %7.2f %7llu "
            "%9llu\n",
            sessions, connections, r.idle_rss / 1e6, r.streaming_rss / 1e6,
            per_connection_kb(r.joined_rss), per_connection_kb(r.streaming_rss),
            r.relay_cores * 100, r.relay_cores * 100 / sessions, r.clients_cores * 100,
            r.machine_busy * 100, r.total.p50_ms, r.total.p99_ms,
            static_cast<unsigned long long>(items_lost),
            static_cast<unsigned long long>(datagrams_lost));
        std::fflush(stdout);
        if (items_lost > 0 || r.total.p99_ms > MAX_P99_MS) {
            stop = (items_lost > 0 ? "items lost at " : "p99 past 50 ms at ") +
                   std::to_string(sessions) + " Sessions";
            if (r.machine_busy >= CORES_FULL) {
                char busy[120];
                std::snprintf(
                    busy, sizeof busy,
                    ", with the machine %.0f %% busy (%.0f %% not the "
                    "relay's or the clients')",
                    r.machine_busy * 100,
                    (r.machine_busy * cores - r.relay_cores - r.clients_cores) * 100 / cores);
                stop += busy;
            }
            break;
        }
        largest_clean = sessions;
        cores_per_session = r.relay_cores / sessions;
        kb_per_connection = per_connection_kb(r.streaming_rss);
        if (r.relay_cores + r.clients_cores >= CORES_FULL * cores) {
            stop = "the relay and the clients take the machine's cores at " +
                   std::to_string(sessions) + " Sessions: the client processes can drive no more";
            break;
        }
    }
    std::printf("stopped: %s\n", stop.c_str());
    std::printf("largest N without lost items and with p99 under 50 ms: %d Sessions\n",
                largest_clean);
    if (cores_per_session > 0) {
        std::printf(
            "there: relay CPU %.4f %% of a core per Session, %.1f KB RSS per connection; "
            "the relay's CPU alone would fill one core at ~%.0f Sessions, %u cores at "
            "~%.0f\n",
            cores_per_session * 100, kb_per_connection, 1 / cores_per_session, cores,
            cores / cores_per_session);
    }
    return 0;
}

}  // namespace
}  // namespace lumivane::bench

int main(int argc, char** argv) {
    auto options = lumivane::bench::named_options(argc, argv);
    if (options["--role"] == "sessions") {
        return lumivane::bench::sessions_process(options);
    }
    return lumivane::bench::capacity(options);
}
