// The rules of the audio thread, one step at a time, so that they can be driven with a scripted
// device and a scripted clock. run_audio_output repeats: wait, take every waiting message, round.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "client/audio_out/audio_output.h"
#include "client/audio_out/output_device.h"
#include "client/player/audio_player.h"
#include "client/watch/audio_clock.h"

namespace lumivane {

// Where the loop reads the monotonic clock and how it sleeps; tests script both.
struct OutputLoopTime {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

class AudioOutputLoop {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::milliseconds WAIT{10};
    static constexpr std::chrono::seconds RETRY{1};
    // The device never holds more than 20 ms after a write.
    static constexpr std::uint32_t MAX_QUEUED_FRAMES = 960;

    using Time = OutputLoopTime;

    // The device starts closed; the first round tries to open it.
    AudioOutputLoop(AudioPlayer player, std::shared_ptr<AudioClock> clock,
                    OpenOutputDevice open_device, std::shared_ptr<AudioOutputStatus> status,
                    Time time = {});
    AudioOutputLoop(const AudioOutputLoop&) = delete;
    AudioOutputLoop& operator=(const AudioOutputLoop&) = delete;
    // Closes the device and empties the clock.
    ~AudioOutputLoop();

    // On the device for at most 10 ms while it is open, otherwise a 10 ms sleep.
    void wait();
    // One message; false for Stop.
    bool take(AudioMessage message);
    // Opens the device when it is due, tops its queue up and publishes the anchor.
    void round();

    bool device_open() const { return device_ != nullptr; }
    const AudioPlayer& player() const { return player_; }

  private:
    void try_open();
    void device_failed();
    void publish();

    AudioPlayer player_;
    std::shared_ptr<AudioClock> clock_;
    OpenOutputDevice open_device_;
    std::shared_ptr<AudioOutputStatus> status_;
    Time time_;
    std::unique_ptr<OutputDevice> device_;
    Instant next_attempt_;
};

}  // namespace lumivane
