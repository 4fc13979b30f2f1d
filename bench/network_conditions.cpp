// Lumivane on the networks people have: one Session per condition in the network laboratory (the
// relay, the Host and each Viewer on machines of their own), beside ffmpeg's x11grab → libx264
// (ultrafast, zerolatency, the same 3 Mbit/s) → SRT (its default 120 ms latency) → ffmpeg over the
// same links. The Host's screen shows a counter changed every 2 ms; each Viewer reads it from
// every decoded picture, so each picture's capture to decode time is known. Per condition and
// system it prints frames shown per second, freezes (no new picture for over 200 ms: how many,
// and the longest), capture to decode p50 and p95, and for ours the Host's bitrate over time and,
// after an outage, the time from the link's return to a moving picture. Ours also carries a tone as
// the Host's system sound; the first Viewer plays it into a sound server of its own, whose output
// is recorded and searched for gaps (10 ms blocks without the tone: how many gaps over 60 ms, and
// the longest), beside the share of sound packets that never reached it. Each condition runs
// several times, since one loss pattern hits a keyframe and another does not: the spread is shown.
//
// Needs root (network namespaces). Starts its own Xvfb.
//   network_conditions [--runs 3] [--seconds 20] [--only NAME] [--ours-only] [--verbose] [--still]
// The program also runs itself as a Viewer inside a laboratory machine:
//   network_conditions --viewer CODE SERVER FINGERPRINT
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/clock_window.h"
#include "bench/shell_pipeline.h"
#include "bench/x11_animation.h"
#include "client/audio_in/linux/test_support/tone.h"
#include "client/audio_in/test_support/tone_level.h"
#include "client/capture/linux/test_support/xvfb.h"
#include "client/cli/basic_commands.h"
#include "client/cli/watch_command.h"
#include "connection/pinning/server_setting.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "tests/support/child_process.h"
#include "tests/support/http_request.h"
#include "tests/support/network_lab.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/relay_process.h"

namespace {

using namespace lumivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quic::test_support::Impairment;
using quic::test_support::UdpProxy;

constexpr uint16_t WIDTH = 1280, HEIGHT = 720;
constexpr auto FREEZE = 200ms;
constexpr uint16_t SRT_PORT = 9000;
constexpr double TONE_HZ = 440;
constexpr double TONE_AMPLITUDE = 0.25;
constexpr auto SOUND_GAP = 60ms;

struct Outage {
    std::chrono::seconds at;
    std::chrono::seconds length;
};

struct Condition {
    const char* name;
    Impairment host_link{};          // both ways, between the Host and the rest
    uint64_t host_uplink_bps = 0;    // 0: as fast as the machine goes
    std::optional<Outage> outage{};  // of the Host's link
    int viewers = 1;
    uint64_t last_viewer_downlink_bps = 0;  // the last Viewer's, when there are several
};

const std::vector<Condition>& conditions() {
    static const std::vector<Condition> all = {
        {.name = "clean"},
        {.name = "50 ms round trip", .host_link = {.delay = 25ms}},
        {.name = "150 ms +-30 ms jitter", .host_link = {.delay = 75ms, .jitter = 15ms}},
        {.name = "1 % loss, 50 ms rtt", .host_link = {.delay = 25ms, .loss = 0.01}},
        {.name = "5 % loss, 50 ms rtt", .host_link = {.delay = 25ms, .loss = 0.05}},
        {.name = "burst loss, 50 ms rtt",
         .host_link = {.delay = 25ms, .loss = 0.005, .burst = 0.75}},
        {.name = "1 % reordering, 50 ms rtt", .host_link = {.delay = 25ms, .reorder = 0.01}},
        {.name = "uplink 3 Mbit/s", .host_uplink_bps = 3'000'000},
        {.name = "one Viewer at 2 Mbit/s", .viewers = 3, .last_viewer_downlink_bps = 2'000'000},
        {.name = "link down 2 s", .outage = Outage{8s, 2s}},
        {.name = "link down 10 s", .outage = Outage{8s, 10s}},
        {.name = "Wi-Fi 20+-15 ms, 0.5 %",
         .host_link = {.delay = 10ms, .jitter = 7ms, .loss = 0.005}},
    };
    return all;
}

// ---- The Viewer, run inside a laboratory machine -------------------------------------------

// Prints "picture COUNTER NANOSECONDS" for each decoded picture (COUNTER -1 when unreadable), the
// steady clock's reading when it came out of the decoder, beside the watch command's own lines.
int run_viewer(const char* code, const char* server, const char* fingerprint) {
    const std::vector<std::string_view> options{"--server", server, "--fingerprint", fingerprint};
    auto setting = server_from_options(options);
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 2;
    }
    WatchOptions watch;
    watch.on_picture = [&](const DecodedPicture& picture) {
        const auto counter = bench::read_counter(picture);
        const auto at = Clock::now().time_since_epoch();
        std::printf("picture %d %lld\n", counter ? int(*counter) : -1,
                    static_cast<long long>(std::chrono::nanoseconds(at).count()));
        std::fflush(stdout);
    };
    return watch_headless(code, *setting, std::move(watch));
}

