/*
 * Checks the wire format against hand-built bytes. Each client and server message must encode to
 * an exact frame and decode back. Each malformed body must be refused with the error of the first
 * check it fails. describe must print fields but hide the resume token, over-long strings must be
 * cut at a UTF-8 boundary, and FrameReader must split a stream into bodies however the bytes
 * arrive. A frame is a 4-byte big-endian length followed by the body, and body_of strips that
 * prefix so encoded frames and decoded bodies can be compared.
 */
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// Joins the parts in order, so each expected frame can be written as its header followed by the
// shared field constants.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Unwraps from_chars with value(), so every string passed here must be one that from_chars
// accepts, as "ABCDEF" is.
JoinCode code(std::string_view chars) {
    return JoinCode::from_chars(chars).value();
}

// The six code characters go on the wire as raw bytes with no length prefix: the Join frame's
// length of 7 is the tag plus these 6.
const Bytes kCode = text("ABCDEF");
// Sixteen distinct bytes, so a shifted or truncated token shows up in any comparison; token()
// copies them into ResumeToken::bytes.
const Bytes kToken = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
// Four bytes, big-endian like the frame prefix: 0x7530 is 30,000, matching the 30000ms in the
// SessionStarted cases.
const Bytes kGrace = {0x00, 0x00, 0x75, 0x30};  // 30,000 ms
// 1920x1080 at 60 fps; without audio, then with Opus 48 kHz stereo.
const Bytes kVideo = {0x01, 0x07, 0x80, 0x04, 0x38, 0x00, 0x3C};
// The video format followed by a presence flag of 0, with nothing after it.
const Bytes kNoAudio = cat({kVideo, {0x00}});
// Presence flag 1 followed by the audio format; 7 + 1 + 6 gives the 14 bytes checked below.
const Bytes kWithAudio = cat({kVideo, {0x01, 0x01, 0x00, 0x00, 0xBB, 0x80, 0x02}});

ResumeToken token() {
    ResumeToken t;
    std::copy(kToken.begin(), kToken.end(), t.bytes.begin());
    return t;
}

// Builds the same values that kNoAudio and kWithAudio encode, so a case can pair the bytes with
// the struct.
StreamDescription stream(bool with_audio) {
    StreamDescription s{{VideoCodec::H264, 1920, 1080, 60}, std::nullopt};
    if (with_audio) {
        s.audio = AudioFormat{AudioCodec::Opus, 48000, 2};
    }
    return s;
}

// Drops the 4-byte length prefix that encode puts on every frame; the frame must hold at least
// those 4 bytes.
Bytes body_of(const Bytes& frame) {
    return Bytes(frame.begin() + 4, frame.end());
}

// Each expected prefix is tag plus fields. For Hello, 0x13 = 19 = 1 tag + 4 version + 2 string
// length + 12 characters. StartSession is 1 + 8 = 9, and Join is 1 + 6 = 7.
TEST(Wire, EncodesClientMessagesByteExact) {
    const struct {
        const char* name;
        ClientMessage message;
        Bytes frame;
    } cases[] = {
        {"Hello", client_message::Hello{1, "2026.10.26-5"},
         cat({{0, 0, 0, 0x13, 0x00, 0, 0, 0, 1, 0x00, 0x0C}, text("2026.10.26-5")})},
        {"StartSession", client_message::StartSession{stream(false)},
         cat({{0, 0, 0, 9, 0x01}, kNoAudio})},
        {"Join", client_message::Join{code("ABCDEF")}, cat({{0, 0, 0, 7, 0x02}, kCode})},
        {"EndSession", client_message::EndSession{}, {0, 0, 0, 1, 0x03}},
        {"Leave", client_message::Leave{}, {0, 0, 0, 1, 0x04}},
        {"ResumeSession", client_message::ResumeSession{code("ABCDEF"), token(), stream(true)},
         cat({{0, 0, 0, 37, 0x05}, kCode, kToken, kWithAudio})},
    };
    // Encoding must match the bytes exactly, and decode_client on the body must give the message
    // back.
    for (const auto& c : cases) {
        const Bytes frame = encode(c.message);
        EXPECT_EQ(frame, c.frame) << c.name;
        // The relay reads them back unchanged.
        auto back = decode_client(body_of(frame));
        ASSERT_TRUE(back) << c.name << ": " << error_text(back.error());
        EXPECT_EQ(*back, c.message) << c.name;
    }
    // 4 prefix bytes + the 19-byte body = 23.
    EXPECT_EQ(encode(client_message::Hello{1, "2026.10.26-5"}).size(), 23u);
    // Code, token and a 14-byte description with audio: 1 + 6 + 16 + 14 = 37 after the prefix.
    EXPECT_EQ(encode(client_message::ResumeSession{code("ABCDEF"), token(), stream(true)}).size(),
              41u);
}

