// Control messages between client and relay: the message set in both directions, the shared field
// encodings and the length-prefixed frames of the control stream. Pure data handling, no I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "protocol/bytes.h"
#include "protocol/join_code.h"

namespace lumivane {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// Largest message body a receiver accepts on the control stream.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 65536;
// Longest string a message can carry (its length is a u16).
inline constexpr std::size_t MAX_STRING_BYTES = 65535;

enum class VideoCodec : std::uint8_t { H264 = 1 };
enum class AudioCodec : std::uint8_t { Opus = 1 };

struct VideoFormat {
    VideoCodec codec = VideoCodec::H264;
    std::uint16_t width = 0;   // pixels
    std::uint16_t height = 0;  // pixels
    std::uint16_t frame_rate = 0;
    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

struct AudioFormat {
    AudioCodec codec = AudioCodec::Opus;
    std::uint32_t sample_rate = 0;  // Hz
    std::uint8_t channels = 0;
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// What the Host streams; 8 bytes on the wire without audio, 14 with.
struct StreamDescription {
    VideoFormat video;
    std::optional<AudioFormat> audio;
    friend bool operator==(const StreamDescription&, const StreamDescription&) = default;
};

// Chosen by the relay, returned unchanged by the Host to resume its Session. Opaque: never shown.
struct ResumeToken {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const ResumeToken&, const ResumeToken&) = default;
};

enum class RefusalReason : std::uint8_t { NoSuchSession = 1, SessionFull = 2 };

// Client to server. The order of the alternatives is the order of the wire tags (0 to 5).
namespace client_message {
struct Hello {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    std::string app_version;  // at most MAX_STRING_BYTES
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct StartSession {
    StreamDescription stream;
    friend bool operator==(const StartSession&, const StartSession&) = default;
};
struct Join {
    JoinCode code;
    friend bool operator==(const Join&, const Join&) = default;
};
struct EndSession {
    friend bool operator==(const EndSession&, const EndSession&) = default;
};
struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
};
struct ResumeSession {
    JoinCode code;
    ResumeToken resume_token;
    StreamDescription stream;
    friend bool operator==(const ResumeSession&, const ResumeSession&) = default;
};
}  // namespace client_message

using ClientMessage =
    std::variant<client_message::Hello, client_message::StartSession, client_message::Join,
                 client_message::EndSession, client_message::Leave, client_message::ResumeSession>;

// Server to client. The order of the alternatives is the order of the wire tags (0 to 11).
namespace server_message {
struct PleaseUpdate {
    std::uint32_t required_version = 0;
    std::string app_version;  // at most MAX_STRING_BYTES
    friend bool operator==(const PleaseUpdate&, const PleaseUpdate&) = default;
};
struct Welcome {
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct SessionStarted {
    JoinCode code;
    ResumeToken resume_token;
    // Whole milliseconds from 0 to 2^32 - 1 on the wire; the encoder clamps to that range.
    std::chrono::milliseconds grace_period{0};
    friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct Joined {
    StreamDescription stream;
    friend bool operator==(const Joined&, const Joined&) = default;
};
struct JoinRefused {
    RefusalReason reason = RefusalReason::NoSuchSession;
    friend bool operator==(const JoinRefused&, const JoinRefused&) = default;
};
struct KeyframeRequest {
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct ViewerCount {
    std::uint8_t count = 0;
    friend bool operator==(const ViewerCount&, const ViewerCount&) = default;
};
struct SessionEnded {
    friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
struct Left {
    friend bool operator==(const Left&, const Left&) = default;
};
struct HostReconnecting {
    friend bool operator==(const HostReconnecting&, const HostReconnecting&) = default;
};
struct HostReconnected {
    friend bool operator==(const HostReconnected&, const HostReconnected&) = default;
};
struct SessionResumed {
    friend bool operator==(const SessionResumed&, const SessionResumed&) = default;
};
}  // namespace server_message

using ServerMessage = std::variant<server_message::PleaseUpdate, server_message::Welcome,
                                   server_message::SessionStarted, server_message::Joined,
                                   server_message::JoinRefused, server_message::KeyframeRequest,
                                   server_message::ViewerCount, server_message::SessionEnded,
                                   server_message::Left, server_message::HostReconnecting,
                                   server_message::HostReconnected, server_message::SessionResumed>;

// One complete control-stream frame (u32 length, tag, body), ready to be written to the stream.
// Never fails: a string longer than MAX_STRING_BYTES is a programming error (see write_string).
Bytes encode(const ClientMessage& message);
Bytes encode(const ServerMessage& message);

// One message body (the bytes after the length prefix). The first failing check decides the error.
Result<ServerMessage, DecodeError> decode(ByteView body);
Result<ClientMessage, DecodeError> decode_client(ByteView body);

// For "unexpected answer from the server: {}": Name { field: value, ... }. The resume token is
// written as its type name alone, never its bytes.
std::string describe(const ServerMessage& message);

// Shared field encodings, also used by media items.
//
// Appends the u16 length and the bytes. The text must be at most MAX_STRING_BYTES long (asserted);
// a longer one is cut at the last whole UTF-8 character within the limit so that the frame stays
// well-formed.
void write_string(Bytes& out, std::string_view text);
void write_join_code(Bytes& out, const JoinCode& code);
void write_stream_description(Bytes& out, const StreamDescription& stream);

// Each reads one field at the reader's position; on failure the position is unspecified.
Result<std::string, DecodeError> read_string(WireReader& reader);
Result<JoinCode, DecodeError> read_join_code(WireReader& reader);
Result<ResumeToken, DecodeError> read_resume_token(WireReader& reader);
// Leaves anything after the description to the caller ("trailing bytes" where it must end there).
Result<StreamDescription, DecodeError> read_stream_description(WireReader& reader);

// Cuts the control stream into message bodies. Append what the stream delivers, then take bodies
// with `next` until it has none; the buffer then holds at most one partial frame (4 + 65,536
// bytes). A header announcing more than MAX_MESSAGE_BYTES stops the reader before any of that
// body is kept: the messages before it are still delivered, then `next` fails with
// "message too long" for good.
class FrameReader {
  public:
    void append(ByteView bytes);

    // The next complete body, nothing while the next frame is incomplete, or "message too long".
    Result<std::optional<Bytes>, DecodeError> next();

  private:
    Bytes buffer_;
    std::size_t head_ = 0;       // start of the first frame not yet taken
    std::size_t complete_ = 0;   // end of the complete frames
    std::size_t body_left_ = 0;  // body bytes still missing of the frame at complete_
    bool in_body_ = false;       // the frame at complete_ has its header
    bool too_long_ = false;
};

}  // namespace lumivane