// ---- What one run saw --------------------------------------------------------------------------

struct Seen {
    uint16_t counter;
    Clock::time_point at;
};

struct RunFigures {
    double fps = 0;
    int freezes = 0;
    double longest_freeze_ms = 0;
    double p50_ms = 0, p95_ms = 0;
    std::optional<double> moving_after_return_ms;  // outages only
    bool reconnecting_shown = false;
    std::string bitrate;            // ours: "3.0 → 1.5 (2.1 s) → …"
    std::optional<int> sound_gaps;  // ours, first Viewer: gaps over SOUND_GAP
    std::optional<double> longest_sound_gap_ms;
    std::optional<double> sound_lost_percent;  // ours, first Viewer: packets that never arrived
    bool failed = false;
    std::string why;
};

// Figures from the new pictures a Viewer saw between `from` and `to`, with the counter's paint
// times from `clock`.
RunFigures figures_of(const std::vector<Seen>& seen, bench::ClockWindow& clock,
                      Clock::time_point from, Clock::time_point to,
                      std::optional<Clock::time_point> link_back) {
    RunFigures figures;
    std::vector<double> latency;
    std::optional<uint16_t> last;
    std::optional<Clock::time_point> previous;
    int shown = 0;
    for (const Seen& s : seen) {
        if (s.at < from || s.at > to || last == s.counter) {
            continue;
        }
        last = s.counter;
        const Clock::time_point painted = clock.painted(s.counter);
        latency.push_back(std::chrono::duration<double, std::milli>(s.at - painted).count());
        ++shown;
        const Clock::time_point gap_start = previous.value_or(from);
        if (s.at - gap_start > FREEZE) {
            ++figures.freezes;
            figures.longest_freeze_ms =
                std::max(figures.longest_freeze_ms,
                         std::chrono::duration<double, std::milli>(s.at - gap_start).count());
        }
        previous = s.at;
        if (link_back && !figures.moving_after_return_ms && painted >= *link_back) {
            figures.moving_after_return_ms =
                std::chrono::duration<double, std::milli>(s.at - *link_back).count();
        }
    }
    if (previous && to - *previous > FREEZE) {
        ++figures.freezes;
        figures.longest_freeze_ms =
            std::max(figures.longest_freeze_ms,
                     std::chrono::duration<double, std::milli>(to - *previous).count());
    }
    figures.fps = shown / std::chrono::duration<double>(to - from).count();
    const bench::Percentiles p = bench::percentiles(latency);
    figures.p50_ms = p.p50_ms;
    figures.p95_ms = p.p95_ms;
    return figures;
}

