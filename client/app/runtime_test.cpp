#include "client/app/runtime.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "base/stop_signal.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration, std::atomic<bool>* done) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    *done = true;
}

asio::awaitable<void> until_stopped(StopReceiver stop) {
    co_await stop.wait();
}

TEST(AppRuntime, HasAtLeastOneWorker) {
    AppRuntime runtime;
    EXPECT_GE(runtime.worker_count(), 1u);
    EXPECT_EQ(AppRuntime(3).worker_count(), 3u);
}

TEST(AppRuntime, ShutdownWaitsForTasksThatFinishInTime) {
    AppRuntime runtime(2);
    std::atomic<bool> first = false, second = false;
    runtime.spawn(sleep_for(50ms, &first));
    runtime.spawn(sleep_for(100ms, &second));
    EXPECT_TRUE(runtime.wait_for_tasks(3000ms));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

TEST(AppRuntime, ShutdownGivesUpOnAStuckTaskAtTheLimitAndDropsIt) {
    std::atomic<bool> stuck_done = false;
    Clock::time_point start;
    {
        AppRuntime runtime(2);
        runtime.spawn(sleep_for(60s, &stuck_done));
        start = Clock::now();
        EXPECT_FALSE(runtime.wait_for_tasks(300ms));
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 2s);
        EXPECT_EQ(runtime.task_count(), 0u);
    }
    // Dropping the runtime cancels the task instead of waiting for it.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(stuck_done);
}

TEST(AppRuntime, AStoppedSessionTaskEndsAndFinishedTasksArePruned) {
    AppRuntime runtime(2);
    auto [stop, receiver] = make_stop_signal(runtime.executor());
    runtime.spawn(until_stopped(receiver));
    std::atomic<bool> quick = false;
    runtime.spawn(sleep_for(1ms, &quick));
    stop.send();
    EXPECT_TRUE(runtime.wait_for_tasks(2000ms));

    // Each start prunes the tasks that have finished, so a long run keeps a short list.
    const auto deadline = Clock::now() + 5s;
    for (int i = 0; i < 50 && Clock::now() < deadline; ++i) {
        std::atomic<bool> done = false;
        runtime.spawn(sleep_for(1ms, &done));
        while (!done && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_LT(runtime.task_count(), 10u);
    EXPECT_TRUE(runtime.wait_for_tasks(2000ms));
}

}  // namespace
}  // namespace lumivane
