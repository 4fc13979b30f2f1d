// The Viewer's audio player: turns the Host's 10 ms Opus packets, which arrive with jitter, losses
// and reordering, into a continuous 48 kHz stereo signal, and says which media time it is playing.
// Owned and used by the Viewer audio thread only; it never blocks and never touches the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "client/watch/audio_clock.h"

struct OpusDecoder;

namespace lumivane {

// What the Viewer audio thread receives on its channel.
struct AudioMessage {
    // One Opus packet (may be empty: played as lost) with its media timestamp.
    struct Packet {
        std::vector<std::uint8_t> bytes;
        std::chrono::nanoseconds timestamp{0};
    };
    struct Volume {
        std::uint8_t percent = 100;
        bool muted = false;
    };
    // Ends the audio thread like a closed channel.
    struct Stop {};

    std::variant<Packet, Volume, Stop> body;
};

// The place of a packet on the 10 ms grid counted from the origin: (timestamp - origin) / 10 ms
// rounded to the nearest index, halves away from zero, saturating at the ends of int64.
std::int64_t packet_index(std::chrono::nanoseconds timestamp, std::chrono::nanoseconds origin);

class AudioPlayer {
  public:
    static constexpr int SAMPLE_RATE = 48000;
    static constexpr int CHANNELS = 2;
    static constexpr int PACKET_FRAMES = 480;

    // Fails only when libopus refuses a 48 kHz stereo decoder: "Opus takes 48 kHz stereo: {}".
    static Result<AudioPlayer> create();

    AudioPlayer(AudioPlayer&&) noexcept;
    AudioPlayer& operator=(AudioPlayer&&) noexcept;
    ~AudioPlayer();

    // Stores the packet at its index; a late packet (index already played) is dropped and a packet
    // with the index of a stored one replaces it.
    void receive_packet(std::vector<std::uint8_t> packet, std::chrono::nanoseconds timestamp);

    void set_volume(std::uint8_t percent, bool muted);

    // Exactly `frames` interleaved stereo frames (2 × frames floats), valid until the next call.
    // `now` is when the device's queue was measured, `output_delay` the time until the first of
    // these frames is heard; together they make the anchor.
    std::span<const float> produce(std::size_t frames, std::chrono::steady_clock::time_point now,
                                   std::chrono::nanoseconds output_delay);

    // The anchor set by the last produce: none while waiting for sound or after running dry.
    const std::optional<ClockAnchor>& anchor() const { return anchor_; }

    // The smoothed buffer level the rate control steers to 40 ms, in seconds (for display).
    double buffer_level_s() const { return level_s_; }

    // Back to the initial state with a new decoder, keeping volume and mute (after the output
    // device failed). On failure the player is unchanged.
    Status reset();

  private:
    struct DecoderDeleter {
        void operator()(OpusDecoder* decoder) const;
    };
    using Decoder = std::unique_ptr<OpusDecoder, DecoderDeleter>;

    // Decoded interleaved frames not yet played. The storage is reused, so steady playing does
    // not allocate.
    class SampleQueue {
      public:
        std::size_t frames() const { return (end_ - begin_) / CHANNELS; }
        const float* data() const { return storage_.data() + begin_; }
        // Appends `count` zeroed frames and returns where they start.
        float* append(std::size_t count);
        void drop_front(std::size_t count);
        void clear() { begin_ = end_ = 0; }

      private:
        std::vector<float> storage_;
        std::size_t begin_ = 0;  // in floats
        std::size_t end_ = 0;
    };

    using PacketMap = std::map<std::int64_t, std::vector<std::uint8_t>>;

    explicit AudioPlayer(Decoder decoder);
    void restart_state();
    // (largest stored index + 1) - from, never negative; the map must not be empty.
    std::int64_t span_from(std::int64_t from) const;
    // Decodes the packet at next_index_ (or conceals it) into one block and advances.
    void decode_next();
    void decode_block(const std::vector<std::uint8_t>* packet);
    std::span<const float> underrun(std::size_t frames);
    float gain() const;

    Decoder decoder_;
    std::optional<std::chrono::nanoseconds> origin_;
    PacketMap packets_;
    // Map nodes of played packets, reused for new ones.
    std::vector<PacketMap::node_type> spare_nodes_;
    std::int64_t next_index_ = 0;
    bool playing_ = false;
    SampleQueue samples_;
    // Whole frames from the origin to the first frame in samples_. Signed: packets that arrive
    // before the first one (reordering) lie before the origin.
    std::int64_t position_ = 0;
    double fraction_ = 0.0;
    double level_s_ = 0.0;
    std::uint8_t volume_percent_ = 100;
    bool muted_ = false;
    std::optional<ClockAnchor> anchor_;
    std::vector<float> output_;
};

}  // namespace lumivane