// The gaps in a recording of the tone: runs of 10 ms blocks where its level is under a third of
// what was played. A concealed loss still sounds like the tone; silence and noise do not.
void add_sound_gaps(RunFigures& figures, std::span<const float> interleaved) {
    const std::vector<float> left = test::left_channel(interleaved);
    constexpr size_t BLOCK = 480;
    // The recording's first and last moments are the record stream's own start and end.
    constexpr size_t EDGE = 20 * BLOCK;
    int gaps = 0;
    double longest_ms = 0;
    double run_ms = 0;
    const auto close_run = [&] {
        gaps += run_ms > std::chrono::duration<double, std::milli>(SOUND_GAP).count() ? 1 : 0;
        longest_ms = std::max(longest_ms, run_ms);
        run_ms = 0;
    };
    for (size_t at = EDGE; at + BLOCK + EDGE <= left.size(); at += BLOCK) {
        const double level = test::tone_level(std::span(left).subspan(at, BLOCK), TONE_HZ);
        if (level < TONE_AMPLITUDE / 3) {
            run_ms += 10;
        } else {
            close_run();
        }
    }
    close_run();
    figures.sound_gaps = gaps;
    figures.longest_sound_gap_ms = longest_ms;
}

// The share of the Host's sound packets (100 a second) that the Viewer's once-a-second lines did
// not count as received between `from` and `to`.
std::optional<double> sound_lost_percent(
    const std::vector<std::pair<Clock::time_point, std::string>>& lines, Clock::time_point from,
    Clock::time_point to) {
    static const std::regex packets(R"(, (\d+) sound packets)");
    double received = 0;
    std::smatch m;
    for (const auto& [when, line] : lines) {
        if (when > from && when <= to && std::regex_search(line, m, packets)) {
            received += std::stod(m[1].str());
        }
    }
    const double expected = 100 * std::chrono::duration<double>(to - from).count();
    return expected > 0 ? std::optional(std::max(0.0, 100 * (1 - received / expected)))
                        : std::nullopt;
}

