#include "client/audio_out/output_loop.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>

#include "client/audio_out/audio_output.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
using Packet = std::vector<std::uint8_t>;

// 10 ms tone packets as the Host makes them.
const std::vector<Packet>& tone() {
    static const std::vector<Packet> packets = [] {
        int error = 0;
        OpusEncoder* encoder =
            opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
        std::vector<Packet> out;
        std::vector<float> pcm(960);
        for (int p = 0; p < 100; ++p) {
            for (int i = 0; i < 480; ++i) {
                const double t = (p * 480 + i) / 48000.0;
                pcm[2 * i] = pcm[2 * i + 1] =
                    0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * t));
            }
            Packet packet(1000);
            packet.resize(opus_encode_float(encoder, pcm.data(), 480, packet.data(), 1000));
            out.push_back(std::move(packet));
        }
        opus_encoder_destroy(encoder);
        return out;
    }();
    return packets;
}

// What the scripted device is told and says; shared by the test and every device it opens.
struct Script {
    bool refuse_open = false;
    int opens = 0;
    std::uint32_t queued = 0;
    std::uint32_t buffer = 1440;
    std::chrono::nanoseconds latency = 3ms;
    bool fail_queue = false;
    bool fail_write = false;
    // Waits take real time and the device plays 10 ms per wait (for the threaded test).
    bool realtime = false;
    std::vector<std::size_t> writes;  // frames per write
    std::vector<float> written;
};

class ScriptedDevice final : public OutputDevice {
  public:
    explicit ScriptedDevice(Script& script) : script_(script) {}
    void wait(std::chrono::milliseconds timeout) override {
        if (script_.realtime) {
            std::this_thread::sleep_for(timeout);
            script_.queued -= std::min<std::uint32_t>(script_.queued, 480);
        }
    }
    Result<std::uint32_t> frames_queued() override {
        if (script_.fail_queue) {
            return fail("unplugged");
        }
        return script_.queued;
    }
    std::uint32_t buffer_frames() const override { return script_.buffer; }
    std::chrono::nanoseconds stream_latency() const override { return script_.latency; }
    Status write(std::span<const float> frames) override {
        if (script_.fail_write) {
            return fail("unplugged");
        }
        script_.writes.push_back(frames.size() / 2);
        script_.queued += static_cast<std::uint32_t>(frames.size() / 2);
        script_.written.insert(script_.written.end(), frames.begin(), frames.end());
        return {};
    }

  private:
    Script& script_;
};

struct Harness {
    Script script;
    Instant now = Instant(100s);
    std::shared_ptr<AudioClock> clock = std::make_shared<AudioClock>();
    std::shared_ptr<AudioOutputStatus> status = std::make_shared<AudioOutputStatus>();
    std::unique_ptr<AudioOutputLoop> loop;
    int next_packet = 0;

    Harness() {
        auto player = AudioPlayer::create();
        EXPECT_TRUE(player);
        AudioOutputLoop::Time time{[this] { return now; },
                                   [this](std::chrono::milliseconds d) { now += d; }};
        loop = std::make_unique<AudioOutputLoop>(
            std::move(*player), clock,
            [this]() -> Result<std::unique_ptr<OutputDevice>> {
                ++script.opens;
                if (script.refuse_open) {
                    return fail("no device");
                }
                return std::unique_ptr<OutputDevice>(std::make_unique<ScriptedDevice>(script));
            },
            status, std::move(time));
    }

    // The next `count` tone packets, stamped on the 10 ms grid from 7 s.
    void send_packets(int count) {
        for (int i = 0; i < count; ++i, ++next_packet) {
            ASSERT_TRUE(loop->take(AudioMessage{AudioMessage::Packet{
                tone()[next_packet % tone().size()], 7s + next_packet * 10ms}}));
        }
    }
    void set_volume(std::uint8_t percent, bool muted) {
        ASSERT_TRUE(loop->take(AudioMessage{AudioMessage::Volume{percent, muted}}));
    }
    // One pass of the thread without messages; the device drains what was written.
    void round(std::chrono::milliseconds step = 10ms) {
        loop->wait();
        loop->round();
        now += step;
        script.queued = 0;
    }
};

