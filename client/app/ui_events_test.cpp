#include "client/app/ui_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumivane {
namespace {

std::string text_of(const UiEvent& event) {
    const auto* ended = std::get_if<ui_event::EndedWithText>(&event);
    return ended ? ended->text : "?";
}

struct Drained {
    std::vector<std::string> texts;
    size_t handled = 0;
};

Drained drain(UiEventQueue& queue, std::optional<uint64_t> running) {
    Drained out;
    out.handled = queue.drain([&] { return running; },
                              [&](UiEvent event) { out.texts.push_back(text_of(event)); });
    return out;
}

TEST(UiEvents, OnlyTheRunningSessionsEventsAreHandledInArrivalOrder) {
    UiEventQueue queue;
    const UiSender old_session = queue.sender(1);
    const UiSender new_session = queue.sender(2);
    old_session.send(ui_event::EndedWithText{"late"});
    new_session.send(ui_event::EndedWithText{"a"});
    old_session.send(ui_event::HostReconnecting{});
    new_session.send(ui_event::EndedWithText{"b"});

    const Drained drained = drain(queue, 2);
    EXPECT_EQ(drained.handled, 2u);
    EXPECT_EQ(drained.texts, (std::vector<std::string>{"a", "b"}));
    // Dropped, not kept for later.
    EXPECT_EQ(drain(queue, 1).handled, 0u);
}

TEST(UiEvents, NothingIsHandledWhileNoSessionRuns) {
    UiEventQueue queue;
    queue.sender(0).send(ui_event::Ended{});
    queue.sender(3).send(ui_event::Ended{});
    EXPECT_EQ(drain(queue, std::nullopt).handled, 0u);
}

TEST(UiEvents, HandlingAnEventThatEndsTheSessionDropsTheRestOfItsEvents) {
    UiEventQueue queue;
    const UiSender session = queue.sender(5);
    session.send(ui_event::EndedWithText{"first"});
    session.send(ui_event::EndedWithText{"second"});
    std::optional<uint64_t> running = 5;
    std::vector<std::string> seen;
    queue.drain([&] { return running; },
                [&](UiEvent event) {
                    seen.push_back(text_of(event));
                    running.reset();
                });
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

TEST(UiEvents, EachSendWakesTheMainThreadOnceAndNoneAfterTheReceiverIsGone) {
    std::atomic<int> wakes = 0;
    UiSender sender;
    {
        UiEventQueue queue;
        queue.waker().set([&] { ++wakes; });
        sender = queue.sender(1);
        sender.send(ui_event::Ended{});
        sender.send(ui_event::HostReconnected{});
        EXPECT_EQ(wakes, 2);
        queue.waker().clear();
        sender.send(ui_event::Ended{});
        EXPECT_EQ(wakes, 2);
        queue.waker().set([&] { ++wakes; });
    }
    sender.send(ui_event::Ended{});  // dropped: nobody reads any more
    EXPECT_EQ(wakes, 2);
}

TEST(UiEvents, SendersOnManyThreadsNeverLoseAnEvent) {
    UiEventQueue queue;
    std::atomic<int> wakes = 0;
    queue.waker().set([&] { ++wakes; });
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    size_t handled = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([sender = queue.sender(7)] {
                for (int i = 0; i < kEach; ++i) {
                    sender.send(ui_event::HostReconnected{});
                }
            });
        }
        // Drains run while the senders still send, as the main thread's would.
        for (int i = 0; i < 20; ++i) {
            handled += queue.drain([] { return uint64_t{7}; }, [](UiEvent) {});
        }
    }
    handled += queue.drain([] { return uint64_t{7}; }, [](UiEvent) {});
    EXPECT_EQ(handled, size_t{kThreads * kEach});
    EXPECT_EQ(wakes, kThreads * kEach);
}

}  // namespace
}  // namespace lumivane
