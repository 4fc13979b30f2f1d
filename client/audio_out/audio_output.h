// The Viewer audio thread: plays the Host's sound on the default output device. It takes Opus
// packets from the session task and volume settings from the Viewer window, keeps the device's
// queue at no more than 20 ms of the player's output, publishes the player's clock anchor after
// every round, and when the device fails it opens the default output again once a second.
//
// The thread owns the device and the player; it shares only the audio channel, the AudioClock and
// the optional status below.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "client/audio_out/output_device.h"
#include "client/player/audio_player.h"
#include "client/watch/audio_clock.h"

namespace lumivane {

// What the audio thread last saw, for display (the cli's per-second line). Written by the audio
// thread every round, readable from any thread.
struct AudioOutputStatus {
    std::atomic<bool> device_open{false};
    // The player's smoothed buffer level.
    std::atomic<std::int32_t> buffer_level_ms{0};
    std::atomic<std::uint64_t> frames_written{0};
    // Every Packet taken from the channel, also those dropped while the device is closed.
    std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> packet_bytes_received{0};
};

struct AudioOutputArguments {
    Channel<AudioMessage> receiver;
    // Emptied whenever no received sound is being played, and when the thread ends.
    std::shared_ptr<AudioClock> clock;
    std::shared_ptr<AudioOutputStatus> status;
    OpenOutputDevice open_device = open_default_output_device;
};

// The thread body: runs until Stop arrives or every sender is gone.
void run_audio_output(AudioOutputArguments arguments);

// Runs the body on a new thread. Whoever holds a sender ends it with Stop (or by dropping every
// sender), then joins.
std::jthread start_audio_output(AudioOutputArguments arguments);

}  // namespace lumivane