// Reads a child's lines on a thread of its own until it ends, noting each with its time.
class LineReader {
  public:
    explicit LineReader(std::unique_ptr<test::ChildProcess> child) : child_(std::move(child)) {
        thread_ = std::thread([this] {
            while (!done_) {
                auto line = child_->read_line(200ms);
                if (!line) {
                    if (child_->wait(0s)) {
                        break;
                    }
                    continue;
                }
                std::lock_guard lock(mutex_);
                lines_.emplace_back(Clock::now(), std::move(*line));
            }
        });
    }
    ~LineReader() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    test::ChildProcess& child() { return *child_; }
    std::vector<std::pair<Clock::time_point, std::string>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::unique_ptr<test::ChildProcess> child_;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::vector<Seen> pictures_in(const std::vector<std::pair<Clock::time_point, std::string>>& lines) {
    std::vector<Seen> seen;
    for (const auto& [when, line] : lines) {
        int counter = -1;
        long long ns = 0;
        if (std::sscanf(line.c_str(), "picture %d %lld", &counter, &ns) == 2 && counter >= 0) {
            seen.push_back(
                {static_cast<uint16_t>(counter), Clock::time_point(std::chrono::nanoseconds(ns))});
        }
    }
    return seen;
}

// "3.0 → 1.5 (2.1 s) → 0.8 (4.2 s)": the Host's bitrate in Mbit/s, each change with its time.
std::string bitrate_history(const std::vector<std::pair<Clock::time_point, std::string>>& lines,
                            Clock::time_point start) {
    static const std::regex bitrate(
        R"(^Bitrate: (\d+\.\d)( of \d+\.\d Mbps, for your upload| Mbps)$)");
    std::string history;
    std::smatch m;
    for (const auto& [when, line] : lines) {
        if (std::regex_match(line, m, bitrate)) {
            char text[48];
            if (history.empty()) {
                std::snprintf(text, sizeof text, "%s", m[1].str().c_str());
            } else {
                std::snprintf(text, sizeof text, " > %s (%.1f s)", m[1].str().c_str(),
                              std::chrono::duration<double>(when - start).count());
            }
            history += text;
        }
    }
    return history;
}

struct Setup {
    std::string relay_path;
    std::string cli_path;
    std::string self_path;
    std::string display;
    std::filesystem::path folder;
    int seconds = 20;
    bool verbose = false;  // each run's lines from the Host and the first Viewer
    bool still = false;    // a still screen but for the counter, as a shared document is
    // The sound servers of the Host's machine (the tone plays into its speakers) and of the
    // Viewers (each plays into its own null sink "viewerN" there).
    test::PulseDaemon* host_sound = nullptr;
    test::PulseDaemon* viewer_sound = nullptr;
};

asio::ip::udp::endpoint endpoint_of(const std::string& address, uint16_t port) {
    return {asio::ip::make_address(address), port};
}

// The laboratory of one run: the relay's, the Host's and the Viewers' machines, with the links
// the condition gives them, and the Host's proxy, which impairs its traffic both ways.
struct RunLab {
    std::unique_ptr<test::NetworkLab> lab;
    std::unique_ptr<UdpProxy> proxy;
};

Result<RunLab> make_lab(const Condition& condition, int viewers) {
    RunLab side;
    auto lab = test::NetworkLab::create();
    if (!lab) {
        return fail(lab.error());
    }
    side.lab = std::move(*lab);
    std::vector<std::string> machines{"relay", "host"};
    for (int v = 1; v <= viewers; ++v) {
        machines.push_back("viewer" + std::to_string(v));
    }
    for (const std::string& machine : machines) {
        if (auto added = side.lab->add_machine(machine); !added) {
            return fail(added.error());
        }
    }
    if (condition.host_uplink_bps) {
        if (auto limited = side.lab->limit_uplink("host", condition.host_uplink_bps); !limited) {
            return fail(limited.error());
        }
    }
    if (condition.last_viewer_downlink_bps && viewers > 1) {
        if (auto limited = side.lab->limit_downlink("viewer" + std::to_string(viewers),
                                                    condition.last_viewer_downlink_bps);
            !limited) {
            return fail(limited.error());
        }
    }
    return side;
}

Result<void> start_proxy(RunLab& side, const Condition& condition,
                         const asio::ip::udp::endpoint& target, int run) {
    auto entered = side.lab->enter("host", [&] {
        side.proxy = std::make_unique<UdpProxy>(target, asio::ip::address_v4::any());
    });
    if (!entered) {
        return entered;
    }
    side.proxy->impair(UdpProxy::Direction::ToServer, condition.host_link, 2 * run + 1);
    side.proxy->impair(UdpProxy::Direction::ToClient, condition.host_link, 2 * run + 2);
    return {};
}

// Joining and what piles up at the start (the first keyframe, a receiver still probing its input)
// are not what is measured: the run starts 3 s after the first picture, or after 10 s without one.
template <class AnySeen>
Clock::time_point settled(AnySeen any_seen) {
    const auto waited = Clock::now();
    while (Clock::now() - waited < 10s && !any_seen()) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(3s);
    return Clock::now();
}

// The run's length: long enough for 5 s after an outage.
std::chrono::seconds run_length(const Setup& setup, const Condition& condition) {
    const std::chrono::seconds asked(setup.seconds);
    return condition.outage ? std::max(asked, condition.outage->at + condition.outage->length + 5s)
                            : asked;
}

// Cuts the Host's link for the outage's length at its time; gives the instant it came back.
std::optional<Clock::time_point> run_for(const Setup& setup, const Condition& condition,
                                         test::NetworkLab& lab, Clock::time_point start) {
    std::optional<Clock::time_point> back;
    if (condition.outage) {
        std::this_thread::sleep_until(start + condition.outage->at);
        (void)lab.set_link_up("host", false);
        std::this_thread::sleep_for(condition.outage->length);
        (void)lab.set_link_up("host", true);
        back = Clock::now();
    }
    std::this_thread::sleep_until(start + run_length(setup, condition));
    return back;
}

// Ours: the relay, `lumivane-cli host` sharing the screen, and the Viewers, each on its machine.
std::vector<RunFigures> run_ours(const Setup& setup, const Condition& condition, int run,
                                 bench::ClockWindow& clock) {
    const auto failed = [&](std::string why) {
        RunFigures f;
        f.failed = true;
        f.why = std::move(why);
        return std::vector<RunFigures>(static_cast<size_t>(condition.viewers), f);
    };
    auto side = make_lab(condition, condition.viewers);
    if (!side) {
        return failed(side.error());
    }
    auto relay =
        test::start_relay_node(setup.relay_path, setup.folder, side->lab->address("relay") + ":0",
                               {"--admin", "127.0.0.1:0"}, side->lab->command_in("relay", {}));
    if (!relay) {
        return failed(relay.error());
    }
    if (auto proxied = start_proxy(*side, condition,
                                   endpoint_of(side->lab->address("relay"), relay->port), run);
        !proxied) {
        return failed(proxied.error());
    }
    auto host_process = test::ChildProcess::start(
        side->lab->command_in(
            "host", {setup.cli_path, "host", "--source", "0", "--software-encoder", "--server",
                     "127.0.0.1:" + std::to_string(side->proxy->endpoint().port()), "--fingerprint",
                     relay->fingerprint, "--audio", "system"}),
        {"DISPLAY=" + setup.display, "PULSE_SERVER=" + setup.host_sound->server()});
    if (!host_process) {
        return failed(host_process.error());
    }
    const std::string code = (*host_process)->read_line(20s).value_or("");
    if (!std::regex_match(code, std::regex("^[A-Z0-9]{3}-[A-Z0-9]{3}$"))) {
        return failed("the Host did not go live: " + (*host_process)->transcript());
    }
    LineReader host(std::move(*host_process));
    std::vector<std::unique_ptr<LineReader>> viewers;
    for (int v = 1; v <= condition.viewers; ++v) {
        const std::string name = "viewer" + std::to_string(v);
        if (auto sink = setup.viewer_sound->add_null_sink(name); !sink) {
            return failed(sink.error());
        }
        auto viewer = test::ChildProcess::start(
            side->lab->command_in(
                name, {setup.self_path, "--viewer", code, relay->server, relay->fingerprint}),
            {"PULSE_SERVER=" + setup.viewer_sound->server(), "PULSE_SINK=" + name});
        if (!viewer) {
            return failed(viewer.error());
        }
        viewers.push_back(std::make_unique<LineReader>(std::move(*viewer)));
    }
    const auto start = settled([&] { return !pictures_in(viewers.front()->lines()).empty(); });
    // What the first Viewer played, for the whole run.
    Result<std::vector<float>> heard = fail("not recorded");
    std::thread recorder([&] {
        heard = setup.viewer_sound->record(
            "viewer1.monitor",
            std::chrono::duration_cast<std::chrono::milliseconds>(run_length(setup, condition)));
    });
    // What crossed the Host's link each second, for --verbose.
    std::atomic<bool> running{true};
    std::vector<std::string> link_seconds;
    std::thread link_counter([&] {
        std::array<uint64_t, 3> last{};
        for (int second = 1; running; ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second));
            const std::array<uint64_t, 3> now{side->proxy->passed(UdpProxy::Direction::ToServer),
                                              side->proxy->passed(UdpProxy::Direction::ToClient),
                                              side->proxy->dropped()};
            link_seconds.push_back(std::to_string(second) +
                                   " s: " + std::to_string(now[0] - last[0]) + " up, " +
                                   std::to_string(now[1] - last[1]) + " down, " +
                                   std::to_string(now[2] - last[2]) + " lost");
            last = now;
        }
    });
    const auto back = run_for(setup, condition, *side->lab, start);
    running = false;
    link_counter.join();
    const auto end = Clock::now();
    recorder.join();

    std::vector<RunFigures> results;
    for (auto& viewer : viewers) {
        viewer->child().signal(SIGINT);
        (void)viewer->child().wait(5s);
        viewer->stop();
        const auto lines = viewer->lines();
        RunFigures figures = figures_of(pictures_in(lines), clock, start, end, back);
        figures.reconnecting_shown = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
            return l.second == "HostReconnecting";
        });
        results.push_back(figures);
    }
    results.front().sound_lost_percent =
        sound_lost_percent(viewers.front()->lines(), start + 1s, end);
    if (heard) {
        add_sound_gaps(results.front(), *heard);
    } else {
        results.front().bitrate += " [sound not recorded: " + heard.error() + "]";
    }
    host.child().signal(SIGINT);
    (void)host.child().wait(5s);
    host.stop();
    if (setup.verbose) {
        const auto print = [&](const char* who, const auto& lines) {
            for (const auto& [when, line] : lines) {
                if (!line.starts_with("picture ")) {
                    std::printf("    %6.2f s %s: %s\n",
                                std::chrono::duration<double>(when - start).count(), who,
                                line.c_str());
                }
            }
        };
        print("host", host.lines());
        print("viewer", viewers.front()->lines());
        for (const std::string& second : link_seconds) {
            std::printf("    Host's link, %s\n", second.c_str());
        }
        // The relay's counters of what it gave up on.
        (void)side->lab->enter("relay", [&] {
            auto metrics = test::http_get("127.0.0.1", relay->admin_port, "/metrics");
            if (!metrics) {
                std::printf("    relay metrics: %s\n", metrics.error().c_str());
                return;
            }
            std::istringstream lines(metrics->body);
            for (std::string line; std::getline(lines, line);) {
                if (!line.starts_with("#") && (line.find("lost") != std::string::npos ||
                                               line.find("dropped") != std::string::npos ||
                                               line.find("keyframe") != std::string::npos)) {
                    std::printf("    relay: %s\n", line.c_str());
                }
            }
        });
    }
    results.front().bitrate = bitrate_history(host.lines(), start);
    return results;
}

