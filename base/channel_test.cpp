#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumivane {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenSendersAreGone) {
    Channel<int> channel;
    {
        auto sender = channel.sender();
        auto copy = sender;
        EXPECT_TRUE(sender.send(1));
        EXPECT_TRUE(copy.send(2));
    }
    EXPECT_EQ(channel.receive(), 1);
    EXPECT_EQ(channel.receive(), 2);
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_TRUE(channel.closed_and_empty());
}

TEST(Channel, ClosedByReceiverRefusesValues) {
    Channel<int> channel;
    auto sender = channel.sender();
    sender.send(7);
    channel.close();
    EXPECT_FALSE(sender.send(8));
    EXPECT_EQ(channel.receive(), 7);
    EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(Channel, ReplacedChannelIsClosed) {
    Channel<int> channel;
    auto sender = channel.sender();
    channel = Channel<int>();
    EXPECT_FALSE(sender.send(1));
}

TEST(Channel, ReceiveUntilTimesOutWhileOpen) {
    Channel<int> channel;
    auto sender = channel.sender();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.receive_until(start + std::chrono::milliseconds(20)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_FALSE(channel.closed_and_empty());
}

TEST(Channel, ManyProducersOneConsumer) {
    Channel<int> channel;
    constexpr int PRODUCERS = 4, EACH = 10000;
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([sender = channel.sender()] {
            for (int i = 0; i < EACH; ++i) {
                sender.send(i);
            }
        });
    }
    long long sum = 0;
    int count = 0;
    while (auto value = channel.receive()) {
        sum += *value;
        ++count;
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_EQ(count, PRODUCERS * EACH);
    EXPECT_EQ(sum, static_cast<long long>(PRODUCERS) * EACH * (EACH - 1) / 2);
}

}  // namespace
}  // namespace lumivane
