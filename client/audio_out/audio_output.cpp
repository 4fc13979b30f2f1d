/*
 * Plays received audio on its own thread. run_audio_output creates the AudioPlayer, then
 * repeatedly waits on the device (or sleeps), drains every pending message into the loop, and runs
 * one round. A round opens the device lazily, at most once per RETRY, and tops the device's queue
 * up with samples the player produces for the measured output delay. A failed query or write
 * closes the device and resets the player. After each round the player's anchor goes to the shared
 * AudioClock, or the clock is cleared, and the buffer level goes to the status. The clock is also
 * cleared whenever no device is open.
 */
#include "client/audio_out/audio_output.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "client/audio_out/output_loop.h"

namespace lumivane {

AudioOutputLoop::AudioOutputLoop(AudioPlayer player, std::shared_ptr<AudioClock> clock,
                                 OpenOutputDevice open_device,
                                 std::shared_ptr<AudioOutputStatus> status, Time time)
    : player_(std::move(player)),
      clock_(std::move(clock)),
      open_device_(std::move(open_device)),
      status_(std::move(status)),
      time_(std::move(time)),
      next_attempt_(time_.now()) {}

// Closes the device before clearing the clock, so no anchor is left published once output has
// stopped.
AudioOutputLoop::~AudioOutputLoop() {
    device_.reset();
    if (clock_) {
        clock_->clear();
    }
    if (status_) {
        status_->device_open = false;
    }
}

void AudioOutputLoop::wait() {
    if (device_) {
        device_->wait(WAIT);
    } else {
        time_.sleep(WAIT);
    }
}

// Returns false only for message kinds other than Packet and Volume, which ends run_audio_output.
// Packets are counted even when they are dropped for want of a device.
bool AudioOutputLoop::take(AudioMessage message) {
    if (auto* packet = std::get_if<AudioMessage::Packet>(&message.body)) {
        if (status_) {
            ++status_->packets_received;
            status_->packet_bytes_received += packet->bytes.size();
        }
        // A closed device has no player position to put the packet at: the player starts over
        // from the first packet after the device opens.
        if (device_) {
            player_.receive_packet(std::move(packet->bytes), packet->timestamp);
        }
        return true;
    }
    if (auto* volume = std::get_if<AudioMessage::Volume>(&message.body)) {
        // Volume and mute apply whether or not a device is open.
        player_.set_volume(volume->percent, volume->muted);
        return true;
    }
    return false;
}

void AudioOutputLoop::round() {
    const Instant now = time_.now();
    if (!device_) {
        // The next attempt is scheduled RETRY after this one, whether or not the open succeeded.
        if (now >= next_attempt_) {
            try_open();
            next_attempt_ = now + RETRY;
        }
        if (!device_) {
            if (clock_) {
                clock_->clear();
            }
            return;
        }
    }

    auto queued = device_->frames_queued();
    if (!queued) {
        device_failed();
        publish();
        return;
    }
    const std::uint32_t padding = *queued;
    const std::uint32_t buffer = device_->buffer_frames();
    std::uint32_t frames = 0;
    // Tops up to the smaller of the device buffer and MAX_QUEUED_FRAMES. For example, with a
    // 4800-frame buffer and 1000 queued, frames is min(3800, MAX_QUEUED_FRAMES - 1000); if either
    // limit is already reached, nothing is written.
    if (padding < MAX_QUEUED_FRAMES && padding < buffer) {
        frames = std::min(buffer - padding, MAX_QUEUED_FRAMES - padding);
    }
    if (frames > 0) {
        const Instant measured = time_.now();
        // Queued frames convert to time as padding seconds divided by the rate; at 48000 Hz, 4800
        // queued frames give 100 ms. A negative latency counts as zero.
        const auto output_delay =
            std::chrono::nanoseconds(std::chrono::seconds(padding)) / AudioPlayer::SAMPLE_RATE +
            std::max(device_->stream_latency(), std::chrono::nanoseconds(0));
        const auto samples = player_.produce(frames, measured, output_delay);
        if (device_->write(samples)) {
            if (status_) {
                status_->frames_written += frames;
            }
        } else {
            device_failed();
        }
    }
    publish();
}

// A successful open that yields no device leaves the loop closed; device_open reports what is
// actually held.
void AudioOutputLoop::try_open() {
    auto device = open_device_();
    if (device && *device) {
        device_ = std::move(*device);
    }
    if (status_) {
        status_->device_open = device_ != nullptr;
    }
}

void AudioOutputLoop::device_failed() {
    // The failure waits a full RETRY before the next open attempt.
    next_attempt_ = time_.now() + RETRY;
    device_.reset();
    // A new decoder and an empty buffer; the volume and mute stay. Should libopus refuse the new
    // decoder, the old player goes on, which is still correct, only not started over.
    (void)player_.reset();
    if (status_) {
        status_->device_open = false;
    }
}

void AudioOutputLoop::publish() {
    if (clock_) {
        if (const auto& anchor = player_.anchor()) {
            clock_->publish(*anchor);
        } else {
            clock_->clear();
        }
    }
    if (status_) {
        status_->buffer_level_ms =
            static_cast<std::int32_t>(std::lround(player_.buffer_level_s() * 1000.0));
    }
}

// If the player cannot be created, the thread returns after clearing the clock. When the loop
// returns, its destructor closes the device and clears the clock.
void run_audio_output(AudioOutputArguments arguments) {
    auto player = AudioPlayer::create();
    if (!player) {
        // Without a decoder there is no sound; the empty clock lets the video play on arrival.
        if (arguments.clock) {
            arguments.clock->clear();
        }
        return;
    }
    AudioOutputLoop loop(std::move(*player), std::move(arguments.clock),
                         std::move(arguments.open_device), std::move(arguments.status));
    Channel<AudioMessage>& receiver = arguments.receiver;
    for (;;) {
        loop.wait();
        // Every pending message is taken before each round, so the round works with the latest
        // packets and volume.
        while (auto message = receiver.try_receive()) {
            if (!loop.take(std::move(*message))) {
                return;
            }
        }
        // Ends once the channel is closed and every message has been taken.
        if (receiver.closed_and_empty()) {
            return;
        }
        loop.round();
    }
}

// The returned jthread joins when destroyed, so whoever drops it waits until the receiver closes
// or an unknown message arrives.
std::jthread start_audio_output(AudioOutputArguments arguments) {
    return std::jthread(
        [arguments = std::move(arguments)]() mutable { run_audio_output(std::move(arguments)); });
}

}  // namespace lumivane