std::string in_machine(const test::NetworkLab& lab, const std::string& machine,
                       const std::string& command) {
    std::string prefix;
    for (const std::string& part : lab.command_in(machine, {})) {
        prefix += part + " ";
    }
    return prefix + command;
}

// The peer: the same screen over SRT, from the Host's machine (through the same impairing proxy)
// straight to the first Viewer's machine.
RunFigures run_peer(const Setup& setup, const Condition& condition, int run,
                    bench::ClockWindow& clock) {
    RunFigures figures;
    auto side = make_lab(condition, 1);
    if (!side) {
        figures.failed = true;
        figures.why = side.error();
        return figures;
    }
    if (auto proxied = start_proxy(*side, condition,
                                   endpoint_of(side->lab->address("viewer1"), SRT_PORT), run);
        !proxied) {
        figures.failed = true;
        figures.why = proxied.error();
        return figures;
    }
    const std::string size = std::to_string(WIDTH) + "x" + std::to_string(HEIGHT);
    bench::ShellPipeline receiver(in_machine(
        *side->lab, "viewer1",
        "ffmpeg -loglevel error -probesize 32768 -analyzeduration 0 -flags low_delay -i 'srt://" +
            side->lab->address("viewer1") + ":" + std::to_string(SRT_PORT) +
            "?mode=listener' -vsync 0 -f rawvideo -pix_fmt gray - 2>>" +
            (setup.folder / "ffmpeg.log").string()));
    std::this_thread::sleep_for(500ms);  // listening before the caller calls
    bench::ShellPipeline sender(
        in_machine(*side->lab, "host",
                   "ffmpeg -loglevel error -f x11grab -framerate 30 -video_size " + size + " -i " +
                       setup.display +
                       "+0,0 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 3M -maxrate 3M "
                       "-bufsize 1M -f mpegts 'srt://127.0.0.1:" +
                       std::to_string(side->proxy->endpoint().port()) +
                       "?mode=caller' >/dev/null 2>>" + (setup.folder / "ffmpeg.log").string()));
    if (!receiver.stream()) {
        figures.failed = true;
        figures.why = "cannot start ffmpeg";
        return figures;
    }
    std::vector<Seen> seen;
    std::mutex mutex;
    const auto deadline = Clock::now() + run_length(setup, condition) + 15s;
    std::thread reader([&] {
        bench::read_grey_pictures(receiver.stream(), WIDTH, HEIGHT, deadline,
                                  [&](std::optional<uint16_t> counter, Clock::time_point at) {
                                      if (counter) {
                                          std::lock_guard lock(mutex);
                                          seen.push_back({*counter, at});
                                      }
                                  });
    });
    const auto start = settled([&] {
        std::lock_guard lock(mutex);
        return !seen.empty();
    });
    const auto back = run_for(setup, condition, *side->lab, start);
    const auto end = Clock::now();
    {
        std::lock_guard lock(mutex);
        figures = figures_of(seen, clock, start, end, back);
    }
    receiver.terminate();
    reader.join();
    return figures;
}