// The server direction runs the other way: bytes are decoded first, then the message must
// re-encode to the very same body.
TEST(Wire, DecodesEveryServerMessageAndEncodesItBack) {
    using namespace server_message;
    const struct {
        const char* name;
        Bytes body;
        ServerMessage message;
    } cases[] = {
        {"PleaseUpdate", cat({{0x00, 0, 0, 0, 2, 0, 4}, text("2027")}), PleaseUpdate{2, "2027"}},
        {"Welcome", {0x01}, Welcome{}},
        {"SessionStarted", cat({{0x02}, kCode, kToken, kGrace}),
         SessionStarted{code("ABCDEF"), token(), 30000ms}},
        {"Joined without audio", cat({{0x03}, kNoAudio}), Joined{stream(false)}},
        {"Joined with audio", cat({{0x03}, kWithAudio}), Joined{stream(true)}},
        {"JoinRefused 1", {0x04, 0x01}, JoinRefused{RefusalReason::NoSuchSession}},
        {"JoinRefused 2", {0x04, 0x02}, JoinRefused{RefusalReason::SessionFull}},
        {"KeyframeRequest", {0x05}, KeyframeRequest{}},
        {"ViewerCount", {0x06, 0xFF}, ViewerCount{255}},
        {"SessionEnded", {0x07}, SessionEnded{}},
        {"Left", {0x08}, Left{}},
        {"HostReconnecting", {0x09}, HostReconnecting{}},
        {"HostReconnected", {0x0A}, HostReconnected{}},
        {"SessionResumed", {0x0B}, SessionResumed{}},
    };
    // ASSERT stops at the first case that fails to decode, because dereferencing it would be
    // invalid.
    for (const auto& c : cases) {
        auto decoded = decode(c.body);
        ASSERT_TRUE(decoded) << c.name << ": " << error_text(decoded.error());
        EXPECT_EQ(*decoded, c.message) << c.name;
        EXPECT_EQ(body_of(encode(c.message)), c.body) << c.name;
    }
    // Codec, width, height, frame rate and the presence flag; then codec, sample rate, channels.
    EXPECT_EQ(kNoAudio.size(), 8u);
    // Without audio the description is 7 video bytes + 1 flag = 8; audio adds 6 more.
    EXPECT_EQ(kWithAudio.size(), 14u);
}

