/*
 * Turns control messages into length-prefixed frames, turns frame bodies back into messages,
 * describes server messages as text, and splits the control stream into bodies. `encode` reserves
 * a four-byte length, writes the variant index as the tag, appends the fields through the
 * `write_fields` overloads and then fills in the length. `decode` and `decode_client` read the
 * tag, refuse any tag past the variant's alternatives, and hand the rest to a per-direction body
 * decoder. That decoder reads fields with the shared `read_*` functions and, except for the two
 * greetings, requires the body to end exactly after the last field. `FrameReader` keeps one buffer
 * in which taken, complete and partial frames follow each other; `append` fills it and `next`
 * hands out complete bodies.
 */
#include "protocol/wire.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <type_traits>

#include "protocol/text.h"

namespace lumivane {
namespace {

// Size of the u32 length at the front of every frame; `FrameReader` also waits for this many bytes
// before it reads a header.
constexpr std::size_t kLengthPrefixBytes = 4;

// Turns unread bytes into TrailingBytes; called after the last field of every message except Hello
// and PleaseUpdate.
Result<void, DecodeError> expect_end(const WireReader& reader) {
    if (!reader.at_end()) {
        return fail(DecodeError::TrailingBytes);
    }
    return {};
}

// Field writers for each message body, picked by overload resolution; messages without fields
// have an empty body.
template <class Message>
requires std::is_empty_v<Message>
void write_fields(Bytes&, const Message&) {}

// Each overload writes its fields in the order the matching decode case reads them; changing only
// one side breaks round trips.
void write_fields(Bytes& out, const client_message::Hello& m) {
    write_u32(out, m.protocol_version);
    write_string(out, m.app_version);
}
void write_fields(Bytes& out, const client_message::StartSession& m) {
    write_stream_description(out, m.stream);
}
void write_fields(Bytes& out, const client_message::Join& m) {
    write_join_code(out, m.code);
}
void write_fields(Bytes& out, const client_message::ResumeSession& m) {
    write_join_code(out, m.code);
    // The token goes out as its raw 16 bytes with no length, because `read_resume_token` reads
    // exactly the token's size.
    out.insert(out.end(), m.resume_token.bytes.begin(), m.resume_token.bytes.end());
    write_stream_description(out, m.stream);
}

void write_fields(Bytes& out, const server_message::PleaseUpdate& m) {
    write_u32(out, m.required_version);
    write_string(out, m.app_version);
}
void write_fields(Bytes& out, const server_message::SessionStarted& m) {
    write_join_code(out, m.code);
    out.insert(out.end(), m.resume_token.bytes.begin(), m.resume_token.bytes.end());
    // Clamping keeps the u32 cast below from wrapping: -5 ms is sent as 0, and 5,000,000,000 ms as
    // 4,294,967,295.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(
        m.grace_period.count(), 0, std::numeric_limits<std::uint32_t>::max());
    write_u32(out, static_cast<std::uint32_t>(ms));
}
void write_fields(Bytes& out, const server_message::Joined& m) {
    write_stream_description(out, m.stream);
}
void write_fields(Bytes& out, const server_message::JoinRefused& m) {
    write_u8(out, static_cast<std::uint8_t>(m.reason));
}
void write_fields(Bytes& out, const server_message::ViewerCount& m) {
    write_u8(out, m.count);
}

// The variant index is the wire tag.
template <class Message>
Bytes encode_frame(const Message& message) {
    // The length is only known after the fields are written, so four zero bytes hold its place and
    // the body is written straight after them.
    Bytes out(kLengthPrefixBytes, 0);
    // The index fits a u8 because the variants have 6 and 12 alternatives.
    write_u8(out, static_cast<std::uint8_t>(message.index()));
    std::visit([&](const auto& m) { write_fields(out, m); }, message);
    // The length covers the tag and fields but not the prefix: Welcome has no fields, so its frame
    // is 5 bytes with length 1.
    const auto length = static_cast<std::uint32_t>(out.size() - kLengthPrefixBytes);
    // `write_u32` appends, so the length is written into its own buffer and copied over the
    // placeholder, in the same byte order as every other u32.
    Bytes prefix;
    write_u32(prefix, length);
    std::copy(prefix.begin(), prefix.end(), out.begin());
    return out;
}

// Tags whose messages carry fields are decoded in the first switch; every other tag reaches the
// trailing-byte check and the second switch. The caller has already refused tags of 12 and above.
Result<ServerMessage, DecodeError> decode_server_body(std::uint8_t tag, WireReader& r) {
    using namespace server_message;
    switch (tag) {
        case 0: {
            // Checked before `u32` so that a body shorter than the version reports Truncated.
            if (r.remaining() < 4) {
                return fail(DecodeError::Truncated);
            }
            const std::uint32_t required_version = r.u32();
            auto app_version = read_string(r);
            if (!app_version) {
                return fail(app_version.error());
            }
            // Trailing bytes are ignored here alone, so that a later server can extend the
            // message and still tell an old client to update.
            return ServerMessage{PleaseUpdate{required_version, std::move(*app_version)}};
        }
        case 2: {
            auto code = read_join_code(r);
            if (!code) {
                return fail(code.error());
            }
            auto token = read_resume_token(r);
            if (!token) {
                return fail(token.error());
            }
            if (r.remaining() < 4) {
                return fail(DecodeError::Truncated);
            }
            // Every u32 value fits in milliseconds, so the decoded grace period spans exactly the
            // range the encoder clamps to.
            const std::chrono::milliseconds grace_period(r.u32());
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return ServerMessage{SessionStarted{*code, *token, grace_period}};
        }
        case 3: {
            auto stream = read_stream_description(r);
            if (!stream) {
                return fail(stream.error());
            }
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return ServerMessage{Joined{*stream}};
        }
        case 4: {
            if (r.at_end()) {
                return fail(DecodeError::Truncated);
            }
            const std::uint8_t reason = r.u8();
            // Only the two named reasons are accepted, so the cast below always yields a named
            // enumerator; 0 or 3 gives UnknownJoinRefusal.
            if (reason != 1 && reason != 2) {
                return fail(DecodeError::UnknownJoinRefusal);
            }
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return ServerMessage{JoinRefused{static_cast<RefusalReason>(reason)}};
        }
        case 6: {
            if (r.at_end()) {
                return fail(DecodeError::Truncated);
            }
            const std::uint8_t count = r.u8();
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return ServerMessage{ViewerCount{count}};
        }
    }
    // Only tags without fields (1, 5, 7 to 11) get here, so any byte after the tag fails: body {1,
    // 0} gives TrailingBytes.
    if (auto end = expect_end(r); !end) {
        return fail(end.error());
    }
    switch (tag) {
        case 1:
            return ServerMessage{Welcome{}};
        case 5:
            return ServerMessage{KeyframeRequest{}};
        case 7:
            return ServerMessage{SessionEnded{}};
        case 8:
            return ServerMessage{Left{}};
        case 9:
            return ServerMessage{HostReconnecting{}};
        case 10:
            return ServerMessage{HostReconnected{}};
        default:
            return ServerMessage{SessionResumed{}};  // 11; larger tags were refused before
    }
}

// Same scheme as the server decoder for client tags 0 to 5; the caller has already refused larger
// tags.
Result<ClientMessage, DecodeError> decode_client_body(std::uint8_t tag, WireReader& r) {
    using namespace client_message;
    switch (tag) {
        case 0: {
            if (r.remaining() < 4) {
                return fail(DecodeError::Truncated);
            }
            const std::uint32_t protocol_version = r.u32();
            auto app_version = read_string(r);
            if (!app_version) {
                return fail(app_version.error());
            }
            // Like PleaseUpdate, the greeting tolerates trailing bytes: a later client may extend
            // it and must still be answered with Welcome or PleaseUpdate.
            return ClientMessage{Hello{protocol_version, std::move(*app_version)}};
        }
        case 1: {
            auto stream = read_stream_description(r);
            if (!stream) {
                return fail(stream.error());
            }
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return ClientMessage{StartSession{*stream}};
        }
        case 2: {
            auto code = read_join_code(r);
            if (!code) {
                return fail(code.error());
            }
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return ClientMessage{Join{*code}};
        }
        // EndSession and Leave have no fields and share the end-of-body check.
        case 3:
        case 4: {
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return tag == 3 ? ClientMessage{EndSession{}} : ClientMessage{Leave{}};
        }
        default: {  // 5; larger tags were refused before
            // Fields in the order `write_fields` for ResumeSession writes them: code, token,
            // stream.
            auto code = read_join_code(r);
            if (!code) {
                return fail(code.error());
            }
            auto token = read_resume_token(r);
            if (!token) {
                return fail(token.error());
            }
            auto stream = read_stream_description(r);
            if (!stream) {
                return fail(stream.error());
            }
            if (auto end = expect_end(r); !end) {
                return fail(end.error());
            }
            return ClientMessage{ResumeSession{*code, *token, *stream}};
        }
    }
}

// Only H264 has a name; any other value an enum can hold is shown by number, e.g. VideoCodec(7).
std::string describe_video_codec(VideoCodec codec) {
    if (codec == VideoCodec::H264) {
        return "H264";
    }
    return "VideoCodec(" + std::to_string(static_cast<int>(codec)) + ")";
}

std::string describe_audio_codec(AudioCodec codec) {
    if (codec == AudioCodec::Opus) {
        return "Opus";
    }
    return "AudioCodec(" + std::to_string(static_cast<int>(codec)) + ")";
}

// Spells the description out field by field, with audio as Some(...) or None.
std::string describe_stream(const StreamDescription& s) {
    std::string text =
        "StreamDescription { video: VideoFormat { codec: " + describe_video_codec(s.video.codec) +
        ", width: " + std::to_string(s.video.width) +
        ", height: " + std::to_string(s.video.height) +
        ", frame_rate: " + std::to_string(s.video.frame_rate) + " }, audio: ";
    if (s.audio) {
        text += "Some(AudioFormat { codec: " + describe_audio_codec(s.audio->codec) +
                ", sample_rate: " + std::to_string(s.audio->sample_rate) +
                ", channels: " + std::to_string(s.audio->channels) + " })";
    } else {
        text += "None";
    }
    return text + " }";
}

std::string describe_code(const JoinCode& code) {
    return "JoinCode(" + display(code) + ")";
}

}  // namespace