// ---- The table ---------------------------------------------------------------------------------

std::string spread(const std::vector<double>& values, const char* format) {
    if (values.empty()) {
        return "-";
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, *low);
    std::snprintf(b, sizeof b, format, *high);
    return *low == *high ? std::string(a) : std::string(a) + "-" + b;
}

void print_row(const std::string& condition, const std::string& who,
               const std::vector<RunFigures>& runs) {
    std::vector<double> fps, freezes, longest, p50, p95, moving, gaps, longest_gap, sound_lost;
    std::string notes;
    int reconnecting = 0;
    for (const RunFigures& r : runs) {
        if (r.failed) {
            notes += " [failed: " + r.why.substr(0, 200) + "]";
            continue;
        }
        fps.push_back(r.fps);
        freezes.push_back(r.freezes);
        longest.push_back(r.longest_freeze_ms);
        p50.push_back(r.p50_ms);
        p95.push_back(r.p95_ms);
        if (r.moving_after_return_ms) {
            moving.push_back(*r.moving_after_return_ms);
        }
        if (r.sound_gaps) {
            gaps.push_back(*r.sound_gaps);
            longest_gap.push_back(r.longest_sound_gap_ms.value_or(0));
        }
        if (r.sound_lost_percent) {
            sound_lost.push_back(*r.sound_lost_percent);
        }
        reconnecting += r.reconnecting_shown ? 1 : 0;
        if (!r.bitrate.empty()) {
            notes += " [" + r.bitrate + "]";
        }
    }
    std::printf(
        "%-26s %-10s %-11s %-7s %-11s %-11s %-11s %-11s %-10s %-11s %-11s %s%s\n",
        condition.c_str(), who.c_str(), spread(fps, "%.1f").c_str(),
        spread(freezes, "%.0f").c_str(), spread(longest, "%.0f").c_str(),
        spread(p50, "%.0f").c_str(), spread(p95, "%.0f").c_str(), spread(moving, "%.0f").c_str(),
        spread(gaps, "%.0f").c_str(), spread(longest_gap, "%.0f").c_str(),
        spread(sound_lost, "%.1f").c_str(),
        reconnecting ? ("reconnecting shown " + std::to_string(reconnecting) + "x").c_str() : "",
        notes.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--viewer") == 0) {
        return run_viewer(argv[2], argv[3], argv[4]);
    }
    Setup setup;
    setup.relay_path = LUMIVANE_RELAY_PATH;
    setup.cli_path = LUMIVANE_CLI_PATH;
    setup.self_path = std::filesystem::read_symlink("/proc/self/exe");
    int runs = 3;
    std::string only;
    bool ours_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seconds" && i + 1 < argc) {
            setup.seconds = std::max(5, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--still") {
            setup.still = true;
        } else if (arg == "--verbose") {
            setup.verbose = true;
        } else if (arg == "--ours-only") {
            ours_only = true;
        } else {
            std::fprintf(stderr,
                         "usage: network_conditions [--runs N] [--seconds S] [--only NAME] "
                         "[--ours-only] [--verbose] [--still]\n");
            return 2;
        }
    }
    if (auto why = test::network_lab_unavailable()) {
        std::fprintf(stderr, "network_conditions: %s\n", why->c_str());
        return 1;
    }
    auto xvfb = test::Xvfb::start({WIDTH, HEIGHT});
    if (!xvfb) {
        std::fprintf(stderr, "network_conditions: %s\n", xvfb.error().c_str());
        return 1;
    }
    setup.display = (*xvfb)->display();
    // Each start points this process at the new server; the tone player, started last, plays on
    // the Host's.
    auto viewer_sound = test::PulseDaemon::start();
    if (!viewer_sound) {
        std::fprintf(stderr, "network_conditions: %s\n", viewer_sound.error().c_str());
        return 1;
    }
    auto host_sound = test::PulseDaemon::start();
    if (!host_sound) {
        std::fprintf(stderr, "network_conditions: %s\n", host_sound.error().c_str());
        return 1;
    }
    setup.viewer_sound = viewer_sound->get();
    setup.host_sound = host_sound->get();
    test::ToneOptions tone_options;
    tone_options.frequency = TONE_HZ;
    tone_options.amplitude = TONE_AMPLITUDE;
    auto tone = test::TonePlayer::start(tone_options);
    if (!tone) {
        std::fprintf(stderr, "network_conditions: %s\n", tone.error().c_str());
        return 1;
    }
    setup.folder =
        std::filesystem::temp_directory_path() / ("network_conditions." + std::to_string(getpid()));
    std::filesystem::create_directories(setup.folder);
    // A whole screen that changes every frame, so that the encoder needs all of its bitrate, with
    // the clock on top of it; or, still, the clock alone on a grey screen.
    std::optional<pid_t> animation;
    if (!setup.still) {
        animation = bench::start_animation(setup.display, {WIDTH, HEIGHT}, 30);
        if (!animation) {
            std::fprintf(stderr, "network_conditions: cannot start the animation\n");
            return 1;
        }
    }
    bench::ClockWindow clock(
        setup.display,
        setup.still ? WIDTH : static_cast<uint16_t>(2 * bench::ORIGIN + bench::BITS * bench::BLOCK),
        setup.still ? HEIGHT : static_cast<uint16_t>(2 * bench::ORIGIN + 2 * bench::BLOCK));

    std::printf(
        "720p30 of a %s screen with a counter changed every 2 ms, software encoder "
        "(3 Mbit/s), %d s a run, %d runs; ranges are min-max over the runs\n",
        setup.still ? "still" : "moving", setup.seconds, runs);
    std::printf("%-26s %-10s %-11s %-7s %-11s %-11s %-11s %-11s %-10s %-11s %-11s %s\n",
                "condition", "system", "frames/s", "freezes", "longest ms", "p50 ms", "p95 ms",
                "moving ms", "sound gaps", "longest gap", "sound lost %",
                "notes (ours: bitrate Mbit/s over time)");
    for (const Condition& condition : conditions()) {
        if (!only.empty() && condition.name != only) {
            continue;
        }
        std::vector<std::vector<RunFigures>> ours(static_cast<size_t>(condition.viewers));
        std::vector<RunFigures> peer;
        for (int run = 0; run < runs; ++run) {
            const auto viewers = run_ours(setup, condition, run, clock);
            for (size_t v = 0; v < viewers.size(); ++v) {
                ours[v].push_back(viewers[v]);
            }
            if (!ours_only && condition.viewers == 1) {
                peer.push_back(run_peer(setup, condition, run, clock));
            }
        }
        for (size_t v = 0; v < ours.size(); ++v) {
            const bool slow = condition.last_viewer_downlink_bps && v + 1 == ours.size();
            print_row(condition.name,
                      ours.size() == 1 ? "ours"
                                       : "ours v" + std::to_string(v + 1) + (slow ? " slow" : ""),
                      ours[v]);
        }
        if (!peer.empty()) {
            print_row(condition.name, "ffmpeg+SRT", peer);
        }
    }
    std::filesystem::remove_all(setup.folder);
    if (animation) {
        kill(*animation, SIGKILL);
        waitpid(*animation, nullptr, 0);
    }
    return 0;
}
