#include "base/stop_signal.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <thread>

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// Waits on `receiver` from a coroutine on an io_context run by its own thread; `finished` turns
// true when the wait completes.
struct Waiter {
    asio::io_context io;
    std::atomic<bool> finished{false};
    asio::cancellation_signal cancel;
    std::thread thread;

    explicit Waiter(StopReceiver receiver) {
        asio::co_spawn(
            io,
            [](StopReceiver receiver) -> asio::awaitable<void> {
                co_await receiver.wait();
            }(std::move(receiver)),
            asio::bind_cancellation_slot(cancel.slot(),
                                         [this](std::exception_ptr) { finished = true; }));
        thread = std::thread([this] { io.run(); });
    }
    ~Waiter() { thread.join(); }

    bool finishes_within(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return finished;
    }
};

// Sending and dropping the sender look alike to the task, from any thread, before or after the
// task started waiting.
TEST(StopSignal, SendAndDropBothStopAWaitingTask) {
    for (const bool drop : {false, true}) {
        asio::io_context signals;
        auto [sender, receiver] = make_stop_signal(signals.get_executor());
        StopReceiver copy = receiver;
        Waiter waiter(receiver);
        EXPECT_FALSE(waiter.finishes_within(50ms));
        EXPECT_FALSE(copy.stopped());
        if (drop) {
            StopSender gone = std::move(sender);
        } else {
            sender.send();
            sender.send();
        }
        EXPECT_TRUE(waiter.finishes_within(5s));
        EXPECT_TRUE(copy.stopped());
        Waiter late(copy);  // already stopped: completes at once
        EXPECT_TRUE(late.finishes_within(5s));
    }
}

TEST(StopSignal, ReplacingASenderStopsItsOldReceiver) {
    asio::io_context signals;
    auto [first, first_receiver] = make_stop_signal(signals.get_executor());
    auto [second, second_receiver] = make_stop_signal(signals.get_executor());
    first = std::move(second);
    EXPECT_TRUE(first_receiver.stopped());
    EXPECT_FALSE(second_receiver.stopped());
    EXPECT_TRUE(StopReceiver().stopped());
}

TEST(StopSignal, CancelledWaitCompletesWithoutStopping) {
    asio::io_context signals;
    auto [sender, receiver] = make_stop_signal(signals.get_executor());
    Waiter waiter(receiver);
    EXPECT_FALSE(waiter.finishes_within(20ms));
    asio::post(waiter.io, [&] { waiter.cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(waiter.finishes_within(5s));
    EXPECT_FALSE(receiver.stopped());
}

}  // namespace
}  // namespace lumivane
