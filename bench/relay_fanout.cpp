// relay_fanout: how the relay carries one Host to N Viewers on this machine.
//
// A synthetic Host sends 60 media items per second at about 8 Mbit/s (a 100 kB keyframe every 10 s,
// the rest about 16 kB) and 100 sound datagrams per second through a real lumivane-relay process;
// N Viewers on loopback receive them. For each N it prints the item delivery latency (p50/p99), the
// items lost, and the relay's CPU seconds per Viewer per second of streaming; at the end, the
// largest N without loss.
//
//   relay_fanout --relay build/server/lumivane-relay [--seconds 5] [--viewers 1,2,4,8,16]
// The relay runs with --max-viewers 255 so that larger N can be tried.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/link/deadline.h"
#include "connection/link/link.h"
#include "connection/quic/certificate.h"
#include "protocol/media.h"

namespace lumivane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ITEMS_PER_SECOND = 60;
constexpr size_t KEYFRAME_BYTES = 100'000;
constexpr size_t FRAME_BYTES = 16'000;
constexpr int DATAGRAMS_PER_SECOND = 100;
constexpr size_t DATAGRAM_BYTES = 160;  // a 10 ms Opus packet at 128 kbit/s

const StreamDescription STREAM{{VideoCodec::H264, 1920, 1080, 60},
                               AudioFormat{AudioCodec::Opus, 48000, 2}};

double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Shared {
    std::mutex mutex;
    std::vector<double> latencies_ms;
    std::uint64_t items_received = 0;
    std::uint64_t datagrams_received = 0;
    std::atomic<bool> stop{false};
};

// A frame item whose payload starts with the send instant, so the Viewer can time its delivery.
Bytes frame_item(bool keyframe, std::uint64_t sequence) {
    media_item::Frame frame;
    frame.keyframe = keyframe;
    frame.timestamp = std::chrono::microseconds(sequence * 16'667);
    frame.payload.assign(keyframe ? KEYFRAME_BYTES : FRAME_BYTES, 0x5A);
    const auto sent = Clock::now().time_since_epoch().count();
    std::memcpy(frame.payload.data(), &sent, sizeof sent);
    return write_item(frame);
}

asio::awaitable<void> viewer_items(quic::Connection connection, std::shared_ptr<Shared> shared) {
    for (;;) {
        auto stream = co_await connection.accept_uni();
        if (!stream)
            co_return;
        auto bytes = co_await stream->read_to_end(MAX_MEDIA_ITEM_BYTES);
        if (!bytes || bytes->size() < 11 + 8)
            continue;
        Clock::rep sent = 0;
        std::memcpy(&sent, bytes->data() + 11, sizeof sent);
        const double ms = std::chrono::duration<double, std::milli>(
                              Clock::now().time_since_epoch() - Clock::duration(sent))
                              .count();
        std::lock_guard lock(shared->mutex);
        shared->latencies_ms.push_back(ms);
        ++shared->items_received;
    }
}

asio::awaitable<void> viewer_datagrams(quic::Connection connection,
                                       std::shared_ptr<Shared> shared) {
    for (;;) {
        auto datagram = co_await connection.receive_datagram();
        if (!datagram)
            co_return;
        std::lock_guard lock(shared->mutex);
        ++shared->datagrams_received;
    }
}

// Keeps a sent stream until the relay has acknowledged it, as the Host's upload does.
asio::awaitable<void> settle(quic::SendStream stream) {
    (void)co_await stream.done();
}

struct RunResult {
    int viewers;
    double p50_ms, p99_ms;
    std::uint64_t sent, lost, datagrams_sent, datagrams_lost;
    double relay_cpu_per_viewer_second;
};

asio::awaitable<std::optional<RunResult>> run(ServerSetting setting, int viewers, double seconds,
                                              pid_t relay_pid) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>();
    const LinkOptions options{"2026.10.26-5", {}};

    auto host_op = connect(setting, options);
    auto host = co_await std::move(host_op);
    if (!host) {
        std::fprintf(stderr, "host: %s\n", host.error().text().c_str());
        co_return std::nullopt;
    }
    const ClientMessage start = client_message::StartSession{STREAM};
    auto started = co_await request(*host, start);
    if (!started || !std::holds_alternative<server_message::SessionStarted>(*started)) {
        co_return std::nullopt;
    }
    const JoinCode code = std::get<server_message::SessionStarted>(*started).code;

    std::vector<Link> links;
    for (int i = 0; i < viewers; ++i) {
        auto op = connect(setting, options);
        auto link = co_await std::move(op);
        if (!link)
            co_return std::nullopt;
        const ClientMessage join = client_message::Join{code};
        auto joined = co_await request(*link, join);
        if (!joined || !std::holds_alternative<server_message::Joined>(*joined))
            co_return std::nullopt;
        asio::co_spawn(executor, viewer_items(link->connection, shared), asio::detached);
        asio::co_spawn(executor, viewer_datagrams(link->connection, shared), asio::detached);
        links.push_back(std::move(*link));
    }
    // Let the join's keyframe requests and counts settle.
    asio::steady_timer timer(executor);
    timer.expires_after(300ms);
    co_await timer.async_wait(asio::use_awaitable);

    const double cpu_start = cpu_seconds(relay_pid);
    const auto start_time = Clock::now();
    std::uint64_t items = 0, datagrams = 0;
    const auto total_items = static_cast<std::uint64_t>(seconds * ITEMS_PER_SECOND);
    const auto total_datagrams = static_cast<std::uint64_t>(seconds * DATAGRAMS_PER_SECOND);
    while (items < total_items || datagrams < total_datagrams) {
        const auto item_due =
            start_time + std::chrono::microseconds(items * 1'000'000 / ITEMS_PER_SECOND);
        const auto datagram_due =
            start_time + std::chrono::microseconds(datagrams * 1'000'000 / DATAGRAMS_PER_SECOND);
        const bool item_next =
            items < total_items && (datagrams >= total_datagrams || item_due <= datagram_due);
        timer.expires_at(item_next ? item_due : datagram_due);
        co_await timer.async_wait(asio::use_awaitable);
        if (item_next) {
            const Bytes item = frame_item(items % (10 * ITEMS_PER_SECOND) == 0, items);
            auto stream = co_await host->connection.open_uni();
            if (stream) {
                auto written = co_await stream->write(item, true);
                (void)written;
                asio::co_spawn(executor, settle(std::move(*stream)), asio::detached);
            }
            ++items;
        } else {
            const Bytes opus(DATAGRAM_BYTES, 0x33);
            const Bytes datagram = write_sound(std::chrono::milliseconds(datagrams * 10), opus);
            (void)host->connection.send_datagram(datagram);
            ++datagrams;
        }
    }
    const double streamed = std::chrono::duration<double>(Clock::now() - start_time).count();
    // Late items still count as delivered if they arrive within a second.
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
    const double cpu = cpu_seconds(relay_pid) - cpu_start;

    RunResult result{};
    result.viewers = viewers;
    {
        std::lock_guard lock(shared->mutex);
        auto& l = shared->latencies_ms;
        std::sort(l.begin(), l.end());
        result.p50_ms = l.empty() ? 0 : l[l.size() / 2];
        result.p99_ms = l.empty() ? 0 : l[std::min(l.size() - 1, l.size() * 99 / 100)];
        result.sent = items * viewers;
        result.lost = result.sent - std::min(result.sent, shared->items_received);
        result.datagrams_sent = datagrams * viewers;
        result.datagrams_lost =
            result.datagrams_sent - std::min(result.datagrams_sent, shared->datagrams_received);
    }
    result.relay_cpu_per_viewer_second = cpu / streamed / viewers;

    const ClientMessage end = client_message::EndSession{};
    (void)co_await send(*host, end);
    for (auto& link : links)
        link.connection.close(0);
    host->connection.close(0);
    co_return result;
}

}  // namespace
}  // namespace lumivane::bench

