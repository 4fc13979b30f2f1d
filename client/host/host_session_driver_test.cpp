// The whole Host path end to end: an X window captured and encoded with x264, the session driver
// on a real relay, and a Viewer on the link that reads the media items and decodes them.
#include "client/host/host_session_driver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <future>
#include <thread>

#include "client/annexb/annexb.h"
#include "client/capture/linux/test_support/x11_test.h"
#include "client/capture/linux/x11_capture.h"
#include "client/watch/h264_decoder.h"
#include "connection/quic/test_support/udp_proxy.h"
#include "tests/support/run.h"
#include "tests/support/runtime.h"
#include "tests/support/test_relay.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* VERSION = "2026.10.26-5";

using test::Runtime;

class CollectedNotices final : public HostNotices {
  public:
    void post(HostNotice notice) override { sender_.send(std::move(notice)); }
    std::optional<HostNotice> next(std::chrono::milliseconds timeout = 5s) {
        return channel_.receive_until(Clock::now() + timeout);
    }

  private:
    Channel<HostNotice> channel_;
    Sender<HostNotice> sender_ = channel_.sender();
};

// The Viewer side straight on the link: join, then read whole media items.
class TestViewer {
  public:
    TestViewer(Runtime& runtime, const ServerSetting& setting) : runtime_(runtime) {
        auto link = runtime.run(connect(setting, LinkOptions{VERSION, {}}));
        if (!link)
            throw std::runtime_error(link.error().text());
        link_.emplace(std::move(*link));
    }

    std::string join(const JoinCode& code) {
        const ClientMessage message = client_message::Join{code};
        auto answer = runtime_.run(request_on(&*link_, message));
        return answer ? describe(*answer) : answer.error().text();
    }
    std::string receive() {
        auto message = runtime_.run(receive_on(&*link_), 10s);
        return message ? describe(*message) : message.error().text();
    }
    MediaItem item() {
        auto bytes = runtime_.run(accept_item_on(link_->connection), 10s);
        if (!bytes)
            throw std::runtime_error(bytes.error().text);
        auto item = read_item(*bytes);
        if (!item)
            throw std::runtime_error("unreadable media item");
        return std::move(*item);
    }

  private:
    static asio::awaitable<Result<ServerMessage, LinkError>> request_on(Link* link,
                                                                        ClientMessage message) {
        co_return co_await request(*link, message);
    }
    static asio::awaitable<Result<ServerMessage, LinkError>> receive_on(Link* link) {
        co_return co_await lumivane::receive(*link);
    }
    static asio::awaitable<Result<Bytes, quic::Error>> accept_item_on(quic::Connection connection) {
        auto stream = co_await connection.accept_uni();
        if (!stream)
            co_return fail(stream.error());
        co_return co_await stream->read_to_end(MAX_MEDIA_ITEM_BYTES);
    }

    Runtime& runtime_;
    std::optional<Link> link_;
};

class HostSessionDriverTest : public test::X11Test {
  protected:
    void start(uint32_t window, const ServerSetting& server) {
        auto [stop_sender, stop] = make_stop_signal(runtime_.io.get_executor());
        stop_ = std::move(stop_sender);
        HostStartRequest request;
        request.server = server;
        request.source = {SourceKind::Window, window};
        request.picture = SOFTWARE_PICTURE;
        request.session.link.app_version = VERSION;
        request.capturer = std::make_shared<X11ScreenCapturer>(display());
        request.start_encoder = start_encoder;
        inbox_ = std::make_shared<HostInbox>(runtime_.io.get_executor());
        asio::co_spawn(asio::make_strand(runtime_.io),
                       run_host_session(std::move(request), notices_, stop, inbox_),
                       [done = done_](std::exception_ptr) { done->set_value(); });
    }
    bool ended_within(std::chrono::milliseconds timeout) {
        return ended_.wait_for(timeout) == std::future_status::ready;
    }