TEST(AudioOutputLoop, TopsTheQueueUpToTwentyMillisecondsAtMost) {
    struct Case {
        std::uint32_t queued;
        std::uint32_t buffer;
        std::size_t written;
    };
    const Case cases[] = {
        {0, 1440, 960},  {500, 1440, 460}, {959, 1440, 1},  {960, 1440, 0},
        {1200, 1440, 0}, {0, 600, 600},    {450, 600, 150}, {700, 600, 0},
    };
    for (const Case& c : cases) {
        Harness h;
        h.loop->round();
        ASSERT_TRUE(h.loop->device_open());
        h.script.queued = c.queued;
        h.script.buffer = c.buffer;
        const std::size_t writes = h.script.writes.size();
        h.loop->round();
        const std::size_t written = h.script.writes.size() > writes ? h.script.writes.back() : 0;
        EXPECT_EQ(written, c.written) << "queued " << c.queued << " of " << c.buffer;
    }
}

TEST(AudioOutputLoop, AnchorIsHeardAfterTheQueueAndTheStreamLatency) {
    Harness h;
    h.loop->round();
    h.send_packets(6);
    h.script.queued = 480;  // 10 ms still ahead of the new frames
    h.loop->round();
    const auto anchor = h.clock->snapshot();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->media_time, 7s);
    EXPECT_EQ(anchor->instant, h.now + 10ms + h.script.latency);

    // A full queue writes nothing, and the anchor of the last write stays published.
    h.now += 5ms;
    h.script.queued = 1000;
    const std::size_t writes = h.script.writes.size();
    h.loop->round();
    EXPECT_EQ(h.script.writes.size(), writes);
    EXPECT_EQ(h.clock->snapshot(), anchor);

    // Running dry empties the clock.
    for (int i = 0; i < 10; ++i) {
        h.round();
    }
    EXPECT_FALSE(h.clock->snapshot());
}

TEST(AudioOutputLoop, ClosedDeviceIsRetriedOnceASecondAndDropsPackets) {
    Harness h;
    h.script.refuse_open = true;
    h.clock->publish(ClockAnchor{1s, h.now});
    h.loop->round();
    EXPECT_EQ(h.script.opens, 1);
    EXPECT_FALSE(h.clock->snapshot());

    // Packets sent while closed are not kept: after the device opens, the first 40 ms that
    // arrive start the sound, so its media time is that of the first packet after opening.
    h.send_packets(10);
    for (int i = 0; i < 99; ++i) {
        h.loop->wait();  // the sleep of a closed device moves the clock on by 10 ms
        h.loop->round();
    }
    EXPECT_EQ(h.script.opens, 1);
    h.script.refuse_open = false;
    h.round();
    EXPECT_EQ(h.script.opens, 2);
    ASSERT_TRUE(h.loop->device_open());
    EXPECT_FALSE(h.clock->snapshot());
    h.send_packets(4);
    h.round();
    const auto anchor = h.clock->snapshot();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->media_time, 7s + 10 * 10ms);
}

