/*
 * Tests the media wire forms against hand-written bytes: timestamp rounding and saturation, round
 * trips of sound datagrams and items, the error chosen for each malformed item, and
 * MediaItemReader's limit at exactly 4 MiB and at one byte beyond it.
 */
#include "protocol/media.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// 1,500,000 microseconds is 0x16E360, written big-endian in eight bytes.
const Bytes k1500ms = {0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0xE3, 0x60};
// Codec byte 1 is H264, followed by 0x0500 (1280), 0x02D0 (720) and 0x001E (30).
const Bytes kVideo = {0x01, 0x05, 0x00, 0x02, 0xD0, 0x00, 0x1E};  // 1280x720 at 30 fps

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The byte after the video fields is the audio presence flag: 0 means no audio, and 1 is followed
// by codec 1, 0xBB80 (48000) in four bytes and 2 channels.
const Bytes kNoAudio = cat({kVideo, {0x00}});
const Bytes kWithAudio = cat({kVideo, {0x01, 0x01, 0x00, 0x00, 0xBB, 0x80, 0x02}});

TEST(Media, TimestampsAreWholeMicroseconds) {
    EXPECT_EQ(write_sound(1500ms, {}), k1500ms);
    EXPECT_EQ(write_sound(1500ms + 999ns, {}), k1500ms);  // rounded down
    // A negative time is written as eight zero bytes rather than failing.
    EXPECT_EQ(write_sound(-1ns, {}), Bytes(8, 0x00));

    auto sound = read_sound(k1500ms);
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->timestamp, 1s + 500'000'000ns);
    EXPECT_TRUE(sound->packet.empty());

    // Beyond what nanoseconds hold, the time saturates instead of wrapping.
    auto far = read_sound(Bytes(8, 0xFF));
    ASSERT_TRUE(far);
    EXPECT_EQ(far->timestamp, std::chrono::nanoseconds::max());
}

TEST(Media, SoundPacketsRoundTrip) {
    const Bytes opus = {0xFC, 0xFF, 0xFE};
    const Bytes datagram = write_sound(10ms, opus);
    // 10 ms is 10,000 microseconds, which is 0x2710.
    EXPECT_EQ(datagram, cat({{0, 0, 0, 0, 0, 0, 0x27, 0x10}, opus}));
    auto sound = read_sound(datagram);
    ASSERT_TRUE(sound);
    EXPECT_EQ(*sound, (SoundPacket{10ms, opus}));

    // One byte short of a timestamp.
    auto short_one = read_sound(Bytes(7, 0x00));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(error_text(short_one.error()), "truncated");
}

TEST(Media, ItemsRoundTrip) {
    const struct {
        const char* name;
        Bytes bytes;
        MediaItem item;
    } cases[] = {
        {"empty payload", cat({{0x00, 0x01}, k1500ms, {0x00}}),
         media_item::Frame{VideoCodec::H264, 1500ms, false, {}}},
        {"keyframe", cat({{0x00, 0x01}, k1500ms, {0x01, 0x00, 0x00, 0x00, 0x01, 0x65}}),
         media_item::Frame{VideoCodec::H264, 1500ms, true, {0x00, 0x00, 0x00, 0x01, 0x65}}},
        {"description", cat({{0x01}, kNoAudio}),
         media_item::Description{{{VideoCodec::H264, 1280, 720, 30}, std::nullopt}}},
        {"description with audio", cat({{0x01}, kWithAudio}),
         media_item::Description{
             {{VideoCodec::H264, 1280, 720, 30}, AudioFormat{AudioCodec::Opus, 48000, 2}}}},
    };
    // Each case checks both directions: the bytes decode to the item, and the item encodes back to
    // exactly those bytes.
    for (const auto& c : cases) {
        auto item = read_item(c.bytes);
        ASSERT_TRUE(item) << c.name << ": " << error_text(item.error());
        EXPECT_EQ(*item, c.item) << c.name;
        EXPECT_EQ(write_item(c.item), c.bytes) << c.name;
    }
}