    Runtime runtime_;
    std::shared_ptr<CollectedNotices> notices_ = std::make_shared<CollectedNotices>();
    std::shared_ptr<HostInbox> inbox_;
    StopSender stop_;
    std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
    std::future<void> ended_ = done_->get_future();
};

using test::window_at;

TEST_F(HostSessionDriverTest,
       AViewerDecodesTheWindowFollowsAResizeAndASwitchAndTheHostEndsPolitely) {
    const uint32_t window = desktop().open_window(window_at(20, 20, 320, 240));
    test::TestRelay relay;
    start(window, relay.setting());

    auto live = notices_->next();
    ASSERT_TRUE(live);
    ASSERT_TRUE(std::holds_alternative<host_notice::Live>(*live)) << live->index();
    const auto& started = std::get<host_notice::Live>(*live);
    EXPECT_EQ(started.width, 320);
    EXPECT_EQ(started.height, 240);
    EXPECT_EQ(started.frame_rate, 30);
    EXPECT_EQ(started.bitrate_bps, 3'000'000u);

    TestViewer viewer(runtime_, relay.setting());
    EXPECT_EQ(viewer.join(started.code).rfind("Joined", 0), 0u);
    auto viewers = notices_->next();
    ASSERT_TRUE(viewers && std::holds_alternative<host_notice::Viewers>(*viewers));
    EXPECT_EQ(std::get<host_notice::Viewers>(*viewers).count, 1);

    // The join asked for a keyframe, which the relay sends first; it decodes on its own.
    desktop().draw_pattern(window, 4);
    auto decoder = open_h264_decoder(320, 240, 30);
    ASSERT_TRUE(decoder);
    auto first = viewer.item();
    ASSERT_TRUE(std::holds_alternative<media_item::Frame>(first));
    const auto& key = std::get<media_item::Frame>(first);
    EXPECT_TRUE(key.keyframe);
    EXPECT_TRUE(has_parameter_sets(key.payload));
    auto picture = (*decoder)->decode(key.payload, key.timestamp, true);
    ASSERT_TRUE(picture && *picture);
    EXPECT_EQ((*picture)->crop.width(), 320);

    // A resize: frames of the old size go on until it settles, then a Description comes before
    // the first frame of the new size.
    desktop().resize(window, 400, 300);
    desktop().draw_pattern(window, 5);
    bool described = false;
    for (int i = 0; i < 200 && !described; ++i) {
        MediaItem item = viewer.item();
        if (auto* description = std::get_if<media_item::Description>(&item)) {
            EXPECT_EQ(description->stream.video.width, 400);
            EXPECT_EQ(description->stream.video.height, 300);
            described = true;
        } else {
            auto& frame = std::get<media_item::Frame>(item);
            auto decoded = (*decoder)->decode(frame.payload, frame.timestamp, frame.keyframe);
            ASSERT_TRUE(decoded) << decoded.error();
            if (*decoded) {
                EXPECT_EQ((*decoded)->crop.width(), 320) << "a frame of the new size came early";
            }
        }
    }
    ASSERT_TRUE(described);
    auto after = viewer.item();
    ASSERT_TRUE(std::holds_alternative<media_item::Frame>(after));
    EXPECT_TRUE(std::get<media_item::Frame>(after).keyframe);
    auto resized = open_h264_decoder(400, 300, 30);
    auto decoded = (*resized)->decode(std::get<media_item::Frame>(after).payload, 0ns, true);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ((*decoded)->crop.width(), 400);
    EXPECT_EQ((*decoded)->crop.height(), 300);
    auto format = notices_->next();
    ASSERT_TRUE(format && std::holds_alternative<host_notice::Format>(*format)) << format->index();
    EXPECT_EQ(std::get<host_notice::Format>(*format).width, 400);

    // Closing the window is reported; the Session goes on.
    desktop().destroy(window);
    auto closed = notices_->next();
    ASSERT_TRUE(closed && std::holds_alternative<host_notice::SourceClosed>(*closed))
        << closed->index();

    // The main window picks another Source: the sharing goes on with it, at its size.
    const uint32_t other = desktop().open_window(window_at(400, 20, 256, 144));
    inbox_->switch_source({SourceKind::Window, other});
    auto switched = notices_->next();
    ASSERT_TRUE(switched && std::holds_alternative<host_notice::SourceSwitched>(*switched))
        << switched->index();
    EXPECT_EQ(std::get<host_notice::SourceSwitched>(*switched).source.handle, other);
    auto reformatted = notices_->next();
    ASSERT_TRUE(reformatted && std::holds_alternative<host_notice::Format>(*reformatted));
    EXPECT_EQ(std::get<host_notice::Format>(*reformatted).width, 256);

    stop_.send();
    ASSERT_TRUE(ended_within(10s));
    EXPECT_EQ(viewer.receive(), "SessionEnded");
    EXPECT_FALSE(notices_->next(100ms)) << "a stop posts nothing";
}

