// Operating the relay program: its admin port, its log and its signals, against the real process
// with real Hosts and Viewers on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "connection/link/link.h"
#include "protocol/join_code.h"
#include "protocol/media.h"
#include "tests/support/child_process.h"
#include "tests/support/http_request.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/relay_process.h"
#include "tests/support/runtime.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace cm = client_message;
namespace sm = server_message;

// The app version given in LinkOptions to every connection these tests make.
constexpr const char* VERSION = "2026.10.26-5";
const StreamDescription STREAM{{VideoCodec::H264, 1280, 720, 30}, std::nullopt};

// Lowercase hex, two digits per byte, high nibble first: a byte 0x3a becomes "3a". The journey
// test uses it to check that the log never holds the resume token spelled this way.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// Each test starts its own relay process with a per-test folder, talks to it through runtime_,
// scrapes its admin port and reads its standard error as the log.
class RelayOperations : public ::testing::Test {
  protected:
    void start(std::vector<std::string> options = {}, std::vector<std::string> environment = {}) {
        // Port 0 lets the system pick a free admin port; relay_.admin_port is what metrics then
        // uses.
        options.insert(options.end(), {"--admin", "127.0.0.1:0"});
        auto started = test::start_relay_process(LUMIVANE_RELAY_PATH, folder_, options,
                                                 std::move(environment));
        ASSERT_TRUE(started) << started.error();
        relay_ = std::move(*started);
        // setting_ pairs the relay's address with the fingerprint it reported, and is what
        // connect_link uses unless a test passes another.
        setting_ = *parse_server_setting(relay_.server, relay_.fingerprint);
    }

    void TearDown() override {
        // Destroying the ChildProcess kills and reaps a relay not yet waited for, and does so
        // before the folder it works in is removed.
        relay_.process.reset();
        std::filesystem::remove_all(folder_);
    }

    test::PrometheusPage metrics() {
        auto answer = test::http_get("127.0.0.1", relay_.admin_port, "/metrics");
        EXPECT_TRUE(answer) << answer.error();
        // On any failure an empty page comes back, so callers such as expect_metric keep polling
        // instead of aborting.
        if (!answer) {
            return {};
        }
        EXPECT_EQ(answer->status, 200);
        auto page = test::parse_prometheus_text(answer->body);
        EXPECT_TRUE(page) << page.error() << "\n" << answer->body;
        return page ? *page : test::PrometheusPage{};
    }

