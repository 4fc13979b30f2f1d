/*
 * Decodes Opus packets into continuous stereo sound and adjusts the playback speed slightly to
 * hold the buffer near 40 ms. receive_packet files each packet in an ordered map under its 10 ms
 * index counted from the first timestamp. produce waits until 40 ms are buffered, then decodes
 * packets in index order, concealing gaps, into a sample queue. It reads that queue at a rate set
 * by the smoothed buffer level, interpolating between neighbouring frames. position_ and fraction_
 * track the read point in frames from the origin and give the media time for the clock anchor;
 * running dry returns the player to waiting.
 */
#include "client/player/audio_player.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "client/opus/opus_error.h"

namespace lumivane {

namespace {

using std::chrono::nanoseconds;

// One grid step is 10 ms, which is one packet of PACKET_FRAMES at SAMPLE_RATE (480 / 48000 s).
constexpr std::int64_t INDEX_STEP_NS = 10'000'000;
constexpr std::int64_t START_SPAN = 4;  // 40 ms buffered before playing starts
// When 15 or more indices lie between next_index_ and the newest packet, playback jumps ahead so
// that only START_SPAN indices remain.
constexpr std::int64_t SKIP_SPAN = 15;  // more than 140 ms: keep only the newest 40 ms
constexpr double TARGET_LEVEL_S = 0.04;
// With a 0.2 gain, the 0.5 % cap is reached 25 ms from the target: a level of 65 ms gives (0.065 -
// 0.04) * 0.2 = 0.005, so the rate is 1.005.
constexpr double RATE_GAIN = 0.2;
constexpr double MAX_RATE_CHANGE = 0.005;
constexpr std::size_t MAX_SPARE_NODES = 64;

// Clamps a 128-bit intermediate to int64, so extreme timestamps give the end of the range instead
// of wrapping.
std::int64_t saturate(__int128 value) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    return value < lo ? lo : value > hi ? hi : static_cast<std::int64_t>(value);
}

Result<OpusDecoder*> new_decoder() {
    int error = OPUS_OK;
    OpusDecoder* decoder =
        opus_decoder_create(AudioPlayer::SAMPLE_RATE, AudioPlayer::CHANNELS, &error);
    if (decoder == nullptr) {
        return fail("Opus takes 48 kHz stereo: " + opus_error_text(error));
    }
    return decoder;
}

}  // namespace

// Example: a diff of 15 ms gives index 1 with rest 5 ms; 2 * 5 >= 10 rounds it to 2. A diff of -15
// ms gives -1 with rest -5 ms, which rounds to -2. A diff of 14.9 ms stays at 1.
std::int64_t packet_index(nanoseconds timestamp, nanoseconds origin) {
    const __int128 diff = static_cast<__int128>(timestamp.count()) - origin.count();
    __int128 index = diff / INDEX_STEP_NS;
    const __int128 rest = diff % INDEX_STEP_NS;  // same sign as diff
    if (2 * (rest < 0 ? -rest : rest) >= INDEX_STEP_NS) {
        index += diff < 0 ? -1 : 1;
    }
    return saturate(index);
}

void AudioPlayer::DecoderDeleter::operator()(OpusDecoder* decoder) const {
    opus_decoder_destroy(decoder);
}

