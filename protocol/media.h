// Media on the wire: media items (one per unidirectional stream) and sound packets (one per
// datagram), both stamped with their media time.
#pragma once

#include <chrono>
#include <cstddef>
#include <variant>

#include "base/result.h"
#include "protocol/bytes.h"
#include "protocol/wire.h"

namespace lumivane {

// Longest media item a reader accepts (4 MiB).
inline constexpr std::size_t MAX_MEDIA_ITEM_BYTES = 4 * 1024 * 1024;

// The order of the alternatives is the order of the kind bytes (0 and 1).
namespace media_item {
// One encoded video access unit in Annex B form.
struct Frame {
    VideoCodec codec = VideoCodec::H264;
    std::chrono::nanoseconds timestamp{0};  // media time, non-negative
    bool keyframe = false;
    Bytes payload;  // may be empty
    friend bool operator==(const Frame&, const Frame&) = default;
};
// The Host's new stream description, sent when its video format changes.
struct Description {
    StreamDescription stream;
    friend bool operator==(const Description&, const Description&) = default;
};
}  // namespace media_item

using MediaItem = std::variant<media_item::Frame, media_item::Description>;

struct SoundPacket {
    std::chrono::nanoseconds timestamp{0};  // media time, non-negative
    Bytes packet;                           // one Opus packet, may be empty
    friend bool operator==(const SoundPacket&, const SoundPacket&) = default;
};

// Media time on the wire is a u64 count of whole microseconds (rounded down). A negative time is
// written as 0.
void write_timestamp(Bytes& out, std::chrono::nanoseconds timestamp);
// Reads the u64 microseconds; the caller has checked that 8 bytes remain. A count whose
// nanoseconds do not fit in 64 bits (beyond about 292 years, never met in practice) becomes the
// largest nanoseconds value.
std::chrono::nanoseconds read_timestamp(WireReader& reader);

// The bytes of one media stream.
Bytes write_item(const MediaItem& item);
// The bytes of one sound datagram.
Bytes write_sound(std::chrono::nanoseconds timestamp, ByteView opus_packet);

// Decodes the complete bytes of one media stream. The first failing check decides the error.
Result<MediaItem, DecodeError> read_item(ByteView bytes);
// Decodes one datagram: "truncated" below 8 bytes.
Result<SoundPacket, DecodeError> read_sound(ByteView bytes);

// Gathers one media stream's chunks and decodes the item at the stream's end. Never holds more
// than MAX_MEDIA_ITEM_BYTES: the chunk that would pass the limit fails with "media item too long"
// at once, and the reader stays failed.
class MediaItemReader {
  public:
    Result<void, DecodeError> append(ByteView chunk);

    // At the stream's end: the item, or why it was refused. The reader is empty afterwards.
    Result<MediaItem, DecodeError> finish();

  private:
    Bytes buffer_;
    bool too_long_ = false;
};

}  // namespace lumivane
