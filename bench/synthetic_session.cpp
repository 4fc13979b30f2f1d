/*
 * Starts a relay process for the benchmarks in a temporary folder of its own and stops it when the
 * BenchRelay goes, relaunches this program for a client role, parses "--name value" options, and
 * runs a process of Viewers. viewers_process joins every Viewer inside one coroutine, with one
 * tally shared by all of them, then reports from that tally under its mutex, once a second or once
 * at the end.
 */
#include "bench/synthetic_session.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <sstream>

#include "bench/bench_support.h"
#include "protocol/media.h"

namespace lumivane::bench {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<std::unique_ptr<BenchRelay>> BenchRelay::start(const std::string& relay_path,
                                                      const std::string& name,
                                                      const std::vector<std::string>& extra_args) {
    // The process id in the folder's name keeps two runs of the same benchmark apart, e.g. "relay"
    // in process 4242 gives relay.4242 under the temporary directory.
    auto folder = std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> args{"--max-viewers", "255"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto relay = test::start_relay_process(relay_path, folder, args);
    if (!relay) {
        // No BenchRelay will own the folder on this path, so it is removed here.
        std::filesystem::remove_all(folder);
        return fail(relay.error());
    }
    return std::unique_ptr<BenchRelay>(new BenchRelay(std::move(folder), std::move(*relay)));
}

BenchRelay::~BenchRelay() {
    // The relay is stopped, with up to 5 s to exit, before its folder and certificate are removed.
    relay_.process->signal(SIGTERM);
    relay_.process->wait(std::chrono::seconds(5));
    std::filesystem::remove_all(folder_);
}

Result<std::unique_ptr<test::ChildProcess>> start_role(std::vector<std::string> args) {
    // The own executable's path becomes argv[0], so the child runs this same program with the
    // given role.
    args.insert(args.begin(), std::filesystem::read_symlink("/proc/self/exe").string());
    return test::ChildProcess::start(std::move(args));
}

std::vector<int> count_list(const std::map<std::string, std::string>& options,
                            const std::string& name, std::vector<int> defaults) {
    const auto given = options.find(name);
    if (given == options.end()) {
        return defaults;
    }
    std::vector<int> counts;
    std::stringstream list(given->second);
    // "1,2,4" gives {1, 2, 4}; an empty value gives no counts, and a non-numeric entry makes
    // std::stoi throw.
    for (std::string n; std::getline(list, n, ',');) {
        counts.push_back(std::stoi(n));
    }
    return counts;
}

std::map<std::string, std::string> named_options(int argc, char** argv) {
    std::map<std::string, std::string> named;
    // Arguments are taken in pairs from argv[1]; a trailing unpaired argument is ignored, and a
    // repeated name keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        named[argv[i]] = argv[i + 1];
    }
    return named;
}

int viewers_process(std::map<std::string, std::string> options) {
    const ServerSetting setting = bench_setting(options["--server"], options["--fingerprint"]);
    const auto code = parse_join_code(options["--code"]);
    const int count = std::stoi(options["--count"]);
    const double seconds = options.count("--seconds") ? std::stod(options["--seconds"]) : 0;
    return run_until_signal([&]() -> asio::awaitable<int> {
        auto tally = std::make_shared<ViewerTally>();
        std::vector<Link> links;
        // Joining stops at the first Viewer that fails, or never starts when the code does not
        // parse; both end in "failed" below.
        for (int i = 0; code && i < count; ++i) {
            auto link = co_await join_viewer(setting, *code, tally);
            if (!link) {
                break;
            }
            links.push_back(std::move(*link));
        }
        if (links.size() != static_cast<std::size_t>(count)) {
            std::printf("failed\n");
            std::fflush(stdout);
            co_return 1;
        }
        std::printf("joined\n");
        std::fflush(stdout);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (seconds > 0) {
            tally->restart();  // what arrived while the others joined is not part of the run
            // One second beyond the asked time, e.g. --seconds 10 waits 11 s.
            timer.expires_after(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(seconds + 1)));
            co_await timer.async_wait(asio::use_awaitable);
            // Held while reading and printing, so the counts on one line agree with each other.
            std::lock_guard lock(tally->mutex);
            const Percentiles late = percentiles(tally->latencies_ms);
            std::printf(
                "final %llu %llu %llu %.3f %.3f\n", static_cast<unsigned long long>(tally->items),
                static_cast<unsigned long long>(tally->item_bytes),
                static_cast<unsigned long long>(tally->datagrams), late.p50_ms, late.p99_ms);
            std::fflush(stdout);
            co_return 0;
        }
        for (;;) {
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            std::lock_guard lock(tally->mutex);
            // Only the latencies are emptied, so P99 covers the last second while items, bytes and
            // datagrams stay running totals.
            const Percentiles late = percentiles(std::exchange(tally->latencies_ms, {}));
            std::printf("received %llu %llu %llu %.2f\n",
                        static_cast<unsigned long long>(tally->items),
                        static_cast<unsigned long long>(tally->item_bytes),
                        static_cast<unsigned long long>(tally->datagrams), late.p99_ms);
            std::fflush(stdout);
        }
    });
}

}  // namespace lumivane::bench
