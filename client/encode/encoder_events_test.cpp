/*
 * Tests two things. The events thread keeps order and generation tags, and it ends in both ways.
 * The probe policy skips the probe when the variable is set, runs it on another thread, and counts
 * an exception as false.
 */
#include "client/encode/encoder_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/test_support/environment.h"
#include "client/encode/hardware_probe.h"

namespace lumivane {
namespace {

using Kind = EncoderEvent::Kind;

// Collects messages until receive() yields none; the test calls it only after the events thread is
// joined, so nothing more can arrive.
std::vector<EncoderMessage> drain(Channel<EncoderMessage>& channel) {
    std::vector<EncoderMessage> all;
    while (auto message = channel.receive()) {
        all.push_back(std::move(*message));
    }
    return all;
}

TEST(EncoderEventThread, ForwardsInOrderWithItsGenerationAndEndsWithFailed) {
    Channel<EncoderMessage> received;
    {
        EncoderEventThread events(7, [sender = received.sender()](EncoderMessage message) {
            return sender.send(std::move(message));
        });
        events.post(Kind::WANTS_INPUT);
        for (int i = 0; i < 100; ++i) {
            events.post(Kind::HAS_OUTPUT);
            events.post(Kind::WANTS_INPUT);
        }
    }  // dropping it is the encoder's shutdown

    const auto messages = drain(received);
    // One WANTS_INPUT, then 100 pairs, gives 201 events; the closing EncoderFailed makes 202.
    ASSERT_EQ(messages.size(), 202u);
    for (std::size_t i = 0; i < 201; ++i) {
        const auto& event = std::get<EncoderEvent>(messages[i]);
        EXPECT_EQ(event.generation, 7u);
        // Even indexes are WANTS_INPUT (the first post and the second of each pair); odd ones are
        // HAS_OUTPUT.
        EXPECT_EQ(event.kind, i % 2 == 0 ? Kind::WANTS_INPUT : Kind::HAS_OUTPUT) << i;
    }
    const auto& failed = std::get<EncoderFailed>(messages.back());
    EXPECT_EQ(failed.generation, 7u);
    EXPECT_EQ(failed.error, ENCODER_SHUT_DOWN_TEXT);
}

TEST(EncoderEventThread, EndsWhenTheReceiverIsGone) {
    std::atomic<int> calls = 0;
    {
        EncoderEventThread events(1, [&](EncoderMessage) {
            ++calls;
            return false;  // the video thread has ended
        });
        events.post(Kind::WANTS_INPUT);
        // Waits for the first refusal, so the two later posts reach a queue that run() has already
        // closed, where they are dropped.
        while (calls == 0) {
            std::this_thread::yield();
        }
        events.post(Kind::HAS_OUTPUT);
        events.post(Kind::WANTS_INPUT);
    }
    // Joined: the thread ended at its first refused send, without the shutdown's EncoderFailed.
    EXPECT_EQ(calls, 1);
}

// Saves the variable and clears it for each test, and restores the old value afterwards, so the
// tests neither depend on nor change the run's environment.
class HardwareProbePolicy : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* value = std::getenv(NO_HARDWARE_ENCODER_VARIABLE)) {
            saved_ = value;
        }
        test::unset_environment(NO_HARDWARE_ENCODER_VARIABLE);
    }
    void TearDown() override {
        if (saved_) {
            test::set_environment(NO_HARDWARE_ENCODER_VARIABLE, *saved_);
        } else {
            test::unset_environment(NO_HARDWARE_ENCODER_VARIABLE);
        }
    }
    std::optional<std::string> saved_;
};

TEST_F(HardwareProbePolicy, VariableSetEvenEmptyMeansNoHardwareWithoutProbing) {
    for (const char* value : {"", "1", "no"}) {
        if (!test::set_environment(NO_HARDWARE_ENCODER_VARIABLE, value)) {
            continue;  // a value this system's environment cannot hold
        }
        int probes = 0;
        EXPECT_FALSE(hardware_encoder_available_with([&] {
            ++probes;
            return true;
        })) << '"'
            << value << '"';
        EXPECT_EQ(probes, 0);
    }
}

TEST_F(HardwareProbePolicy, ProbesOnAThreadOfItsOwn) {
    const auto caller = std::this_thread::get_id();
    // Both outcomes must pass through unchanged, and the probe itself checks that it runs off the
    // caller's thread.
    for (bool found : {true, false}) {
        EXPECT_EQ(hardware_encoder_available_with([&] {
                      EXPECT_NE(std::this_thread::get_id(), caller);
                      return found;
                  }),
                  found);
    }
    // A throwing probe must not escape the joined thread; it counts as no hardware.
    EXPECT_FALSE(hardware_encoder_available_with(
        []() -> bool { throw std::runtime_error("driver crashed"); }));
}

}  // namespace
}  // namespace lumivane
