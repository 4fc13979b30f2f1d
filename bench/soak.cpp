// soak: memory over hours. A real relay process carries one synthetic Host (~8 Mbit/s: 60 items/s
// with a keyframe every 10 s, 100 sound datagrams/s) to N Viewers for a chosen time. The Host, one
// Viewer and the other Viewers run in processes of their own, so that the resident memory of the
// relay, the Host and a Viewer can be sampled apart; after a warm-up, growth per hour is the slope
// of a least-squares line through the samples, printed beside the bytes relayed.
//
//   soak --relay build/server/lumivane-relay [--minutes 20] [--viewers 8] [--warmup 60] [--every 5]
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "bench/bench_support.h"
#include "bench/synthetic_session.h"
#include "tests/support/relay_process.h"

namespace lumivane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs as the Host child. It prints "code X" once the Host is up, or "failed", then streams media
// for --seconds. Meanwhile a detached coroutine prints the running totals "sent items bytes
// datagrams" once a second, and main_role reads both kinds of line from this process's output.
int host_role(std::map<std::string, std::string> opts) {
    const ServerSetting setting = bench_setting(opts["--server"], opts["--fingerprint"]);
    const double seconds = std::stod(opts["--seconds"]);
    return run_until_signal([&]() -> asio::awaitable<int> {
        auto host = co_await start_host(setting);
        if (!host) {
            std::printf("failed\n");
            std::fflush(stdout);
            co_return 1;
        }
        // The flush matters because the parent waits only 10 s for this line and takes the join
        // code from after "code ".
        std::printf("code %s\n", display(host->second).c_str());
        std::fflush(stdout);
        auto tally = std::make_shared<HostTally>();
        auto executor = co_await asio::this_coro::executor;
        // The reporter holds the tally by shared_ptr so the counts stay valid for as long as it
        // runs. It loops without end rather than stopping when streaming does.
        asio::co_spawn(
            executor,
            [tally]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                for (;;) {
                    timer.expires_after(1s);
                    co_await timer.async_wait(asio::use_awaitable);
                    std::printf("sent %llu %llu %llu\n",
                                static_cast<unsigned long long>(tally->items),
                                static_cast<unsigned long long>(tally->item_bytes),
                                static_cast<unsigned long long>(tally->datagrams));
                    std::fflush(stdout);
                }
            },
            asio::detached);
        // stream_media adds to the tally as it sends. The printed numbers are therefore
        // cumulative, and a reader needs only the newest "sent" line.
        co_await stream_media(host->first, StreamRates{}, seconds, tally);
        co_return 0;
    });
}

// The newest numbers a child printed after `prefix`.
std::vector<double> latest(test::ChildProcess& child, const std::string& prefix,
                           std::vector<double> last) {
    // Drains every line the child has ready, each read waiting at most 50 ms, and keeps the
    // numbers of the last line that starts with the prefix. If no such line came, `last` is
    // returned unchanged, so callers pass the previous values to carry them forward. For example,
    // "sent 10 160000 17" followed by "sent 70 1200000 100" yields {70, 1200000, 100}.
    while (auto line = child.read_line(50ms)) {
        if (line->rfind(prefix, 0) != 0) {
            continue;
        }
        std::istringstream fields(line->substr(prefix.size()));
        last.clear();
        // Parsing stops at the first token that is not a number, so a malformed line gives a
        // shorter vector.
        for (double v; fields >> v;) {
            last.push_back(v);
        }
    }
    return last;
}