TEST(AudioOutputLoop, DeviceFailureStartsOverASecondLaterKeepingTheVolume) {
    for (const bool fail_on_write : {false, true}) {
        SCOPED_TRACE(fail_on_write ? "write fails" : "queue measurement fails");
        Harness h;
        Harness reference;  // the same sound at full volume on a device that never fails
        h.set_volume(50, false);
        h.round();
        h.send_packets(8);
        h.round();
        ASSERT_TRUE(h.clock->snapshot());

        (fail_on_write ? h.script.fail_write : h.script.fail_queue) = true;
        h.round();
        EXPECT_FALSE(h.loop->device_open());
        EXPECT_FALSE(h.clock->snapshot());
        h.script.fail_write = h.script.fail_queue = false;
        h.send_packets(5);  // dropped: closed
        while (h.script.opens < 2) {
            h.round();
            EXPECT_FALSE(h.clock->snapshot());
        }
        EXPECT_GE(h.now - Instant(100s), 1s);

        // The reopened device plays the next packets from a new start, at a quarter of the
        // amplitude of a full-volume player given the same packets.
        reference.round();
        h.script.written.clear();
        reference.script.written.clear();
        reference.next_packet = h.next_packet;
        h.send_packets(6);
        reference.send_packets(6);
        h.round();
        reference.round();
        ASSERT_TRUE(h.clock->snapshot());
        ASSERT_EQ(h.script.written.size(), reference.script.written.size());
        double energy = 0;
        for (std::size_t i = 0; i < h.script.written.size(); ++i) {
            ASSERT_FLOAT_EQ(h.script.written[i], 0.25f * reference.script.written[i]) << i;
            energy += reference.script.written[i] * reference.script.written[i];
        }
        EXPECT_GT(energy, 1.0);
    }
}

TEST(AudioOutputLoop, MuteKeepsTheStreamAndTheClockGoing) {
    Harness h;
    h.round();
    h.send_packets(6);
    h.set_volume(80, true);
    h.script.written.clear();
    for (int i = 0; i < 6; ++i) {
        h.send_packets(2);
        h.round();
        ASSERT_TRUE(h.clock->snapshot());
    }
    EXPECT_EQ(h.script.written.size(), 6u * 960 * 2);
    for (float sample : h.script.written) {
        ASSERT_EQ(sample, 0.0f);
    }
    h.set_volume(80, false);
    h.script.written.clear();
    h.send_packets(2);
    h.round();
    float peak = 0;
    for (float sample : h.script.written) {
        peak = std::max(peak, std::abs(sample));
    }
    EXPECT_GT(peak, 0.1f);
}

TEST(AudioOutputLoop, StopEndsAndTheEndEmptiesTheClock) {
    Harness h;
    EXPECT_FALSE(h.loop->take(AudioMessage{AudioMessage::Stop{}}));
    h.round();
    h.send_packets(6);
    h.round();
    ASSERT_TRUE(h.clock->snapshot());
    h.loop.reset();
    EXPECT_FALSE(h.clock->snapshot());
}

// The thread ends on Stop and when every sender is gone, with the clock emptied either way.
TEST(AudioOutputThread, EndsOnStopOrWhenTheSendersAreGone) {
    for (const bool stop : {true, false}) {
        Script script;
        script.realtime = true;
        Channel<AudioMessage> channel;
        auto sender = std::make_unique<Sender<AudioMessage>>(channel.sender());
        auto clock = std::make_shared<AudioClock>();
        auto status = std::make_shared<AudioOutputStatus>();
        AudioOutputArguments arguments{
            std::move(channel), clock, status,
            [&script]() -> Result<std::unique_ptr<OutputDevice>> {
                return std::unique_ptr<OutputDevice>(std::make_unique<ScriptedDevice>(script));
            }};
        std::jthread thread = start_audio_output(std::move(arguments));
        // Sound at the pace the Host sends it, until the thread plays it.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        for (int i = 0; !clock->snapshot() && std::chrono::steady_clock::now() < give_up; ++i) {
            sender->send(AudioMessage{AudioMessage::Packet{tone()[i % 100], 3s + i * 10ms}});
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(clock->snapshot());
        EXPECT_TRUE(status->device_open);
        if (stop) {
            sender->send(AudioMessage{AudioMessage::Stop{}});
        } else {
            sender.reset();
        }
        thread.join();
        EXPECT_FALSE(clock->snapshot());
        EXPECT_FALSE(status->device_open);
    }
}

}  // namespace
}  // namespace lumivane