// Slides the live floats to the front before growing, and grows to at least double, so steady use
// stops reallocating. A growth step invalidates earlier data() and append pointers.
float* AudioPlayer::SampleQueue::append(std::size_t count) {
    const std::size_t floats = count * CHANNELS;
    if (end_ + floats > storage_.size()) {
        if (begin_ > 0) {
            std::copy(storage_.begin() + begin_, storage_.begin() + end_, storage_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ + floats > storage_.size()) {
            storage_.resize(std::max(end_ + floats, storage_.size() * 2));
        }
    }
    float* start = storage_.data() + end_;
    std::fill(start, start + floats, 0.0f);
    end_ += floats;
    return start;
}

// The count is clamped to what is held; emptying the queue resets both offsets, so later appends
// start at the front without copying.
void AudioPlayer::SampleQueue::drop_front(std::size_t count) {
    begin_ = std::min(end_, begin_ + count * CHANNELS);
    if (begin_ == end_) {
        clear();
    }
}

Result<AudioPlayer> AudioPlayer::create() {
    auto decoder = new_decoder();
    if (!decoder) {
        return fail(std::move(decoder).error());
    }
    return AudioPlayer(Decoder(*decoder));
}

AudioPlayer::AudioPlayer(Decoder decoder) : decoder_(std::move(decoder)) {
    // Reserving here means returning up to MAX_SPARE_NODES nodes never allocates.
    spare_nodes_.reserve(MAX_SPARE_NODES);
    restart_state();
}

AudioPlayer::AudioPlayer(AudioPlayer&&) noexcept = default;
AudioPlayer& AudioPlayer::operator=(AudioPlayer&&) noexcept = default;
AudioPlayer::~AudioPlayer() = default;

void AudioPlayer::restart_state() {
    origin_.reset();
    packets_.clear();
    // With the minimum index, no packet counts as late before playing starts.
    next_index_ = std::numeric_limits<std::int64_t>::min();
    playing_ = false;
    samples_.clear();
    position_ = 0;
    fraction_ = 0.0;
    // Starting at the target makes the first rate exactly 1.
    level_s_ = TARGET_LEVEL_S;
    anchor_.reset();
}

Status AudioPlayer::reset() {
    auto decoder = new_decoder();
    if (!decoder) {
        return fail(std::move(decoder).error());
    }
    // The old decoder is destroyed only after the new one exists, so a failed create leaves the
    // player unchanged.
    decoder_.reset(*decoder);
    restart_state();
    return {};
}

void AudioPlayer::set_volume(std::uint8_t percent, bool muted) {
    volume_percent_ = percent;
    muted_ = muted;
}

float AudioPlayer::gain() const {
    if (muted_) {
        return 0.0f;
    }
    // Squared: 50 % gives a gain of 0.25.
    const float linear = static_cast<float>(volume_percent_) / 100.0f;
    return linear * linear;
}

void AudioPlayer::receive_packet(std::vector<std::uint8_t> packet, nanoseconds timestamp) {
    // The first packet's timestamp stays the origin until restart_state; an underrun keeps it.
    if (!origin_) {
        origin_ = timestamp;
    }
    const std::int64_t index = packet_index(timestamp, *origin_);
    if (index < next_index_) {
        return;  // its place has been played already
    }
    // The one lookup serves both as the duplicate check and as the insertion hint.
    const auto at = packets_.lower_bound(index);
    if (at != packets_.end() && at->first == index) {
        at->second = std::move(packet);
        return;
    }
    if (spare_nodes_.empty()) {
        packets_.emplace_hint(at, index, std::move(packet));
        return;
    }
    // Reusing an extracted node avoids allocating a map node for each packet.
    PacketMap::node_type node = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    node.key() = index;
    node.mapped() = std::move(packet);
    packets_.insert(at, std::move(node));
}

std::int64_t AudioPlayer::span_from(std::int64_t from) const {
    // Computed in 128 bits so extreme indices cannot overflow. Example: stored keys 5..8 with from
    // = 5 give 4.
    const __int128 span = static_cast<__int128>(packets_.rbegin()->first) + 1 - from;
    return span < 0 ? 0 : saturate(span);
}

void AudioPlayer::decode_block(const std::vector<std::uint8_t>* packet) {
    float* block = samples_.append(PACKET_FRAMES);
    int decoded = -1;
    if (packet != nullptr && !packet->empty()) {
        decoded =
            opus_decode_float(decoder_.get(), packet->data(),
                              static_cast<opus_int32>(packet->size()), block, PACKET_FRAMES, 0);
    }
    if (decoded < 0) {
        // Missing, empty, undecodable or longer than 10 ms: libopus conceals the block.
        decoded = opus_decode_float(decoder_.get(), nullptr, 0, block, PACKET_FRAMES, 0);
    }
    // If fewer than 480 frames come out, or concealment also fails, the rest of the block stays
    // silent. Each call therefore adds exactly one 10 ms block.
    const std::size_t written = decoded < 0 ? 0 : static_cast<std::size_t>(decoded) * CHANNELS;
    std::fill(block + written, block + PACKET_FRAMES * CHANNELS, 0.0f);
}

void AudioPlayer::decode_next() {
    // Every stored index is at or after next_index_ (late packets are never stored).
    if (!packets_.empty() && packets_.begin()->first == next_index_) {
        // Extracted so the node can be reused; when the spare list is full, the node is destroyed
        // here.
        PacketMap::node_type node = packets_.extract(packets_.begin());
        decode_block(&node.mapped());
        if (spare_nodes_.size() < MAX_SPARE_NODES) {
            spare_nodes_.push_back(std::move(node));
        }
    } else {
        decode_block(nullptr);
    }
    // The index advances even on a gap, so concealed blocks keep the timeline.
    ++next_index_;
}

std::span<const float> AudioPlayer::produce(std::size_t frames,
                                            std::chrono::steady_clock::time_point now,
                                            nanoseconds output_delay) {
    // Early returns give silence. The anchor is set again only by a pass that plays decoded sound.
    output_.assign(frames * CHANNELS, 0.0f);
    anchor_.reset();

    if (!playing_) {
        // Counts from the oldest stored index, so holes do not delay the start: indices 10 and 13
        // alone give a span of 4.
        if (packets_.empty() || span_from(packets_.begin()->first) < START_SPAN) {
            return output_;
        }
        next_index_ = packets_.begin()->first;
        playing_ = true;
        samples_.clear();
        // Can be negative when the first stored packet lies before the origin.
        position_ = next_index_ * PACKET_FRAMES;
        fraction_ = 0.0;
        level_s_ = TARGET_LEVEL_S;
    }

    // Example: next 20, newest 34 gives a span of 15. next_index_ becomes 31 and everything below
    // 31 is erased, leaving 31..34, which is 40 ms.
    if (!packets_.empty() && span_from(next_index_) >= SKIP_SPAN) {
        next_index_ = packets_.rbegin()->first - (START_SPAN - 1);
        packets_.erase(packets_.begin(), packets_.lower_bound(next_index_));
        samples_.clear();
        position_ = next_index_ * PACKET_FRAMES;
        fraction_ = 0.0;
    }

    // Smoothed level of what is buffered, decoded or not, with a time constant of about 0.5 s.
    const std::int64_t end =
        (packets_.empty() ? next_index_ : packets_.rbegin()->first + 1) * PACKET_FRAMES;
    const double measured_s =
        (static_cast<double>(end - position_) - fraction_) / static_cast<double>(SAMPLE_RATE);
    // Example: 480 frames per call give alpha = 0.02.
    const double alpha =
        std::min(2.0 * static_cast<double>(frames) / static_cast<double>(SAMPLE_RATE), 1.0);
    level_s_ += alpha * (measured_s - level_s_);
    const double rate = 1.0 + std::clamp((level_s_ - TARGET_LEVEL_S) * RATE_GAIN, -MAX_RATE_CHANGE,
                                         MAX_RATE_CHANGE);

    // Two frames beyond the last read position, for the interpolation.
    const double last_read = std::floor(fraction_ + (static_cast<double>(frames) - 1.0) * rate);
    const std::size_t needed = last_read < -2.0 ? 0 : static_cast<std::size_t>(last_read + 2.0);
    // Holes are concealed by decode_next; only an empty map stops decoding.
    while (samples_.frames() < needed) {
        if (packets_.empty()) {
            return underrun(frames);
        }
        decode_next();
    }

    // The media time of the first output frame: origin plus the read point, including the
    // fraction, clamped at 0.
    const __int128 offset_ns = static_cast<__int128>(position_) * 1'000'000'000 / SAMPLE_RATE +
                               static_cast<std::int64_t>(fraction_ * 1e9 / SAMPLE_RATE);
    const std::int64_t media_ns = saturate(static_cast<__int128>(origin_->count()) + offset_ns);
    anchor_ = ClockAnchor{nanoseconds(std::max<std::int64_t>(media_ns, 0)), now + output_delay};

    const float level_gain = gain();
    const float* s = samples_.data();
    for (std::size_t j = 0; j < frames; ++j) {
        const double x = static_cast<double>(j) * rate + fraction_;
        const auto k = static_cast<std::size_t>(x);
        const auto u = static_cast<float>(x - static_cast<double>(k));
        const float* a = s + k * CHANNELS;
        const float* b = a + CHANNELS;
        output_[j * CHANNELS] = (a[0] + (b[0] - a[0]) * u) * level_gain;
        output_[j * CHANNELS + 1] = (a[1] + (b[1] - a[1]) * u) * level_gain;
    }
    // Example: 480 * 1.005 + 0.3 = 482.7 drops 482 frames and carries 0.7 forward.
    const double consumed = static_cast<double>(frames) * rate + fraction_;
    const double whole = std::floor(consumed);
    samples_.drop_front(static_cast<std::size_t>(whole));
    position_ += static_cast<std::int64_t>(whole);
    fraction_ = consumed - whole;
    return output_;
}

// Plays out one concealed block plus whatever is queued, up to `frames`; the rest of the output
// stays silent. next_index_ is kept, so late packets are still dropped, and START_SPAN must be
// buffered again before playing.
std::span<const float> AudioPlayer::underrun(std::size_t frames) {
    decode_block(nullptr);
    const std::size_t played = std::min(samples_.frames(), frames) * CHANNELS;
    const float level_gain = gain();
    const float* s = samples_.data();
    for (std::size_t i = 0; i < played; ++i) {
        output_[i] = s[i] * level_gain;
    }
    samples_.clear();
    playing_ = false;
    anchor_.reset();
    return output_;
}

}  // namespace lumivane
