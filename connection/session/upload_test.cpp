// The congestion rules step by step on a made-up clock, and the monitor task on a real one.
#include "connection/session/upload.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <utility>
#include <vector>

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Signal = std::optional<CongestionSignal>;
using Offset = std::optional<std::chrono::milliseconds>;

TEST(CongestionMonitor, ReportsEachSignalOnceAtItsThreshold) {
    const UploadClock::time_point t0{};
    const struct {
        Offset oldest;  // the oldest pending frame, from t0
        std::chrono::milliseconds now;
        Signal signal;
        Offset recheck;
    } steps[] = {
        {std::nullopt, 0ms, std::nullopt, std::nullopt},  // nothing pending: wait for a change
        {0ms, 100ms, std::nullopt, 500ms},                // timer for when it turns 500 ms old
        {0ms, 500ms, std::nullopt, 500ms},                // exactly 500 ms is not yet late
        {0ms, 501ms, CongestionSignal::Congested, std::nullopt},
        {0ms, 900ms, std::nullopt, std::nullopt},               // no second Congested, no timer
        {549ms, 800ms, std::nullopt, std::nullopt},             // 251 ms old: still congested
        {550ms, 800ms, CongestionSignal::Clear, std::nullopt},  // 250 ms: clear
        {550ms, 800ms, std::nullopt, 1050ms},  // clear again watches the new oldest
        {550ms, 1051ms, CongestionSignal::Congested, std::nullopt},
        {std::nullopt, 1100ms, CongestionSignal::Clear, std::nullopt},  // all acknowledged
        {std::nullopt, 1200ms, std::nullopt, std::nullopt},             // no second Clear
    };
    CongestionMonitor monitor;
    int index = 0;
    for (const auto& s : steps) {
        const auto oldest =
            s.oldest ? std::optional<UploadClock::time_point>(t0 + *s.oldest) : std::nullopt;
        const auto step = monitor.update(oldest, t0 + s.now);
        EXPECT_EQ(step.signal, s.signal) << "step " << index;
        EXPECT_EQ(step.recheck_at, s.recheck ? std::optional(t0 + *s.recheck) : std::nullopt)
            << "step " << index;
        ++index;
    }
}

// A queue that holds every frame of a second shows; a keyframe's slow delivery among quick frames
// does not.
TEST(StandingQueue, IsTheQuickestFrameOfTheLastSecondOverTheQuickestOfTheWindowBefore) {
    const UploadClock::time_point t0{};
    StandingQueue queue;
    const auto deliver_second = [&](int second, std::initializer_list<int> took_ms) {
        int at = 0;
        for (int took : took_ms) {
            queue.delivered(
                std::chrono::milliseconds(took),
                t0 + std::chrono::seconds(second) + std::chrono::milliseconds(at += 30));
        }
    };
    deliver_second(0, {40, 45, 60});
    EXPECT_EQ(queue.length(), std::nullopt);  // no window has ended
    deliver_second(1, {42, 300, 41});         // a keyframe among quick frames
    deliver_second(2, {44});
    EXPECT_EQ(queue.length(), std::chrono::milliseconds(1));  // 41 against 40
    deliver_second(3, {230, 240, 260});                       // every frame waits
    deliver_second(4, {250});
    EXPECT_EQ(queue.length(), std::chrono::milliseconds(190));
    deliver_second(5, {45});
    EXPECT_EQ(queue.length(), std::chrono::milliseconds(210));  // window 4: only 250
    deliver_second(6, {50});
    EXPECT_EQ(queue.length(), std::chrono::milliseconds(5));  // drained
    queue.restart();
    EXPECT_EQ(queue.length(), std::nullopt);
    deliver_second(7, {300});  // starts a window
    deliver_second(8, {45});   // ends it
    EXPECT_EQ(queue.length(), std::chrono::milliseconds(260));
}

TEST(CongestionMonitor, AStandingQueueIsCongestion) {
    const UploadClock::time_point now{std::chrono::seconds(10)};
    const std::optional<UploadClock::time_point> young = now - 100ms;
    CongestionMonitor monitor;
    EXPECT_EQ(monitor.update(young, now, 150ms).signal, std::nullopt);  // 150 ms is not yet
    EXPECT_EQ(monitor.update(young, now, 151ms).signal, CongestionSignal::Congested);
    EXPECT_EQ(monitor.update(now - 300ms, now, 151ms).signal, std::nullopt);  // once
    EXPECT_EQ(monitor.update(young, now, std::nullopt).signal, CongestionSignal::Clear);
}

TEST(Upload, SoundIsStaleFromFiftyMilliseconds) {
    const UploadClock::time_point now = UploadClock::now();
    EXPECT_FALSE(sound_is_stale(now - 49ms, now));
    EXPECT_TRUE(sound_is_stale(now - 50ms, now));
}

// A frame that nobody acknowledges turns the monitor congested by its timer alone; a change that
// leaves only a young frame clears it.
TEST(CongestionMonitor, TaskWakesByTimerAndByChange) {
    asio::io_context io;
    auto pending = std::make_shared<PendingFrames>(io.get_executor());
    std::vector<std::pair<CongestionSignal, UploadClock::time_point>> signals;
    auto emit = [&signals](CongestionSignal signal) -> asio::awaitable<bool> {
        signals.emplace_back(signal, UploadClock::now());
        co_return true;
    };
    asio::co_spawn(io, monitor_congestion(pending, emit), asio::detached);

    const auto sent = UploadClock::now();
    const auto first = pending->insert(sent);
    io.run_for(800ms);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].first, CongestionSignal::Congested);
    EXPECT_GT(signals[0].second - sent, CONGESTED_AFTER);

    const auto second = pending->insert(UploadClock::now());
    EXPECT_EQ(second, first + 1);
    pending->remove(first);
    io.run_for(50ms);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[1].first, CongestionSignal::Clear);

    pending->close();
    io.run();  // the monitor ends with the closed cell
    EXPECT_EQ(signals.size(), 2u);
}

}  // namespace
}  // namespace lumivane