int main(int argc, char** argv) {
    using namespace lumivane;
    using namespace lumivane::bench;
    std::string relay_path;
    double seconds = 5;
    std::vector<int> counts = {1, 2, 4, 8, 16};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--relay")
            relay_path = value;
        else if (name == "--seconds")
            seconds = std::stod(value);
        else if (name == "--viewers") {
            counts.clear();
            std::stringstream list(value);
            for (std::string n; std::getline(list, n, ',');)
                counts.push_back(std::stoi(n));
        }
    }
    if (relay_path.empty()) {
        std::fprintf(stderr, "usage: relay_fanout --relay PATH [--seconds S] [--viewers 1,2,4]\n");
        return 2;
    }

    const auto dir =
        std::filesystem::temp_directory_path() / ("relay_fanout." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto identity = quic::generate_certificate();
    std::ofstream(dir / "cert.pem") << identity->certificate_pem;
    std::ofstream(dir / "key.pem") << identity->private_key_pem;
    const int port = 20000 + getpid() % 20000;
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const char* relay_argv[] = {relay_path.c_str(), "--listen",      listen.c_str(), "--cert",
                                cert.c_str(),       "--key",         key.c_str(),    "--log-level",
                                "warning",          "--max-viewers", "255",          nullptr};
    pid_t relay_pid = 0;
    if (posix_spawn(&relay_pid, relay_path.c_str(), nullptr, nullptr,
                    const_cast<char**>(relay_argv), environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    std::this_thread::sleep_for(300ms);

    ServerSetting setting;
    setting.address = listen;
    setting.fingerprint = *quic::certificate_fingerprint(identity->certificate_pem);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });

    std::printf(
        "relay_fanout: 1 Host at ~8 Mbit/s (60 items/s, 100 kB keyframe every 10 s, 16 kB frames)"
        " + 100 datagrams/s, %.0f s per run\n",
        seconds);
    std::printf("%8s %10s %10s %12s %10s %14s %22s\n", "viewers", "p50 ms", "p99 ms", "items sent",
                "items lost", "datagrams lost", "relay CPU s/viewer/s");
    int largest_clean = 0;
    for (int n : counts) {
        std::promise<std::optional<RunResult>> done;
        auto future = done.get_future();
        asio::co_spawn(io, run(setting, n, seconds, relay_pid),
                       [&](std::exception_ptr e, std::optional<RunResult> r) {
                           if (e)
                               done.set_value(std::nullopt);
                           else
                               done.set_value(r);
                       });
        auto result = future.get();
        if (!result) {
            std::printf("%8d  run failed\n", n);
            continue;
        }
        std::printf("%8d %10.2f %10.2f %12llu %10llu %14llu %22.4f\n", n, result->p50_ms,
                    result->p99_ms, static_cast<unsigned long long>(result->sent),
                    static_cast<unsigned long long>(result->lost),
                    static_cast<unsigned long long>(result->datagrams_lost),
                    result->relay_cpu_per_viewer_second);
        if (result->lost == 0)
            largest_clean = std::max(largest_clean, n);
    }
    std::printf("largest N without lost items: %d\n", largest_clean);

    guard.reset();
    io.stop();
    worker.join();
    kill(relay_pid, SIGTERM);
    waitpid(relay_pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