// Ordinary least-squares slope of y over x, with x in seconds, scaled by 3600 into y per hour.
// Fewer than two points, or a zero denominator (all x equal), gives 0. For (0,100) and (10,110):
// n=2, sx=10, sy=210, sxx=100, sxy=1100. That makes the numerator 100 and the denominator 100, so
// the slope is 1 per second, or 3600 per hour.
double slope_per_hour(const std::vector<std::pair<double, double>>& points) {
    if (points.size() < 2) {
        return 0;
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double n = static_cast<double>(points.size());
    const double denominator = n * sxx - sx * sx;
    return denominator == 0 ? 0 : (n * sxy - sx * sy) / denominator * 3600;
}

int main_role(std::map<std::string, std::string> opts) {
    const std::string relay_path = opts["--relay"];
    if (relay_path.empty()) {
        std::fprintf(stderr, "usage: soak --relay PATH [--minutes M] [--viewers N] [--warmup S] "
                             "[--every S]\n");
        return 2;
    }
    const double minutes = opts.count("--minutes") ? std::stod(opts["--minutes"]) : 20;
    const int viewers = opts.count("--viewers") ? std::stoi(opts["--viewers"]) : 8;
    const double warmup = opts.count("--warmup") ? std::stod(opts["--warmup"]) : 60;
    const double every = opts.count("--every") ? std::stod(opts["--every"]) : 5;

    auto started = BenchRelay::start(relay_path, "soak");
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    const test::RelayProcess* relay = &(*started)->process();
    const std::vector<std::string> server{"--server", relay->server, "--fingerprint",
                                          relay->fingerprint};
    auto spawn = [&](std::vector<std::string> args) {
        args.insert(args.end(), server.begin(), server.end());
        return start_role(std::move(args));
    };
    // The Host streams 30 s longer than the soak, so it is still sending while the Viewers join
    // and through the last sample.
    auto host = spawn({"--role", "host", "--seconds", std::to_string(minutes * 60 + 30)});
    const auto code_line = host ? (*host)->read_line(10s) : std::nullopt;
    if (!code_line || code_line->rfind("code ", 0) != 0) {
        std::fprintf(stderr, "the Host did not start\n");
        return 1;
    }
    const std::string code = code_line->substr(5);
    // One Viewer gets a process of its own so its resident memory can be sampled apart from the
    // others, which share a second process.
    auto sampled = spawn({"--role", "viewers", "--count", "1", "--code", code});
    auto others = spawn({"--role", "viewers", "--count", std::to_string(viewers - 1), "--code", code});
    // Only the arrival of a line within the timeout is checked, not what it says.
    if (!sampled || !others || !(*sampled)->read_line(20s) || !(*others)->read_line(60s)) {
        std::fprintf(stderr, "the Viewers did not join\n");
        return 1;
    }

    // Items sent before the Viewers were in are nobody's loss.
    const double sent_before_join = latest(**host, "sent ", {0, 0, 0})[0];
    std::printf("soak: 1 Host at ~8 Mbit/s + 100 datagrams/s to %d Viewers for %.0f min; RSS every "
                "%.0f s, growth fitted after %.0f s\n",
                viewers, minutes, every, warmup);
    std::printf("%8s %12s %12s %12s %14s %12s\n", "seconds", "relay MB", "Host MB", "Viewer MB",
                "relayed GB", "p99 ms");
    const int pids[] = {relay->process->pid(), (*host)->pid(), (*sampled)->pid()};
    std::vector<std::pair<double, double>> growth[3];
    // The "received" vectors start with four zeros so that reads of seen[0] (items), seen[1]
    // (bytes) and seen[3] (p99) are valid before any line arrives.
    std::vector<double> sent{0, 0, 0}, seen{0, 0, 0, 0}, seen_others{0, 0, 0, 0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(minutes * 60);
    int line = 0;
    while (Clock::now() < end) {
        // Each step takes `every` plus the time spent draining the children and reading memory, so
        // the number of samples can fall short of minutes*60/every.
        std::this_thread::sleep_for(std::chrono::duration<double>(every));
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        sent = latest(**host, "sent ", sent);
        seen = latest(**sampled, "received ", seen);
        seen_others = latest(**others, "received ", seen_others);
        double mb[3];
        for (int i = 0; i < 3; ++i) {
            const double bytes = static_cast<double>(process_resident_bytes(pids[i]));
            mb[i] = bytes / 1e6;
            // Samples taken before the warm-up are printed but kept out of the fit, so start-up
            // allocation does not show as growth.
            if (t >= warmup) {
                growth[i].emplace_back(t, bytes);
            }
        }
        const double relayed = (seen[1] + seen_others[1]) / 1e9;
        // Prints about once a minute; with every=5, that is every 12th sample. The max(1, ...)
        // keeps the modulus at least 1 when every exceeds 60 s.
        if (line++ % std::max(1, static_cast<int>(60 / every)) == 0) {
            std::printf("%8.0f %12.1f %12.1f %12.1f %14.2f %12.2f\n", t, mb[0], mb[1], mb[2],
                        relayed, seen[3]);
            std::fflush(stdout);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double relayed = seen[1] + seen_others[1];
    // Only items sent after the join are expected, once for each Viewer. Because the Host reports
    // once a second, the comparison is good to about ±1 s.
    const double items_expected = (sent[0] - sent_before_join) * viewers;
    const double items_received = seen[0] + seen_others[0];
    std::printf("\nrelayed %.2f GB in %.0f s (%.1f Mbit/s to the Viewers); items sent %.0f, "
                "received %.0f of the %.0f sent after the Viewers joined (±1 s)\n",
                relayed / 1e9, elapsed, relayed * 8 / elapsed / 1e6, sent[0], items_received,
                items_expected);
    const char* names[] = {"relay", "Host", "Viewer"};
    std::printf("%8s %16s %18s\n", "process", "RSS at end MB", "growth MB/hour");
    for (int i = 0; i < 3; ++i) {
        // The end figure is the last fitted sample, or 0 if no sample passed the warm-up.
        const double last = growth[i].empty() ? 0 : growth[i].back().second / 1e6;
        std::printf("%8s %16.1f %18.2f\n", names[i], last, slope_per_hour(growth[i]) / 1e6);
    }
    // Each child gets SIGTERM and up to 5 s to exit.
    for (auto* child : {host->get(), sampled->get(), others->get()}) {
        child->signal(SIGTERM);
        child->wait(5s);
    }
    return 0;
}

}  // namespace
}  // namespace lumivane::bench

// Dispatches on --role: "host" and "viewers" are the roles main_role passes to start_role, and
// with no role the program runs the soak itself.
int main(int argc, char** argv) {
    auto opts = lumivane::bench::named_options(argc, argv);
    if (opts["--role"] == "host") {
        return lumivane::bench::host_role(opts);
    }
    if (opts["--role"] == "viewers") {
        return lumivane::bench::viewers_process(opts);
    }
    return lumivane::bench::main_role(opts);
}
