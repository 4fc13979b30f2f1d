// Byte buffers, big-endian field access and the decode errors shared by every wire decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Why received bytes were refused. Each value has one fixed text (`error_text`), the one the user
// sees inside "malformed message: {}".
enum class DecodeError : std::uint8_t {
    Truncated,
    TrailingBytes,
    UnknownServerMessage,
    UnknownClientMessage,
    UnknownJoinRefusal,
    UnknownVideoCodec,
    UnknownAudioCodec,
    InvalidAudioPresenceFlag,
    InvalidJoinCode,
    StringNotUtf8,
    UnknownMediaItem,
    InvalidFlag,
    MessageTooLong,
    MediaItemTooLong,
};

// "truncated", "trailing bytes", "unknown server message", ...
std::string_view error_text(DecodeError error);

// "malformed message: " followed by the error's text.
std::string malformed_message(DecodeError error);

// Appends big-endian integers.
void write_u8(Bytes& out, std::uint8_t value);
void write_u16(Bytes& out, std::uint16_t value);
void write_u32(Bytes& out, std::uint32_t value);
void write_u64(Bytes& out, std::uint64_t value);

// A cursor over one received message. The caller checks `remaining()` before each read, in the
// order that decides which error is reported; a read past the end is a bug and aborts the process
// rather than touching memory outside the message.
class WireReader {
  public:
    explicit WireReader(ByteView bytes) : bytes_(bytes) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

    std::uint8_t peek_u8() const;
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    ByteView take(std::size_t count);
    ByteView rest() { return take(remaining()); }

  private:
    void require(std::size_t count) const;

    ByteView bytes_;
    std::size_t pos_ = 0;
};

}  // namespace lumivane
