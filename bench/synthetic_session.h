// A synthetic Session for the relay benchmarks: a Host that sends media items and sound datagrams
// at a set rate, and Viewers that count what arrives and how late. Items carry their send instant
// (CLOCK_MONOTONIC, shared by every process of the machine), so Viewers in another process than the
// Host can time them too.
#pragma once

#include <signal.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"  // process_cpu_seconds
#include "connection/link/link.h"
#include "protocol/join_code.h"
#include "tests/support/relay_process.h"
#include "tests/support/synthetic_session.h"

namespace lumivane::bench {

using test::HostTally;
using test::join_viewer;
using test::process_resident_bytes;
using test::start_host;
using test::stream_media;
using test::StreamRates;
using test::ViewerTally;
inline ServerSetting bench_setting(const std::string& server, const std::string& fingerprint_hex) {
    return test::synthetic_setting(server, fingerprint_hex);
}

// A relay process for the benchmarks (255 Viewers a Session allowed), with a fresh certificate in
// a temporary folder of its own; stopped, and the folder removed, when this goes.
class BenchRelay {
  public:
    // Fails with the relay's output when it does not come up. `extra_args` go after the usual
    // options: limits lifted for a benchmark, for one.
    static Result<std::unique_ptr<BenchRelay>> start(
        const std::string& relay_path, const std::string& name,
        const std::vector<std::string>& extra_args = {});
    ~BenchRelay();
    BenchRelay(const BenchRelay&) = delete;
    BenchRelay& operator=(const BenchRelay&) = delete;

    const test::RelayProcess& process() const { return relay_; }

  private:
    BenchRelay(std::filesystem::path folder, test::RelayProcess relay)
        : folder_(std::move(folder)), relay_(std::move(relay)) {}
    std::filesystem::path folder_;
    test::RelayProcess relay_;
};

// This benchmark's program again in a process of its own, with `args` (a --role and its options):
// for clients whose load is kept, and measured, apart from the relay's and the benchmark's own.
Result<std::unique_ptr<test::ChildProcess>> start_role(std::vector<std::string> args);

// Runs the coroutine `body()` on an io_context with two threads until it ends or SIGTERM/SIGINT.
template <typename Body>
int run_until_signal(Body body) {
    asio::io_context io;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
    int code = 1;
    asio::co_spawn(io, body(), [&](std::exception_ptr, int result) {
        code = result;
        io.stop();
    });
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    return code;
}

// A process of Viewers, for benchmarks that keep the Viewers' load apart from the Host's:
//   PROGRAM --role viewers --server ADDR --fingerprint HEX --code CODE --count N [--seconds S]
// joins N Viewers, prints "joined", then once a second "received ITEMS BYTES DATAGRAMS P99_MS" (the
// latency over that second); with --seconds it instead ends after S + 1 seconds with one line
// "final ITEMS BYTES DATAGRAMS P50_MS P99_MS" over the whole run. `options` holds the command
// line's "--name value" pairs.
int viewers_process(std::map<std::string, std::string> options);
std::map<std::string, std::string> named_options(int argc, char** argv);
// The counts of a list option such as `--viewers 1,2,4`, or `defaults` without it.
std::vector<int> count_list(const std::map<std::string, std::string>& options,
                            const std::string& name, std::vector<int> defaults);

}  // namespace lumivane::bench