TEST_F(HostSessionDriverTest, ASourceThatCannotBeSharedFailsBeforeContactingTheServer) {
    const uint32_t window = desktop().open_window(window_at(0, 0, 100, 100));
    desktop().destroy(window);
    test::TestRelay relay;
    start(window, relay.setting());
    auto failed = notices_->next();
    ASSERT_TRUE(failed && std::holds_alternative<host_notice::Failed>(*failed));
    EXPECT_EQ(
        std::get<host_notice::Failed>(*failed).text.value_or("").rfind("Cannot share that: ", 0),
        0u);
    EXPECT_TRUE(ended_within(5s));
    EXPECT_EQ(relay.counters().connections, 0u) << "the server was contacted";
    EXPECT_FALSE(notices_->next(100ms));
}

TEST_F(HostSessionDriverTest, CongestionHalvesTheBitrate) {
    const uint32_t window = desktop().open_window(window_at(0, 0, 320, 240));
    test::TestRelay relay;
    quic::test_support::UdpProxy proxy(relay.endpoint());
    start(window, relay.setting_at(proxy.endpoint()));
    auto live = notices_->next();
    ASSERT_TRUE(live && std::holds_alternative<host_notice::Live>(*live));

    // Acknowledgements stop coming back while frames keep going out.
    proxy.set_mode(quic::test_support::UdpProxy::Mode::DropToClient);
    std::optional<HostNotice> notice;
    for (uint32_t step = 1; step < 60 && !notice; ++step) {
        desktop().draw_pattern(window, step);
        notice = notices_->next(50ms);
    }
    ASSERT_TRUE(notice && std::holds_alternative<host_notice::Bitrate>(*notice));
    EXPECT_EQ(std::get<host_notice::Bitrate>(*notice).current_bps, 1'500'000u);
    EXPECT_EQ(std::get<host_notice::Bitrate>(*notice).ceiling_bps, 3'000'000u);
    proxy.set_mode(quic::test_support::UdpProxy::Mode::Pass);
    stop_.send();
    ASSERT_TRUE(ended_within(10s));
    while (auto more = notices_->next(100ms)) {
        EXPECT_TRUE(std::holds_alternative<host_notice::Bitrate>(*more)) << more->index();
    }
}

TEST_F(HostSessionDriverTest, AStopWhileTheServerIsContactedPostsNothing) {
    const uint32_t window = desktop().open_window(window_at(0, 0, 320, 240));
    test::TestRelay relay;
    // A UDP port where nobody answers: the connection attempt hangs until its time-out.
    asio::io_context silent_io;
    asio::ip::udp::socket silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    ServerSetting silent_server = relay.setting_at(silent.local_endpoint());
    silent_server.connect_timeout = 1500ms;
    start(window, silent_server);
    std::this_thread::sleep_for(500ms);
    stop_.send();
    ASSERT_TRUE(ended_within(500ms)) << "the stop waited for the server";
    // The abandoned attempt ends by itself; let it, before the runtime goes.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(notices_->next(100ms));
}

}  // namespace
}  // namespace lumivane