// Version 2, a one-character string, then two extra bytes that are ignored. Every other server
// message with leftovers fails with "trailing bytes", as the cases below show.
TEST(Wire, PleaseUpdateAloneToleratesTrailingBytes) {
    auto decoded = decode(cat({{0x00, 0, 0, 0, 2, 0, 1}, text("9"), {0xFF, 0x00}}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (ServerMessage{server_message::PleaseUpdate{2, "9"}}));
}

// error is compared with error_text of the decode error, so the wording itself is part of what is
// tested.
struct ErrorCase {
    const char* name;
    Bytes body;
    std::string_view error;
};

// Several cases pin down the order of checks. "SessionStarted with O, 7 bytes" has both a bad code
// and too few bytes, yet expects "invalid Join Code", so the code is validated as soon as its six
// bytes are read. "tag 255" carries an extra byte but fails on the tag, and "JoinRefused 3" fails
// on the reason before its trailing byte is seen.
TEST(Wire, RefusesServerMessagesWithTheFirstFailingCheck) {
    const ErrorCase cases[] = {
        {"empty", {}, "truncated"},
        {"tag 12", {0x0C}, "unknown server message"},
        {"tag 255", {0xFF, 0x00}, "unknown server message"},
        {"Welcome + 1", {0x01, 0x00}, "trailing bytes"},
        {"PleaseUpdate no length", {0x00, 0, 0, 0, 2, 0}, "truncated"},
        {"PleaseUpdate short string", cat({{0x00, 0, 0, 0, 2, 0, 3}, text("ab")}), "truncated"},
        {"PleaseUpdate not UTF-8", {0x00, 0, 0, 0, 2, 0, 2, 0xC3, 0x28}, "string is not UTF-8"},
        {"SessionStarted with O, 7 bytes", cat({{0x02}, text("ABCDEO")}), "invalid Join Code"},
        {"SessionStarted with 1, 7 bytes", cat({{0x02}, text("1BCDEF")}), "invalid Join Code"},
        {"SessionStarted lower case", cat({{0x02}, text("abcdef"), kToken, kGrace}),
         "invalid Join Code"},
        {"SessionStarted short code", cat({{0x02}, text("ABCDE")}), "truncated"},
        {"SessionStarted 7 bytes", cat({{0x02}, kCode}), "truncated"},
        {"SessionStarted 26 bytes", cat({{0x02}, kCode, kToken, {0, 0, 0}}), "truncated"},
        {"SessionStarted 28 bytes", cat({{0x02}, kCode, kToken, kGrace, {0}}), "trailing bytes"},
        {"Joined tag only", {0x03}, "truncated"},
        {"Joined codec 2", {0x03, 0x02}, "unknown video codec"},
        {"Joined codec 0", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0}, "unknown video codec"},
        {"Joined codec only", {0x03, 0x01}, "truncated"},
        {"Joined 8 bytes", cat({{0x03}, kVideo}), "truncated"},
        {"Joined flag 2", cat({{0x03}, kVideo, {0x02}}), "invalid audio presence flag"},
        {"Joined flag 2, more", cat({{0x03}, kVideo, {0x02, 0x01, 0x01}}),
         "invalid audio presence flag"},
        {"Joined no audio + 1", cat({{0x03}, kNoAudio, {0x00}}), "trailing bytes"},
        {"Joined flag 1, nothing more", cat({{0x03}, kVideo, {0x01}}), "truncated"},
        {"Joined audio codec 2", cat({{0x03}, kVideo, {0x01, 0x02}}), "unknown audio codec"},
        {"Joined audio short", cat({{0x03}, kVideo, {0x01, 0x01, 0, 0, 0xBB, 0x80}}), "truncated"},
        {"Joined audio + 1", cat({{0x03}, kWithAudio, {0x00}}), "trailing bytes"},
        {"JoinRefused tag only", {0x04}, "truncated"},
        {"JoinRefused 0", {0x04, 0x00}, "unknown join refusal"},
        {"JoinRefused 3", {0x04, 0x03, 0x00}, "unknown join refusal"},
        {"JoinRefused + 1", {0x04, 0x01, 0x00}, "trailing bytes"},
        {"ViewerCount tag only", {0x06}, "truncated"},
        {"ViewerCount + 1", {0x06, 0x01, 0x00}, "trailing bytes"},
        {"KeyframeRequest + 1", {0x05, 0x00}, "trailing bytes"},
        {"SessionResumed + 1", {0x0B, 0x0B}, "trailing bytes"},
    };
    // Each body must fail, and with exactly the expected reason rather than any error.
    for (const auto& c : cases) {
        auto decoded = decode(c.body);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(error_text(decoded.error()), c.error) << c.name;
    }
}