// The cases pin down the order of checks: kind 255 reports the kind even with a valid codec after
// it, and codec 0 followed by a full header reports the codec rather than a length problem.
TEST(Media, RefusesItemsWithTheFirstFailingCheck) {
    const struct {
        const char* name;
        Bytes bytes;
        std::string_view error;
    } cases[] = {
        {"empty", {}, "truncated"},
        {"kind 2", {0x02}, "unknown media item"},
        {"kind 255", {0xFF, 0x01}, "unknown media item"},
        {"frame kind only", {0x00}, "truncated"},
        {"frame codec 2", {0x00, 0x02}, "unknown video codec"},
        {"frame codec 0", cat({{0x00, 0x00}, k1500ms, {0x00}}), "unknown video codec"},
        {"frame 10 bytes", cat({{0x00, 0x01}, k1500ms}), "truncated"},
        {"frame flag 2", cat({{0x00, 0x01}, k1500ms, {0x02, 0x00}}), "invalid flag"},
        {"description kind only", {0x01}, "truncated"},
        {"description codec 2", {0x01, 0x02}, "unknown video codec"},
        {"description flag 3", {0x01, 0x01, 0, 0, 0, 0, 0, 0, 3}, "invalid audio presence flag"},
        {"description without audio + 1", cat({{0x01}, kNoAudio, {0x00}}), "trailing bytes"},
        {"description with audio + 2", cat({{0x01}, kWithAudio, {0x00, 0x00}}), "trailing bytes"},
    };
    for (const auto& c : cases) {
        auto item = read_item(c.bytes);
        ASSERT_FALSE(item) << c.name;
        EXPECT_EQ(error_text(item.error()), c.error) << c.name;
    }
}

TEST(MediaItemReader, AcceptsFourMebibytesInChunks) {
    // The header is 11 bytes, so a payload of the limit minus 11 makes the stream exactly
    // MAX_MEDIA_ITEM_BYTES long.
    const Bytes header = cat({{0x00, 0x01}, k1500ms, {0x01}});
    const std::size_t payload_bytes = MAX_MEDIA_ITEM_BYTES - header.size();
    MediaItemReader reader;
    ASSERT_TRUE(reader.append(header));
    // Many 1200-byte appends, the last one shorter, take the buffer through repeated capacity
    // growth up to the limit.
    const Bytes chunk(1200, 0x42);
    std::size_t left = payload_bytes;
    while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        ASSERT_TRUE(reader.append(ByteView(chunk).first(n)));
        left -= n;
    }
    auto item = reader.finish();
    ASSERT_TRUE(item) << error_text(item.error());
    const auto& frame = std::get<media_item::Frame>(*item);
    EXPECT_TRUE(frame.keyframe);
    EXPECT_EQ(frame.timestamp, 1500ms);
    EXPECT_EQ(frame.payload.size(), payload_bytes);
    EXPECT_EQ(frame.payload.back(), 0x42);
}

TEST(MediaItemReader, RefusesTheByteBeyondFourMebibytesBeforeTheStreamEnds) {
    MediaItemReader reader;
    // The buffer is now exactly full, so one more byte fails at once rather than at finish.
    ASSERT_TRUE(reader.append(Bytes(MAX_MEDIA_ITEM_BYTES, 0x00)));
    auto over = reader.append(Bytes{0x00});
    ASSERT_FALSE(over);
    EXPECT_EQ(malformed_message(over.error()), "malformed message: media item too long");
    // After a failure even an empty chunk is refused, and finish reports the same error.
    EXPECT_FALSE(reader.append(Bytes{}));
    auto finished = reader.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(error_text(finished.error()), "media item too long");

    MediaItemReader one_chunk;
    // A single chunk one byte over the limit fails on the first append.
    EXPECT_FALSE(one_chunk.append(Bytes(MAX_MEDIA_ITEM_BYTES + 1, 0x00)));
}

}  // namespace
}  // namespace lumivane