    // Scrapes until `series` reaches `value`: the relay counts on its own threads.
    void expect_metric(const std::string& series, double value) {
        double seen = -1;
        // Up to 100 scrapes 20 ms apart, about two seconds. Exact comparison works because the
        // series compared hold counts.
        for (int i = 0; i < 100; ++i) {
            seen = metrics()[series];
            if (seen == value) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << series << " is " << seen << ", not " << value;
    }

    // Returns the Result instead of asserting, so a test can check a connection that must fail, as
    // with the old fingerprint.
    Result<Link, LinkError> connect_link(const ServerSetting& setting) {
        auto op = connect(setting, LinkOptions{VERSION, {}});
        return runtime_.run(std::move(op));
    }

    ServerMessage request_on(Link& link, ClientMessage message) {
        auto op = request(link, message);
        auto answer = runtime_.run(std::move(op));
        EXPECT_TRUE(answer) << answer.error().text();
        // On failure the EXPECT already marks the test failed; Left is returned only so the test
        // can go on.
        return answer ? *answer : ServerMessage{sm::Left{}};
    }

    // One keyframe item from the Host, read by the Viewer byte for byte.
    void send_and_receive(Link& host, Link& viewer, int n) {
        // Size and timestamp depend on n so each read checks a distinct item: n = 3 gives 1003
        // bytes of 0x42 at 99 ms.
        const Bytes item = write_item(media_item::Frame{
            VideoCodec::H264, std::chrono::milliseconds(33 * n), true, Bytes(1000 + n, 0x42)});
        // Captureless lambdas taking their arguments by value, so each coroutine frame owns its
        // connection and bytes. Each item travels on its own unidirectional stream, closed with
        // fin so the Viewer can read to its end.
        auto sent = runtime_.run([](quic::Connection c, Bytes bytes) -> asio::awaitable<bool> {
            auto stream = co_await c.open_uni();
            if (!stream) {
                co_return false;
            }
            auto written = co_await stream->write(bytes, /*fin=*/true);
            co_return written.has_value();
        }(host.connection, item));
        ASSERT_TRUE(sent);
        auto received = runtime_.run([](quic::Connection c) -> asio::awaitable<Bytes> {
            auto stream = co_await c.accept_uni();
            if (!stream) {
                co_return Bytes{};
            }
            auto bytes = co_await stream->read_to_end(MAX_MEDIA_ITEM_BYTES);
            // Any failure yields empty Bytes, which can never equal the non-empty item, so the
            // EXPECT below catches it.
            co_return bytes ? std::move(*bytes) : Bytes{};
        }(viewer.connection));
        EXPECT_EQ(received, item);
    }

    // Reread from the relay's error file on each call, so it grows as the relay logs.
    std::string log() { return relay_.process->errors(); }

    void wait_for_log(const std::string& text) {
        // Up to 200 checks 10 ms apart, about two seconds.
        for (int i = 0; i < 200 && log().find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(log().find(text), std::string::npos) << "no \"" << text << "\" in\n" << log();
    }

    // Built with the fixture, while the test is current, so current_test_info is available; the
    // process id keeps parallel runs apart.
    const std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() /
        ("relay-operations-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::RelayProcess relay_;
    ServerSetting setting_;
    test::Runtime runtime_;
};

// A Session through the relay: the counters move with it, and the log tells its story by an opaque
// Session id without ever naming its Join Code or token. Run once per log format.
class RelayJourney : public RelayOperations, public ::testing::WithParamInterface<std::string> {};

TEST_P(RelayJourney, MetricsAndLogFollowASession) {
    // Chooses which line pattern every log line must match.
    const bool json = GetParam() == "json";
    start({"--log-format", GetParam()});
    auto host = connect_link(setting_);
    ASSERT_TRUE(host) << host.error().text();
    const auto started = std::get<sm::SessionStarted>(request_on(*host, cm::StartSession{STREAM}));
    expect_metric("lumivane_relay_sessions", 1);

    auto viewer = connect_link(setting_);
    ASSERT_TRUE(viewer) << viewer.error().text();
    // A code that cannot be the Session's: 222222 unless the Session's code displays as "222-222",
    // in which case 333333, so this Join is always refused.
    const auto wrong =
        *JoinCode::from_chars(display(started.code) == "222-222" ? "333333" : "222222");
    EXPECT_TRUE(std::holds_alternative<sm::JoinRefused>(request_on(*viewer, cm::Join{wrong})));
    EXPECT_TRUE(std::holds_alternative<sm::Joined>(request_on(*viewer, cm::Join{started.code})));
    expect_metric("lumivane_relay_viewers", 1);
    for (int n = 0; n < 5; ++n) {
        send_and_receive(*host, *viewer, n);
    }
    expect_metric("lumivane_relay_items_out_total", 5);
    // The remaining series are read from one scrape once items_out has reached 5.
    auto page = metrics();
    EXPECT_EQ(page["lumivane_relay_items_in_total"], 5);
    // Each item is over 1000 bytes, so five of them exceed 5000.
    EXPECT_GT(page["lumivane_relay_bytes_out_total"], 5000);
    EXPECT_EQ(page["lumivane_relay_forwarding_delay_seconds_count"], 5);
    EXPECT_EQ(page["lumivane_relay_joins_total{result=\"joined\"}"], 1);
    EXPECT_EQ(page["lumivane_relay_joins_total{result=\"no_such_session\"}"], 1);
    // The Host's and the Viewer's connections.
    EXPECT_EQ(page["lumivane_relay_connections"], 2);

    EXPECT_TRUE(std::holds_alternative<sm::Left>(request_on(*viewer, cm::Leave{})));
    expect_metric("lumivane_relay_viewers", 0);

    // A resume with the wrong token is refused and counted.
    auto thief = connect_link(setting_);
    ASSERT_TRUE(thief) << thief.error().text();
    EXPECT_TRUE(std::holds_alternative<sm::SessionEnded>(
        request_on(*thief, cm::ResumeSession{started.code, ResumeToken{}, STREAM})));
    expect_metric("lumivane_relay_resumes_total{result=\"session_ended\"}", 1);

    // The Host's answer may come after the counts and keyframe requests the Joins caused.
    ServerMessage answer = request_on(*host, cm::EndSession{});
    // Reads up to 10 further messages on the Host until SessionEnded arrives; otherwise the check
    // below fails.
    for (int i = 0; i < 10 && !std::holds_alternative<sm::SessionEnded>(answer); ++i) {
        auto op = receive(*host);
        auto next = runtime_.run(std::move(op));
        ASSERT_TRUE(next) << next.error().text();
        answer = *next;
    }
    EXPECT_TRUE(std::holds_alternative<sm::SessionEnded>(answer));
    expect_metric("lumivane_relay_sessions", 0);
    // Waits until the last events are in the log before it is read whole.
    wait_for_log("refusals");
    wait_for_log("session_ended");

    // Every line parses; the Host's and the Viewer's lines share one Session id.
    static const std::regex TEXT_LINE(
        R"(ts=\S+ level=(debug|info|warning|error) event=[a-z_]+( [a-z_]+=([^ "=\\]+|"([^"\\]|\\.)*"))*)");
    static const std::regex JSON_LINE(
        R"re(\{"ts":"[^"]+","level":"(debug|info|warning|error)","event":"[a-z_]+"(,"[a-z_]+":([0-9]+|"([^"\\]|\\.)*"))*\})re");
    // Matches both session=... and "session":"..." with 16 lowercase hex digits; group 1 is the
    // id.
    static const std::regex SESSION(R"("?session"?[=:]"?([0-9a-f]{16}))");
    std::set<std::string> sessions;
    std::istringstream lines(log());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, json ? JSON_LINE : TEXT_LINE)) << line;
        std::smatch m;
        if (std::regex_search(line, m, SESSION)) {
            sessions.insert(m[1]);
        }
    }
    EXPECT_GT(count, 5);
    EXPECT_EQ(sessions.size(), 1u) << log();
    const std::string text = log();
    // The code as displayed, the display with its fourth character removed ("222-222" becomes
    // "222222"), and the resume token in hex.
    for (const std::string& secret : {display(started.code), display(started.code).erase(3, 1),
                                      hex(started.resume_token.bytes)}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
    for (const char* event : {"session_started", "viewer_joined", "viewer_left", "session_ended"}) {
        EXPECT_NE(text.find(event), std::string::npos) << event;
    }
}

