/*
 * Encodes and decodes the two media wire forms. A media item starts with a kind byte. Kind 0 is a
 * frame: a codec byte, a u64 microsecond timestamp and a keyframe flag of 0 or 1, with the payload
 * running to the end. Kind 1 is a stream description, encoded by the wire.h helpers, with nothing
 * after it. A sound datagram is a timestamp followed by the Opus packet. MediaItemReader collects
 * a stream's chunks in one buffer capped at MAX_MEDIA_ITEM_BYTES; finish passes that buffer to the
 * private read_item overload, so a frame's payload can take it over instead of copying it.
 */
#include "protocol/media.h"

#include <algorithm>
#include <limits>

namespace lumivane {
namespace {

constexpr std::uint8_t kFrameKind = 0;
constexpr std::uint8_t kDescriptionKind = 1;
// Kind, codec byte, timestamp, keyframe flag.
constexpr std::size_t kFrameHeaderBytes = 11;

// With `owned` (the same bytes, in a buffer the caller gives up) the frame payload takes over that
// buffer instead of copying up to 4 MiB.
Result<MediaItem, DecodeError> read_item(ByteView bytes, Bytes* owned);

}  // namespace

void write_timestamp(Bytes& out, std::chrono::nanoseconds timestamp) {
    // floor rounds toward negative infinity: 1.5 ms plus 999 ns gives 1500 us, and -1 ns gives -1
    // us, which is then written as 0.
    const auto us = std::chrono::floor<std::chrono::microseconds>(timestamp).count();
    write_u64(out, us < 0 ? 0 : static_cast<std::uint64_t>(us));
}

std::chrono::nanoseconds read_timestamp(WireReader& reader) {
    constexpr auto kMaxNs = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    const std::uint64_t us = reader.u64();
    // The largest nanoseconds value divided by 1000 is the largest microsecond count whose product
    // still fits; a larger count such as eight 0xFF bytes saturates instead of overflowing.
    if (us > static_cast<std::uint64_t>(kMaxNs / 1000)) {
        return std::chrono::nanoseconds(kMaxNs);
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(us) * 1000);
}

Bytes write_item(const MediaItem& item) {
    Bytes out;
    if (const auto* frame = std::get_if<media_item::Frame>(&item)) {
        out.reserve(kFrameHeaderBytes + frame->payload.size());
        write_u8(out, kFrameKind);
        write_u8(out, static_cast<std::uint8_t>(frame->codec));
        write_timestamp(out, frame->timestamp);
        write_u8(out, frame->keyframe ? 1 : 0);
        out.insert(out.end(), frame->payload.begin(), frame->payload.end());
    } else {
        write_u8(out, kDescriptionKind);
        write_stream_description(out, std::get<media_item::Description>(item).stream);
    }
    return out;
}

Bytes write_sound(std::chrono::nanoseconds timestamp, ByteView opus_packet) {
    Bytes out;
    out.reserve(8 + opus_packet.size());
    write_timestamp(out, timestamp);
    out.insert(out.end(), opus_packet.begin(), opus_packet.end());
    return out;
}

Result<MediaItem, DecodeError> read_item(ByteView bytes) {
    return read_item(bytes, nullptr);
}

namespace {

Result<MediaItem, DecodeError> read_item(ByteView bytes, Bytes* owned) {
    WireReader r(bytes);
    if (r.at_end()) {
        return fail(DecodeError::Truncated);
    }
    const std::uint8_t kind = r.u8();
    if (kind == kDescriptionKind) {
        auto stream = read_stream_description(r);
        if (!stream) {
            return fail(stream.error());
        }
        if (!r.at_end()) {
            return fail(DecodeError::TrailingBytes);
        }
        return MediaItem{media_item::Description{*stream}};
    }
    if (kind != kFrameKind) {
        return fail(DecodeError::UnknownMediaItem);
    }
    if (r.at_end()) {
        return fail(DecodeError::Truncated);
    }
    // Only H264 is accepted. The codec is checked before the length, so a short frame with a wrong
    // codec byte reports the codec.
    if (r.u8() != static_cast<std::uint8_t>(VideoCodec::H264)) {
        return fail(DecodeError::UnknownVideoCodec);
    }
    if (r.remaining() < 9) {  // timestamp and keyframe flag
        return fail(DecodeError::Truncated);
    }
    media_item::Frame frame;
    frame.codec = VideoCodec::H264;
    frame.timestamp = read_timestamp(r);
    const std::uint8_t flag = r.u8();
    if (flag > 1) {
        return fail(DecodeError::InvalidFlag);
    }
    frame.keyframe = flag == 1;
    if (owned != nullptr) {
        // The reader has consumed exactly kFrameHeaderBytes (1 + 1 + 8 + 1), so erasing them from
        // the owned buffer leaves only the payload, whose storage then moves into the frame.
        owned->erase(owned->begin(), owned->begin() + kFrameHeaderBytes);
        frame.payload = std::move(*owned);
    } else {
        // Without an owned buffer the rest of the view is copied, and it may be empty.
        const ByteView payload = r.rest();
        frame.payload.assign(payload.begin(), payload.end());
    }
    return MediaItem{std::move(frame)};
}

}  // namespace

Result<SoundPacket, DecodeError> read_sound(ByteView bytes) {
    WireReader r(bytes);
    // Only the eight timestamp bytes are required; an empty packet after them is accepted.
    if (r.remaining() < 8) {
        return fail(DecodeError::Truncated);
    }
    SoundPacket sound;
    sound.timestamp = read_timestamp(r);
    const ByteView packet = r.rest();
    sound.packet.assign(packet.begin(), packet.end());
    return sound;
}

Result<void, DecodeError> MediaItemReader::append(ByteView chunk) {
    // The limit is written as a subtraction so that buffer_.size() + chunk.size() cannot overflow.
    // Once too_long_ is set, every later append fails, and swapping with an empty vector releases
    // the buffer's memory.
    if (too_long_ || chunk.size() > MAX_MEDIA_ITEM_BYTES - buffer_.size()) {
        too_long_ = true;
        Bytes().swap(buffer_);
        return fail(DecodeError::MediaItemTooLong);
    }
    const std::size_t needed = buffer_.size() + chunk.size();
    // For example, a capacity of 1000 with 1100 needed reserves 2000, while 1000 with 2500 needed
    // reserves 2500; the result is never above 4 MiB.
    if (needed > buffer_.capacity()) {
        // Grow geometrically, but never past the limit.
        buffer_.reserve(std::min(std::max(needed, 2 * buffer_.capacity()), MAX_MEDIA_ITEM_BYTES));
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return {};
}

Result<MediaItem, DecodeError> MediaItemReader::finish() {
    if (too_long_) {
        return fail(DecodeError::MediaItemTooLong);
    }
    Bytes bytes;
    // Swapping leaves buffer_ empty for the next stream. The local vector serves both as the view
    // being read and as the owned buffer, and read_item moves out of it only after every check has
    // passed.
    bytes.swap(buffer_);
    return read_item(bytes, &bytes);
}

}  // namespace lumivane
