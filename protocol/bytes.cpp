/*
 * Maps each DecodeError to its fixed text and prefixes it with "malformed message: ", appends
 * unsigned integers to a Bytes buffer most significant byte first, and implements WireReader's
 * reads. Each read calls require first, so a read past the end aborts instead of touching memory
 * outside the message. It then builds the big-endian value from the current position and advances
 * the cursor. The write and read functions mirror each other, so a value written with write_u32
 * reads back unchanged with u32.
 */
#include "protocol/bytes.h"

#include <cstdlib>

namespace lumivane {

std::string_view error_text(DecodeError error) {
    switch (error) {
        case DecodeError::Truncated:
            return "truncated";
        case DecodeError::TrailingBytes:
            return "trailing bytes";
        case DecodeError::UnknownServerMessage:
            return "unknown server message";
        case DecodeError::UnknownClientMessage:
            return "unknown client message";
        case DecodeError::UnknownJoinRefusal:
            return "unknown join refusal";
        case DecodeError::UnknownVideoCodec:
            return "unknown video codec";
        case DecodeError::UnknownAudioCodec:
            return "unknown audio codec";
        case DecodeError::InvalidAudioPresenceFlag:
            return "invalid audio presence flag";
        case DecodeError::InvalidJoinCode:
            return "invalid Join Code";
        case DecodeError::StringNotUtf8:
            return "string is not UTF-8";
        case DecodeError::UnknownMediaItem:
            return "unknown media item";
        case DecodeError::InvalidFlag:
            return "invalid flag";
        case DecodeError::MessageTooLong:
            return "message too long";
        case DecodeError::MediaItemTooLong:
            return "media item too long";
    }
    return "malformed";  // not reached: every enumerator is handled above
}

std::string malformed_message(DecodeError error) {
    std::string text = "malformed message: ";
    text += error_text(error);
    return text;
}

void write_u8(Bytes& out, std::uint8_t value) {
    out.push_back(value);
}

void write_u16(Bytes& out, std::uint16_t value) {
    // High byte first: 0x1234 is written as 0x12, then 0x34.
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void write_u32(Bytes& out, std::uint32_t value) {
    // Shifts of 24, 16, 8 and 0 emit the bytes from most to least significant, and the cast keeps
    // only the low eight bits of each.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void write_u64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void WireReader::require(std::size_t count) const {
    if (count > remaining()) {
        // Callers are expected to test remaining() themselves so that a short message gets its own
        // DecodeError; reaching this line means a decoder skipped that check.
        std::abort();
    }
}

// Unlike u8, pos_ stays where it is, so the same byte is read again by the next call.
std::uint8_t WireReader::peek_u8() const {
    require(1);
    return bytes_[pos_];
}

std::uint8_t WireReader::u8() {
    require(1);
    return bytes_[pos_++];
}

std::uint16_t WireReader::u16() {
    require(2);
    // The bytes are promoted to int before the shift, so 0xAB and 0xCD combine to 0xABCD without
    // losing the high byte.
    const auto value = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return value;
}

std::uint32_t WireReader::u32() {
    require(4);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Each step shifts the value left by one byte and ORs in the next: for 01 02 03 04 the
        // value goes 0x01, 0x0102, 0x010203, 0x01020304.
        value = (value << 8) | bytes_[pos_ + i];
    }
    pos_ += 4;
    return value;
}

std::uint64_t WireReader::u64() {
    require(8);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = (value << 8) | bytes_[pos_ + i];
    }
    pos_ += 8;
    return value;
}

ByteView WireReader::take(std::size_t count) {
    require(count);
    // The view points into the reader's bytes, so it stays valid only as long as the message
    // buffer does.
    const ByteView part = bytes_.subspan(pos_, count);
    pos_ += count;
    return part;
}

}  // namespace lumivane