// Runs the journey twice, with GetParam() giving "text" and then "json".
INSTANTIATE_TEST_SUITE_P(Formats, RelayJourney, ::testing::Values("text", "json"));

TEST_F(RelayOperations, SighupReloadsTheCertificateAndKeepsTheRunningSession) {
    start();
    auto host = connect_link(setting_);
    ASSERT_TRUE(host) << host.error().text();
    const auto started = std::get<sm::SessionStarted>(request_on(*host, cm::StartSession{STREAM}));
    auto viewer = connect_link(setting_);
    ASSERT_TRUE(viewer) << viewer.error().text();
    EXPECT_TRUE(std::holds_alternative<sm::Joined>(request_on(*viewer, cm::Join{started.code})));

    // A new pair replaces the files the relay was started with.
    auto made =
        test::ChildProcess::start({LUMIVANE_RELAY_PATH, "generate-cert", "--out", folder_ / "new"});
    ASSERT_TRUE(made) << made.error();
    // generate-cert prints the new fingerprint as its first output line; empty if none comes
    // within 10 s.
    const std::string new_fingerprint = (*made)->read_line(10s).value_or("");
    ASSERT_EQ((*made)->wait(10s), 0);
    // Overwrites the pair in certs, which the relay reads again on SIGHUP.
    for (const char* name : {"cert.pem", "key.pem"}) {
        std::filesystem::copy_file(folder_ / "new" / name, folder_ / "certs" / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    relay_.process->signal(SIGHUP);
    // The log line must name the new fingerprint, proving which pair was loaded.
    wait_for_log("certificate_reloaded fingerprint=" + new_fingerprint);

    const auto renewed = *parse_server_setting(relay_.server, new_fingerprint);
    // The same address, now trusted by the new fingerprint.
    EXPECT_TRUE(connect_link(renewed)) << "a new connection does not see the new certificate";
    auto old = connect_link(setting_);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().text(), "The server is not the one this app trusts.");
    // The Session opened before the reload still forwards.
    send_and_receive(*host, *viewer, 1);

    // A broken file is refused and the pair in use stays.
    std::ofstream(folder_ / "certs" / "cert.pem") << "not a certificate\n";
    relay_.process->signal(SIGHUP);
    wait_for_log("certificate_reload_failed");
    // Still reachable with the new fingerprint after the broken file was refused.
    EXPECT_TRUE(connect_link(renewed)) << "a bad file replaced the running certificate";
    send_and_receive(*host, *viewer, 2);
}

// A drained relay's Viewers see the end at once; its Hosts see their connection lost, as after a
// restart, so that they resume.
TEST_F(RelayOperations, SigtermDrainsAndExits) {
    start();
    auto host = connect_link(setting_);
    ASSERT_TRUE(host) << host.error().text();
    const auto started = std::get<sm::SessionStarted>(request_on(*host, cm::StartSession{STREAM}));
    auto viewer = connect_link(setting_);
    ASSERT_TRUE(viewer) << viewer.error().text();
    EXPECT_TRUE(std::holds_alternative<sm::Joined>(request_on(*viewer, cm::Join{started.code})));
    const auto start_time = std::chrono::steady_clock::now();
    relay_.process->signal(SIGTERM);
    // Exit code 0 within the 3 s wait, and under 2 s measured from the signal.
    EXPECT_EQ(relay_.process->wait(3s), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 2s);
    // Waits on runtime_ until the connection ends and returns the error it ended with.
    const auto closed = [this](const quic::Connection& connection) {
        return runtime_.run([](quic::Connection c) -> asio::awaitable<quic::Error> {
            co_return co_await c.closed();
        }(connection));
    };
    const quic::Error host_end = closed(host->connection);
    // The Host must see a lost connection, not a close, so that it resumes.
    EXPECT_TRUE(host_end.connection_lost()) << "the Host would not resume: " << host_end.text;
    const quic::Error viewer_end = closed(viewer->connection);
    // The Viewer sees the relay close its connection.
    EXPECT_EQ(viewer_end.kind, quic::ErrorKind::ClosedByPeer) << viewer_end.text;
}

// The socket's read errors, made on demand by a shim in the relay's receive calls: transient ones
// are logged, summed up once a second, and the relay goes on serving; a fatal one ends it with
// exit code 1 and a line that says why, instead of leaving it running deaf.
TEST_F(RelayOperations, SocketErrorsAreSurvivedUnlessFatal) {
    // The shim is loaded into the relay through its environment.
    start({}, {"LD_PRELOAD=" LUMIVANE_UDP_ERROR_SHIM});
    asio::io_context io;
    asio::ip::udp::socket poke(io, asio::ip::udp::v4());
    const auto colon = relay_.server.rfind(':');
    const asio::ip::udp::endpoint relay(
        asio::ip::make_address(relay_.server.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(relay_.server.substr(colon + 1))));
    // Each datagram carries the marker and an errno number that the shim turns into that receive
    // error.
    const auto inject = [&](int error, int times) {
        const std::string text = "LUMIVANE-TEST-ERRNO " + std::to_string(error);
        for (int i = 0; i < times; ++i) {
            poke.send_to(asio::buffer(text), relay);
        }
    };
    constexpr int TIMES = 20;  // few enough for the socket buffer while the relay pauses
    // Four counted errors, 20 each, so 80 must be reported.
    const int counted[] = {ENOBUFS, ENOMEM, ECONNREFUSED, EHOSTUNREACH};
    for (int error : counted) {
        inject(error, TIMES);
    }
    inject(EINTR, TIMES);  // retried without a word

    auto host = connect_link(setting_);
    ASSERT_TRUE(host) << host.error().text() << "\n" << log();
    EXPECT_TRUE(
        std::holds_alternative<sm::SessionStarted>(request_on(*host, cm::StartSession{STREAM})));

    // Every error is counted, in a few lines rather than one each.
    static const std::regex REPORT(R"(event=udp_receive_errors .*count=(\d+))");
    int reported = 0, lines = 0;
    // Rereads the whole log each pass, summing count over every report line, for up to 300 passes
    // 10 ms apart; totals are reset because earlier lines are read again.
    for (int i = 0; i < 300 && reported < TIMES * 4; ++i) {
        std::this_thread::sleep_for(10ms);
        reported = lines = 0;
        std::istringstream text(log());
        std::string line;
        while (std::getline(text, line)) {
            std::smatch m;
            if (std::regex_search(line, m, REPORT)) {
                reported += std::stoi(m[1]);
                ++lines;
            }
        }
    }
    EXPECT_EQ(reported, TIMES * 4) << log();
    // Summed once a second, 80 errors take a few lines, not 80.
    EXPECT_LE(lines, 5) << log();
    // The message text for ENOBUFS.
    EXPECT_NE(log().find("No buffer space available"), std::string::npos) << log();

    // One EBADF ends the relay with exit code 1.
    inject(EBADF, 1);
    EXPECT_EQ(relay_.process->wait(5s), 1) << log();
    EXPECT_NE(log().find("event=udp_socket_failed error=\"receiving failed: Bad file descriptor\""),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace lumivane