// Mirrors the server cases for decode_client; Hello is the client message that ignores trailing
// bytes, checked after the loop.
TEST(Wire, RefusesClientMessagesWithTheFirstFailingCheck) {
    const ErrorCase cases[] = {
        {"empty", {}, "truncated"},
        {"tag 6", {0x06}, "unknown client message"},
        {"Hello short", {0x00, 0, 0, 0, 1, 0}, "truncated"},
        {"Hello short string", {0x00, 0, 0, 0, 1, 0, 2, 'x'}, "truncated"},
        {"Hello not UTF-8", {0x00, 0, 0, 0, 1, 0, 1, 0x80}, "string is not UTF-8"},
        {"StartSession flag 2", cat({{0x01}, kVideo, {0x02}}), "invalid audio presence flag"},
        {"StartSession + 1", cat({{0x01}, kNoAudio, {0x00}}), "trailing bytes"},
        {"Join with O", cat({{0x02}, text("ABCDEO")}), "invalid Join Code"},
        {"Join short", cat({{0x02}, text("ABCDE")}), "truncated"},
        {"Join + 1", cat({{0x02}, kCode, {0x00}}), "trailing bytes"},
        {"EndSession + 1", {0x03, 0x00}, "trailing bytes"},
        {"Leave + 1", {0x04, 0x00}, "trailing bytes"},
        {"ResumeSession bad code", cat({{0x05}, text("ABCDE0")}), "invalid Join Code"},
        {"ResumeSession short token", cat({{0x05}, kCode, {0xA0}}), "truncated"},
        {"ResumeSession no stream", cat({{0x05}, kCode, kToken}), "truncated"},
        {"ResumeSession audio codec 2", cat({{0x05}, kCode, kToken, kVideo, {0x01, 0x02}}),
         "unknown audio codec"},
        {"ResumeSession + 1", cat({{0x05}, kCode, kToken, kWithAudio, {0x00}}), "trailing bytes"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_client(c.body);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(error_text(decoded.error()), c.error) << c.name;
    }
    // A later client may extend its greeting; the relay still reads it.
    auto hello = decode_client(cat({{0x00, 0, 0, 0, 2, 0, 1}, text("9"), {0x01}}));
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, (ClientMessage{client_message::Hello{2, "9"}}));
}

// The token is printed only as its type name, strings are quoted with their quote and newline
// escaped, codes are shown split as ABC-DEF, and an optional audio format appears as Some(...) or
// None.
TEST(Wire, DescribeNamesFieldsButNeverTheToken) {
    using namespace server_message;
    const struct {
        ServerMessage message;
        std::string_view text;
    } cases[] = {
        {Welcome{}, "Welcome"},
        {SessionStarted{code("ABCDEF"), token(), 30000ms},
         "SessionStarted { code: JoinCode(ABC-DEF), resume_token: ResumeToken, "
         "grace_period: 30000ms }"},
        {Joined{stream(true)},
         "Joined { stream: StreamDescription { video: VideoFormat { codec: H264, width: 1920, "
         "height: 1080, frame_rate: 60 }, audio: Some(AudioFormat { codec: Opus, sample_rate: "
         "48000, channels: 2 }) } }"},
        {Joined{stream(false)},
         "Joined { stream: StreamDescription { video: VideoFormat { codec: H264, width: 1920, "
         "height: 1080, frame_rate: 60 }, audio: None } }"},
        {PleaseUpdate{2, "v\"2\n"},
         R"(PleaseUpdate { required_version: 2, app_version: "v\"2\n" })"},
        {JoinRefused{RefusalReason::SessionFull}, "JoinRefused { reason: SessionFull }"},
        {ViewerCount{7}, "ViewerCount { count: 7 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.message), c.text);
    }
}

