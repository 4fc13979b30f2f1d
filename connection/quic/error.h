// What went wrong on a QUIC connection or one of its streams. Every failure of the transport is one
// of these values; `text` is meant to be shown to a user as it stands.
#pragma once

#include <cstdint>
#include <string>

namespace lumivane::quic {

enum class ErrorKind {
    // The connection has ended. Every operation pending on it, and every later one, fails with the
    // same error, which `Connection::closed` also returns.
    TimedOut,  // nothing heard from the peer for the idle timeout (or the handshake took too long)
    Reset,     // the peer answered with a stateless reset: it no longer knows this connection
    ClosedByPeer,     // the peer closed it with an application code (`code`)
    PeerError,        // the peer closed it with a QUIC transport error (`code`)
    ClosedLocally,    // this side closed it (`code`), or its last handle was dropped
    HandshakeFailed,  // TLS or QUIC negotiation failed; after a pin mismatch the pin says so
    ProtocolError,    // this side saw the peer break the protocol, or failed itself
    // One stream.
    StreamReset,    // the peer reset the stream it was sending (`code`)
    StreamStopped,  // the peer asked this side to stop sending (`code`, when known)
    StreamClosed,   // this side already reset, stopped or finished the stream
    // One operation.
    Cancelled,             // the caller cancelled the wait
    DatagramsUnsupported,  // the peer accepts no datagrams (or the handshake is not done)
    TooLarge,              // a datagram over the peer's limit, or a stream over the reader's limit
    InvalidUse,            // a second concurrent read on one stream, and the like
    Endpoint,              // the UDP socket or the server's certificate could not be set up
};

struct Error {
    ErrorKind kind = ErrorKind::ProtocolError;
    std::uint64_t code = 0;  // the peer's or this side's application code where the kind has one
    std::string text;

    // The connection ended because the path or the peer's state is gone: an idle time-out or a
    // stateless reset. A client may reconnect and resume; other endings are deliberate or fatal.
    bool connection_lost() const { return kind == ErrorKind::TimedOut || kind == ErrorKind::Reset; }

    // The error describes the end of the whole connection rather than one stream or operation.
    bool connection_ended() const { return kind <= ErrorKind::ProtocolError; }
};

// Trouble on a UDP socket's receive side. Transient errors (the kernel short of buffers or memory,
// an ICMP error for one path) are survived and reported at most once a second with how many
// happened since the last report; a fatal one leaves the socket deaf and is reported once.
struct SocketTrouble {
    bool fatal = false;
    std::string text;         // the latest error
    std::uint64_t count = 0;  // errors this report covers
};

}  // namespace lumivane::quic