// The assert only acts in builds that keep asserts; otherwise the cut below keeps the frame
// well-formed.
void write_string(Bytes& out, std::string_view text) {
    assert(text.size() <= MAX_STRING_BYTES);
    if (text.size() > MAX_STRING_BYTES) {
        std::size_t cut = MAX_STRING_BYTES;
        // `cut` starts at the first byte past the limit and steps back over continuation bytes to
        // the lead byte of the character that crosses it. With a four-byte character at 65533 to
        // 65536, cut ends at 65533 and 65533 bytes are written.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;  // back to the start of the character that crosses the limit
        }
        text = text.substr(0, cut);
    }
    // The size is at most 65535 here, so the u16 cast is exact.
    write_u16(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void write_join_code(Bytes& out, const JoinCode& code) {
    const auto bytes = to_wire(code);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Codec byte, width, height and frame rate as u16 each, then a presence byte; with audio, codec,
// sample rate as u32 and channels follow: 8 bytes without audio, 14 with.
void write_stream_description(Bytes& out, const StreamDescription& stream) {
    write_u8(out, static_cast<std::uint8_t>(stream.video.codec));
    write_u16(out, stream.video.width);
    write_u16(out, stream.video.height);
    write_u16(out, stream.video.frame_rate);
    if (!stream.audio) {
        write_u8(out, 0);
        return;
    }
    write_u8(out, 1);
    write_u8(out, static_cast<std::uint8_t>(stream.audio->codec));
    write_u32(out, stream.audio->sample_rate);
    write_u8(out, stream.audio->channels);
}

// A u16 length and that many bytes; length 0 yields an empty string, and bytes that are not UTF-8
// give StringNotUtf8.
Result<std::string, DecodeError> read_string(WireReader& reader) {
    if (reader.remaining() < 2) {
        return fail(DecodeError::Truncated);
    }
    const std::size_t length = reader.u16();
    // A length larger than what is left reports Truncated instead of reading past the body.
    if (reader.remaining() < length) {
        return fail(DecodeError::Truncated);
    }
    const ByteView bytes = reader.take(length);
    std::string text(bytes.begin(), bytes.end());
    if (!is_valid_utf8(text)) {
        return fail(DecodeError::StringNotUtf8);
    }
    return text;
}

// A fixed-size field with no length of its own.
Result<JoinCode, DecodeError> read_join_code(WireReader& reader) {
    if (reader.remaining() < JOIN_CODE_LENGTH) {
        return fail(DecodeError::Truncated);
    }
    return from_wire(reader.take(JOIN_CODE_LENGTH).first<JOIN_CODE_LENGTH>());
}

Result<ResumeToken, DecodeError> read_resume_token(WireReader& reader) {
    // A default token supplies the size to read, 16 bytes.
    ResumeToken token;
    if (reader.remaining() < token.bytes.size()) {
        return fail(DecodeError::Truncated);
    }
    const ByteView bytes = reader.take(token.bytes.size());
    std::copy(bytes.begin(), bytes.end(), token.bytes.begin());
    return token;
}

Result<StreamDescription, DecodeError> read_stream_description(WireReader& reader) {
    // The codec byte is judged before the length of the rest.
    if (reader.at_end()) {
        return fail(DecodeError::Truncated);
    }
    // Because of this order, body {2} reports UnknownVideoCodec rather than Truncated.
    if (reader.u8() != static_cast<std::uint8_t>(VideoCodec::H264)) {
        return fail(DecodeError::UnknownVideoCodec);
    }
    // Three u16 sizes plus the audio presence byte.
    if (reader.remaining() < 7) {
        return fail(DecodeError::Truncated);
    }
    StreamDescription stream;
    stream.video.codec = VideoCodec::H264;
    stream.video.width = reader.u16();
    stream.video.height = reader.u16();
    stream.video.frame_rate = reader.u16();
    // 0 ends the description, 1 means audio follows; any other byte is refused.
    switch (reader.u8()) {
        case 0:
            return stream;
        case 1:
            break;
        default:
            return fail(DecodeError::InvalidAudioPresenceFlag);
    }
    if (reader.at_end()) {
        return fail(DecodeError::Truncated);
    }
    if (reader.u8() != static_cast<std::uint8_t>(AudioCodec::Opus)) {
        return fail(DecodeError::UnknownAudioCodec);
    }
    // The u32 sample rate plus the one-byte channel count.
    if (reader.remaining() < 5) {
        return fail(DecodeError::Truncated);
    }
    AudioFormat audio;
    audio.codec = AudioCodec::Opus;
    audio.sample_rate = reader.u32();
    audio.channels = reader.u8();
    stream.audio = audio;
    return stream;
}

Bytes encode(const ClientMessage& message) {
    return encode_frame(message);
}

Bytes encode(const ServerMessage& message) {
    return encode_frame(message);
}

// An empty body is Truncated and tags of 12 or more are UnknownServerMessage, which lets the body
// decoder treat its default case as tag 11.
Result<ServerMessage, DecodeError> decode(ByteView body) {
    WireReader reader(body);
    if (reader.at_end()) {
        return fail(DecodeError::Truncated);
    }
    const std::uint8_t tag = reader.u8();
    if (tag >= std::variant_size_v<ServerMessage>) {
        return fail(DecodeError::UnknownServerMessage);
    }
    return decode_server_body(tag, reader);
}

// Same checks as `decode`, with the client limit of six tags.
Result<ClientMessage, DecodeError> decode_client(ByteView body) {
    WireReader reader(body);
    if (reader.at_end()) {
        return fail(DecodeError::Truncated);
    }
    const std::uint8_t tag = reader.u8();
    if (tag >= std::variant_size_v<ClientMessage>) {
        return fail(DecodeError::UnknownClientMessage);
    }
    return decode_client_body(tag, reader);
}

std::string describe(const ServerMessage& message) {
    using namespace server_message;
    // One overload per alternative, so `std::visit` stops compiling if a message is added without
    // one. The token is named only by its type.
    struct Describe {
        std::string operator()(const PleaseUpdate& m) const {
            return "PleaseUpdate { required_version: " + std::to_string(m.required_version) +
                   ", app_version: " + quoted(m.app_version) + " }";
        }
        std::string operator()(const Welcome&) const { return "Welcome"; }
        std::string operator()(const SessionStarted& m) const {
            return "SessionStarted { code: " + describe_code(m.code) +
                   ", resume_token: ResumeToken, grace_period: " +
                   std::to_string(m.grace_period.count()) + "ms }";
        }
        std::string operator()(const Joined& m) const {
            return "Joined { stream: " + describe_stream(m.stream) + " }";
        }
        std::string operator()(const JoinRefused& m) const {
            // Both named reasons return here; any other stored value falls through to the numeric
            // form.
            switch (m.reason) {
                case RefusalReason::NoSuchSession:
                    return "JoinRefused { reason: NoSuchSession }";
                case RefusalReason::SessionFull:
                    return "JoinRefused { reason: SessionFull }";
            }
            return "JoinRefused { reason: RefusalReason(" +
                   std::to_string(static_cast<int>(m.reason)) + ") }";
        }
        std::string operator()(const KeyframeRequest&) const { return "KeyframeRequest"; }
        std::string operator()(const ViewerCount& m) const {
            return "ViewerCount { count: " + std::to_string(m.count) + " }";
        }
        std::string operator()(const SessionEnded&) const { return "SessionEnded"; }
        std::string operator()(const Left&) const { return "Left"; }
        std::string operator()(const HostReconnecting&) const { return "HostReconnecting"; }
        std::string operator()(const HostReconnected&) const { return "HostReconnected"; }
        std::string operator()(const SessionResumed&) const { return "SessionResumed"; }
    };
    return std::visit(Describe{}, message);
}

// Once a too-long header was seen, all later input is dropped. Otherwise frames already taken are
// erased first, which is the only place their memory is given back.
void FrameReader::append(ByteView bytes) {
    if (too_long_) {
        return;
    }
    if (head_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        complete_ -= head_;
        head_ = 0;
    }
    // While in a header, at most the bytes still missing from it are copied; in a body, at most
    // `body_left_`. Copying therefore stops at each frame boundary, and the next pass handles the
    // next frame.
    while (!bytes.empty()) {
        std::size_t count;
        if (!in_body_) {
            // Header bytes already buffered for the frame at complete_: with one buffered and ten
            // arriving, three are copied.
            const std::size_t have = buffer_.size() - complete_;
            count = std::min(kLengthPrefixBytes - have, bytes.size());
        } else {
            count = std::min(body_left_, bytes.size());
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + count);
        bytes = bytes.subspan(count);
        if (!in_body_) {
            if (buffer_.size() - complete_ < kLengthPrefixBytes) {
                break;
            }
            WireReader header(ByteView(buffer_).subspan(complete_));
            const std::uint32_t length = header.u32();
            // The partial header is dropped by cutting the buffer back to complete_, so frames
            // that are already complete stay deliverable.
            if (length > MAX_MESSAGE_BYTES) {
                // Refused on its header alone; the frames before it stay deliverable.
                too_long_ = true;
                buffer_.resize(complete_);
                return;
            }
            in_body_ = true;
            // A length of 0 leaves nothing to wait for, and the check below completes the frame at
            // once.
            body_left_ = length;
        } else {
            body_left_ -= count;
        }
        // Copying stopped at the end of this body, so the buffer's end is this frame's end.
        if (body_left_ == 0) {
            in_body_ = false;
            complete_ = buffer_.size();
        }
    }
}

// Between head_ and complete_ there are only whole frames, so the header and body read here are
// fully present. The body is copied out and head_ moves past the frame; MessageTooLong is returned
// only after every complete frame has been taken.
Result<std::optional<Bytes>, DecodeError> FrameReader::next() {
    if (complete_ > head_) {
        WireReader frame(ByteView(buffer_).subspan(head_, complete_ - head_));
        const std::size_t length = frame.u32();
        const ByteView body = frame.take(length);
        std::optional<Bytes> message(std::in_place, body.begin(), body.end());
        head_ += kLengthPrefixBytes + length;
        // With no partial frame left, the buffer is cleared outright instead of being compacted on
        // the next append.
        if (head_ == buffer_.size()) {
            buffer_.clear();
            head_ = complete_ = 0;
        }
        return message;
    }
    if (too_long_) {
        return fail(DecodeError::MessageTooLong);
    }
    return std::optional<Bytes>{};
}

}  // namespace lumivane