// Runs only with NDEBUG, because debug builds assert on an over-long string. The string is
// MAX_STRING_BYTES + 1 bytes, and the limit falls inside the two-byte é, so the whole character is
// dropped. That leaves MAX_STRING_BYTES - 1 bytes behind a two-byte length prefix, and the prefix
// 0xFF 0xFE is that kept length.
TEST(Wire, StringsLongerThanTheLimitAreCutAtACharacterBoundary) {
#ifdef NDEBUG
    std::string long_text(MAX_STRING_BYTES - 1, 'a');
    long_text += "\xC3\xA9";  // crosses the limit: cut before it
    Bytes out;
    write_string(out, long_text);
    EXPECT_EQ(out.size(), 2 + MAX_STRING_BYTES - 1);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFE);
#else
    GTEST_SKIP() << "asserts on an over-long string in debug builds";
#endif
}

// A length header written with write_u32, then `length` copies of fill. A length of 0 gives a bare
// 4-byte header with an empty body.
Bytes frame_of(std::size_t length, std::uint8_t fill) {
    Bytes frame;
    write_u32(frame, static_cast<std::uint32_t>(length));
    frame.resize(4 + length, fill);
    return frame;
}

// Takes bodies until next() reports that it needs more bytes. An error also fails the test through
// EXPECT_TRUE, so use this only where no error is expected.
std::vector<Bytes> drain(FrameReader& reader) {
    std::vector<Bytes> bodies;
    while (true) {
        auto next = reader.next();
        EXPECT_TRUE(next) << error_text(next.error());
        if (!next || !*next) {
            return bodies;
        }
        bodies.push_back(std::move(**next));
    }
}

// The stream is 5 + 4 + 6 + 304 = 319 bytes. Chunks of 1, 3 and 7 split headers and bodies at many
// points, and the empty frame must come out as an empty body, not be taken as "need more".
TEST(FrameReader, DeliversMergedAndSplitFramesInOrder) {
    const Bytes stream =
        cat({encode(ServerMessage{server_message::Welcome{}}), frame_of(0, 0),
             encode(ServerMessage{server_message::ViewerCount{3}}), frame_of(300, 0x5A)});
    const std::vector<Bytes> expected = {{0x01}, {}, {0x06, 0x03}, Bytes(300, 0x5A)};

    // The last chunk is cut to the bytes left by the min below.
    for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        FrameReader reader;
        std::vector<Bytes> bodies;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.append(ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)));
            for (Bytes& body : drain(reader)) {
                bodies.push_back(std::move(body));
            }
        }
        EXPECT_EQ(bodies, expected) << "chunks of " << chunk;
    }
}

// MAX_MESSAGE_BYTES is 65536 here: exactly that many bytes pass.
TEST(FrameReader, AcceptsTheLargestFrameAndRefusesOneByteMoreOnItsHeader) {
    FrameReader largest;
    largest.append(frame_of(MAX_MESSAGE_BYTES, 0x01));
    const auto bodies = drain(largest);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].size(), 65536u);

    // The message before the oversize header is still delivered, then the reader fails for good,
    // with nothing of the oversize body needed.
    FrameReader reader;
    // 65537 is one over the limit, and it is refused from the 4-byte header alone.
    Bytes header;
    write_u32(header, 65537);
    reader.append(cat({encode(ServerMessage{server_message::Welcome{}}), header}));
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, Bytes{0x01});
    // Appending a valid frame after the failure does not clear it: the second next() reports the
    // same error.
    for (int i = 0; i < 2; ++i) {
        auto next = reader.next();
        ASSERT_FALSE(next);
        EXPECT_EQ(malformed_message(next.error()), "malformed message: message too long");
        reader.append(frame_of(1, 0x01));
    }
}

}  // namespace
}  // namespace lumivane
