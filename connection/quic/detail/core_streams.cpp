// Streams and datagrams: buffering, flow-control credit and the application's operations.
#include <algorithm>
#include <asio/post.hpp>

#include "connection/quic/detail/core.h"

namespace lumivane::quic::detail {
namespace {

// Written bytes are kept in pieces of this size, so that acknowledgements free memory steadily.
constexpr std::size_t kSendChunkBytes = 64 * 1024;
// Received bytes are gathered into pieces of at least this size: a peer sending tiny frames costs
// little more memory than the bytes themselves.
constexpr std::size_t kRecvChunkBytes = 4 * 1024;
// Upper bound on the room reserved for one received piece. A 100 KiB arrival into an empty stream
// reserves 64 KiB, fills it, and then reserves clamp(36 KiB, 4 KiB, 64 KiB) = 36 KiB for the rest.
constexpr std::size_t kMaxRecvChunkBytes = 64 * 1024;
// Stopped streams that ngtcp2 may keep for the connection's life (see do_stop); a few hundred
// bytes each.
constexpr std::uint64_t kMaxLingeringStreams = 1024;

// Suffix for error messages. For example, code 7 becomes "(code 7)".
std::string code_text(std::uint64_t code) {
    return "(code " + std::to_string(code) + ")";
}

}  // namespace

// Lookup only. An unknown id gives a null pointer and never creates an entry.
StreamPtr Core::find_stream(std::int64_t id) const {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Whether the stream is bidirectional is read from its id. `next_order_` is incremented for each
// new stream, and `order` is the key of `send_queue_`, so queued streams are sent in creation
// order.
StreamPtr Core::add_stream(std::int64_t id, bool local) {
    auto stream =
        std::make_shared<StreamState>(id, local, ngtcp2_is_bidi_stream(id) != 0, next_order_++);
    streams_.emplace(id, stream);
    return stream;
}

// ---------------------------------------------------------------------------------------------
// Opening and accepting

void Core::wait_handshake(CompletionPtr<Result<void, Error>> done) {
    // The handshake flag is checked before `ended()`, so a connection that finished its handshake
    // and has since ended still reports success.
    if (handshake_done_) {
        done->complete({});
    } else if (ended()) {
        done->complete(fail(*close_reason()));
    } else {
        handshake_waiters_.push(std::move(done));
    }
}

// An ended connection answers at once with its close reason. Otherwise the waiter is kept in
// `closed_waiters_`.
void Core::wait_closed(CompletionPtr<Error> done) {
    if (ended()) {
        done->complete(*close_reason());
    } else {
        closed_waiters_.push(std::move(done));
    }
}

// The request is queued before the queues are served, so it cannot overtake earlier requests of
// the same direction.
void Core::open_stream(bool bidi, CompletionPtr<StreamResult> done) {
    if (ended()) {
        done->complete(fail(*close_reason()));
        return;
    }
    (bidi ? open_bidi_waiters_ : open_uni_waiters_).push(std::move(done));
    serve_open_waiters();
}

// Runs only on an established connection with a live `conn_`. Waiters are popped only while ngtcp2
// reports stream credit left, so waiters beyond the peer's limit stay queued until this is called
// again.
void Core::serve_open_waiters() {
    if (state_ != State::Established || !conn_) {
        return;
    }
    // Unidirectional requests are served before bidirectional ones.
    for (const bool bidi : {false, true}) {
        auto& waiters = bidi ? open_bidi_waiters_ : open_uni_waiters_;
        while ((bidi ? ngtcp2_conn_get_streams_bidi_left(conn_.get())
                     : ngtcp2_conn_get_streams_uni_left(conn_.get())) > 0) {
            // A null pop ends this direction's loop.
            CompletionPtr<StreamResult> waiter = waiters.pop();
            if (!waiter) {
                break;
            }
            std::int64_t id = -1;
            const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr)
                                : ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
            // One failed open fails only its own waiter. The loop then goes on with the next
            // waiter while credit remains.
            if (rv != 0) {
                waiter->complete(
                    fail(Error{ErrorKind::ProtocolError, 0,
                               std::string("a stream cannot be opened: ") + ngtcp2_strerror(rv)}));
                continue;
            }
            waiter->complete(add_stream(id, true));
        }
    }
}

// Already-arrived streams are handed out before `ended()` is checked, so streams that came in
// before the close can still be accepted.
void Core::accept_stream(bool bidi, CompletionPtr<StreamResult> done) {
    auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
    if (!queue.empty()) {
        StreamPtr stream = std::move(queue.front());
        queue.pop_front();
        stream->accepted = true;
        // A stream the transport already finished before it was accepted gets its credit back only
        // now.
        return_credit(*stream);
        done->complete(std::move(stream));
    } else if (ended()) {
        done->complete(fail(*close_reason()));
    } else {
        (bidi ? accept_bidi_waiters_ : accept_uni_waiters_).push(std::move(done));
    }
}

// A waiting acceptor takes the stream at once. Otherwise it waits in the incoming queue,
// unaccepted, and holds its credit until someone takes it.
void Core::incoming(const StreamPtr& stream) {
    auto& waiters = stream->bidi ? accept_bidi_waiters_ : accept_uni_waiters_;
    if (CompletionPtr<StreamResult> waiter = waiters.pop()) {
        stream->accepted = true;
        waiter->complete(stream);
    } else {
        (stream->bidi ? incoming_bidi_ : incoming_uni_).push_back(stream);
    }
}

// Credit goes back only for a peer-opened stream that is both accepted and finished, whether
// closed by the transport or lingering after a local stop. It goes back once, and only while the
// connection lives. Example: the peer opens and finishes a stream that nobody has accepted; on
// close nothing is returned, and `accept_stream` later extends the limit by one.
void Core::return_credit(StreamState& stream) {
    // A peer's stream counts against its limit until it is both finished and taken, so streams
    // nobody accepts hold the peer back instead of piling up here.
    if (stream.local || !stream.accepted || !(stream.closed_by_transport || stream.lingering) ||
        stream.credit_returned || ended() || !conn_) {
        return;
    }
    // The flag is set first. Accept, close and stop each call this, and together they must extend
    // the limit only once.
    stream.credit_returned = true;
    if (stream.bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
    }
    // A flush is scheduled so the raised stream limit is put on the wire.
    schedule_flush();
}

// ---------------------------------------------------------------------------------------------
// Sending

std::optional<Error> Core::write_refusal(const StreamState& stream) const {
    // The first matching reason wins. A settled failure reports its own stored error, and a local
    // reset outranks a finish. A successful outcome counts as already finished.
    if (stream.send_outcome && !*stream.send_outcome) {
        return stream.send_outcome->error();
    }
    if (stream.reset_locally) {
        return closed_stream_error("the stream was reset");
    }
    if (stream.fin_requested || stream.send_outcome) {
        return closed_stream_error("the stream is already finished");
    }
    if (stream.write_refused) {
        return Error{ErrorKind::StreamStopped, 0, "the peer stopped the stream"};
    }
    return std::nullopt;
}

// With `owner` set, chunks point into its buffer without copying. Without it, each piece is
// copied. `done` receives how many bytes were taken, which may be fewer than offered.
void Core::write(const StreamPtr& stream, std::span<const std::uint8_t> bytes, bool fin,
                 std::shared_ptr<const Bytes> owner,
                 CompletionPtr<Result<std::size_t, Error>> done) {
    if (ended()) {
        done->complete(fail(*close_reason()));
        return;
    }
    if (auto refusal = write_refusal(*stream)) {
        done->complete(fail(std::move(*refusal)));
        return;
    }
    // Writers from all streams share one FIFO, because the send budget covers the whole
    // connection.
    space_waiters_.push_back(SpaceWaiter{stream, bytes, fin, std::move(owner), std::move(done)});
    serve_space_waiters();
}

// Serves writers strictly in order and stops at the first one that cannot take any bytes, so a
// later small write never overtakes an earlier large one.
void Core::serve_space_waiters() {
    while (!space_waiters_.empty()) {
        SpaceWaiter& waiter = space_waiters_.front();
        // Waiters whose completion is already finished are dropped without buffering anything.
        if (waiter.done->done()) {
            space_waiters_.pop_front();
            continue;
        }
        StreamState& stream = *waiter.stream;
        // A stream that was reset, stopped or finished after the write queued fails its waiter
        // here instead of buffering.
        if (auto refusal = write_refusal(stream)) {
            waiter.done->complete(fail(std::move(*refusal)));
            space_waiters_.pop_front();
            continue;
        }
        // The room is never negative, because `send_buffered_` is compared before subtracting.
        const std::size_t room = config_.send_buffer_bytes > send_buffered_
                                     ? config_.send_buffer_bytes - send_buffered_
                                     : 0;
        // A zero-byte write, such as a finish-only write, proceeds even with a full buffer.
        // Example: budget 1 MiB, buffered 1 MiB, zero bytes with fin gives n = 0 and sets
        // `fin_requested`.
        if (room == 0 && !waiter.bytes.empty()) {
            return;
        }
        // Example: 100 KiB of room and a 300 KiB write give n = 102400, stored as pieces of 64 KiB
        // and 36 KiB. The waiter completes with 102400, and fin is not set.
        const std::size_t n = std::min(room, waiter.bytes.size());
        for (std::size_t pos = 0; pos < n;) {
            const std::size_t piece = std::min(kSendChunkBytes, n - pos);
            if (waiter.owner) {
                stream.send_chunks.push_back(
                    SendChunk{waiter.owner, waiter.bytes.data() + pos, piece});
            } else {
                auto copy = std::make_shared<const Bytes>(waiter.bytes.begin() + pos,
                                                          waiter.bytes.begin() + pos + piece);
                // The data pointer is taken before the move. Moving the `shared_ptr` leaves the
                // vector's heap buffer where it is.
                const std::uint8_t* data = copy->data();
                stream.send_chunks.push_back(SendChunk{std::move(copy), data, piece});
            }
            pos += piece;
        }
        stream.written += n;
        send_buffered_ += n;
        // The end is requested only when the whole span was taken. After a partial write, the
        // caller must write the rest with fin again.
        if (waiter.fin && n == waiter.bytes.size()) {
            stream.fin_requested = true;
        }
        // The stream pointer is copied out before `pop_front` destroys the waiter that `waiter`
        // refers to.
        StreamPtr owner = waiter.stream;
        waiter.done->complete(n);
        space_waiters_.pop_front();
        queue_for_send(owner);
        schedule_flush();
    }
}

// The `queued` flag keeps each stream in `send_queue_` at most once.
void Core::queue_for_send(const StreamPtr& stream) {
    if (!stream->queued) {
        stream->queued = true;
        send_queue_.emplace(stream->order, stream);
    }
}

// Returns the earliest-created stream with unsent bytes or an unsent end that is not blocked,
// refused, reset or closed. Other streams are removed and their flag cleared, so they are
// considered again only after another `queue_for_send`.
StreamState* Core::next_sendable() {
    while (!send_queue_.empty()) {
        StreamState& stream = *send_queue_.begin()->second;
        const bool pending =
            stream.sent < stream.written || (stream.fin_requested && !stream.fin_sent);
        if (pending && !stream.flow_blocked && !stream.write_refused && !stream.reset_locally &&
            !stream.closed_by_transport) {
            return &stream;
        }
        stream.queued = false;
        send_queue_.erase(send_queue_.begin());
    }
    return nullptr;
}

// Chunk offsets start at `send_base`. Chunks wholly below `sent` are skipped, and the first partly
// sent chunk is trimmed. Example: chunks of 64, 64 and 10 KiB with sent 70 KiB give a 58 KiB
// vector and a 10 KiB vector, total 68 KiB. With `max_vecs` 1 only the 58 KiB vector is returned,
// and fin stays false.
std::size_t Core::gather(StreamState& stream, ngtcp2_vec* vecs, std::size_t max_vecs, bool& fin,
                         std::size_t& total) const {
    std::size_t count = 0;
    total = 0;
    std::uint64_t offset = stream.send_base;
    for (const SendChunk& chunk : stream.send_chunks) {
        const std::uint64_t end = offset + chunk.size;
        if (end > stream.sent) {
            if (count == max_vecs) {
                break;
            }
            const std::size_t skip = stream.sent > offset ? stream.sent - offset : 0;
            // `ngtcp2_vec` takes a non-const base pointer, hence the cast.
            vecs[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data) + skip,
                                       chunk.size - skip};
            total += chunk.size - skip;
        }
        offset = end;
    }
    // The end is offered only if these vectors reach everything written so far.
    fin = stream.fin_requested && !stream.fin_sent && stream.sent + total == stream.written;
    return count;
}

// `bytes` is what the transport actually put in a packet, so `sent` advances only by that much.
void Core::on_stream_sent(StreamState& stream, std::size_t bytes, bool fin) {
    stream.sent += bytes;
    if (fin) {
        stream.fin_sent = true;
        // The last bytes then only ever travel with the end marker, so their acknowledgement
        // acknowledges the end too.
        stream.fin_sent_with_data = bytes > 0;
    }
}

// `acked` is a high-water mark, so a late acknowledgement of a lower range never lowers it. Only
// chunks lying wholly below it are freed. Example: 64 KiB chunks and an acknowledgement of offset
// 0, length 100 KiB free the first chunk only.
void Core::on_stream_acked(StreamState& stream, std::uint64_t offset, std::uint64_t length) {
    // ngtcp2 reports a zero length only for a frame that carried the end of the stream.
    if (length == 0) {
        stream.fin_frame_acked = true;
    }
    stream.acked = std::max(stream.acked, offset + length);
    while (!stream.send_chunks.empty() &&
           stream.send_base + stream.send_chunks.front().size <= stream.acked) {
        const std::size_t size = stream.send_chunks.front().size;
        stream.send_base += size;
        send_buffered_ -= size;
        stream.send_chunks.pop_front();
    }
    // Success needs the end sent, every written byte acknowledged, and the end itself
    // acknowledged. The end counts as acknowledged either through data that carried it or through
    // its own empty frame.
    if (!stream.send_outcome && stream.fin_sent && stream.acked == stream.written &&
        (stream.fin_sent_with_data || stream.fin_frame_acked)) {
        settle_send(stream, {});
    }
    // Freed buffer space may let queued writers proceed.
    serve_space_waiters();
}

// A close with no code settles a pending send as success. A coded close reports a local reset if
// one was made, and otherwise the peer's stop with its code. A lingering stream stops being
// counted here.
void Core::on_stream_closed(StreamState& stream, bool has_code, std::uint64_t code) {
    stream.closed_by_transport = true;
    if (stream.lingering) {
        stream.lingering = false;
        --lingering_streams_;
    }
    if (stream.sends() && !stream.send_outcome) {
        if (!has_code) {
            settle_send(stream, {});
        } else if (stream.reset_locally) {
            settle_send(stream, fail(closed_stream_error("the stream was reset")));
        } else {
            settle_send(stream, fail(Error{ErrorKind::StreamStopped, code,
                                           "the peer stopped the stream " + code_text(code)}));
        }
    }
    // Any bytes still buffered are returned to the connection budget whatever the outcome.
    release_send_buffer(stream);
    return_credit(stream);
    // Writers on this stream now see a settled outcome and fail; others may use the freed room.
    serve_space_waiters();
}

// Every waiter gets the same outcome. On failure the unacknowledged bytes are dropped, because
// they will never be acknowledged.
void Core::settle_send(StreamState& stream, Result<void, Error> outcome) {
    stream.send_outcome = outcome;
    stream.done_waiters.complete_all([&] { return outcome; });
    if (!outcome) {
        release_send_buffer(stream);
    }
    check_linger();
}

// Subtracts whatever chunks remain from the connection total. It sets `send_base` to `written` so
// later acknowledgements and gathers find nothing left on this stream.
void Core::release_send_buffer(StreamState& stream) {
    std::uint64_t held = 0;
    for (const SendChunk& chunk : stream.send_chunks) {
        held += chunk.size;
    }
    send_buffered_ -= held;
    stream.send_chunks.clear();
    stream.send_base = stream.written;
}

// A settled outcome is reported before `ended()` is checked, so a send that finished before the
// close still reports its own result.
void Core::wait_sent(const StreamPtr& stream, CompletionPtr<Result<void, Error>> done) {
    if (stream->send_outcome) {
        done->complete(*stream->send_outcome);
    } else if (ended()) {
        done->complete(fail(*close_reason()));
    } else {
        stream->done_waiters.push(std::move(done));
    }
}

// The stream is captured by `shared_ptr`, which keeps its state alive until the posted call runs
// on the strand.
void Core::reset_stream(StreamPtr stream, std::uint64_t code) {
    asio::post(strand_, [self = shared_from_this(), stream = std::move(stream), code] {
        self->do_reset(*stream, code);
    });
}

// Does nothing for a stream without a sending side, or one already settled or reset. ngtcp2 is
// told only while it still tracks the stream. The send is settled as failed in every other case.
void Core::do_reset(StreamState& stream, std::uint64_t code) {
    if (!stream.sends() || stream.send_outcome || stream.reset_locally) {
        return;
    }
    stream.reset_locally = true;
    if (conn_ && !ended() && !stream.closed_by_transport) {
        ngtcp2_conn_shutdown_stream_write(conn_.get(), 0, stream.id, code);
        schedule_flush();
    }
    settle_send(stream, fail(closed_stream_error("the stream was reset")));
    serve_space_waiters();
}

void Core::drop_send(StreamPtr stream) {
    asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)] {
        self->do_drop_send(*stream);
    });
}

// A stream whose end was already requested is left to finish delivering. Otherwise it is reset
// with code 0.
void Core::do_drop_send(StreamState& stream) {
    if (!stream.fin_requested) {
        do_reset(stream, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void Core::read(const StreamPtr& stream, std::size_t max_bytes, CompletionPtr<ReadResult> done) {
    // Only one read may wait per stream. A `max_bytes` of 0 is raised to 1.
    if (stream->read_waiter && !stream->read_waiter->done()) {
        done->complete(fail(
            Error{ErrorKind::InvalidUse, 0, "another read is already waiting on this stream"}));
        return;
    }
    if (stream->stopped_locally) {
        done->complete(fail(closed_stream_error("the stream was stopped")));
        return;
    }
    stream->read_waiter = std::move(done);
    stream->read_max = std::max<std::size_t>(1, max_bytes);
    serve_read(*stream);
}

// Returns at most `read_max` bytes, taken from the front chunk only. Buffered data is reported
// before the end, a reset or a close. An empty optional means the end of the stream. With nothing
// to report, the waiter stays.
void Core::serve_read(StreamState& stream) {
    if (!stream.read_waiter) {
        return;
    }
    if (stream.read_waiter->done()) {
        stream.read_waiter.reset();
        return;
    }
    ReadResult result = std::optional<Bytes>();
    if (stream.recv_buffered > 0) {
        Bytes& front = stream.recv_chunks.front();
        const std::size_t n = std::min(front.size() - stream.recv_front_read, stream.read_max);
        Bytes out;
        // A whole untouched chunk is moved out without copying. Example: a 4096-byte chunk read
        // 1000 at a time is copied in four reads of 1000. The fifth read gets 96 bytes and pops
        // the chunk.
        if (stream.recv_front_read == 0 && n == front.size()) {
            out = std::move(front);
            stream.recv_chunks.pop_front();
        } else {
            out.assign(front.begin() + static_cast<std::ptrdiff_t>(stream.recv_front_read),
                       front.begin() + static_cast<std::ptrdiff_t>(stream.recv_front_read + n));
            stream.recv_front_read += n;
            if (stream.recv_front_read == front.size()) {
                stream.recv_chunks.pop_front();
                stream.recv_front_read = 0;
            }
        }
        stream.recv_buffered -= n;
        // Only bytes handed to the application give flow-control credit back.
        consume(stream, n);
        result = std::optional<Bytes>(std::move(out));
    } else if (stream.fin_received) {
        // The end of the stream: `result` already says so.
    } else if (stream.reset_code) {
        result = fail(Error{ErrorKind::StreamReset, *stream.reset_code,
                            "the peer reset the stream " + code_text(*stream.reset_code)});
    } else if (ended()) {
        result = fail(*close_reason());
    } else {
        return;
    }
    // The waiter is cleared before completion, so its handler can start the next read without
    // being refused as a second reader.
    CompletionPtr<ReadResult> waiter = std::move(stream.read_waiter);
    stream.read_waiter.reset();
    waiter->complete(std::move(result));
}

// The stream's window is extended only while the transport still has the stream. The connection's
// window is always extended.
void Core::consume(StreamState& stream, std::uint64_t bytes) {
    if (bytes == 0 || ended() || !conn_) {
        return;
    }
    if (!stream.closed_by_transport) {
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream.id, bytes);
    }
    ngtcp2_conn_extend_max_offset(conn_.get(), bytes);
    schedule_flush();
}

// Spare capacity in the last chunk is filled first, and new chunks are reserved with clamp.
// Example: two 10-byte frames share one 4 KiB chunk instead of taking two allocations.
void Core::append_received(StreamState& stream, std::span<const std::uint8_t> bytes, bool fin) {
    stream.recv_buffered += bytes.size();
    while (!bytes.empty()) {
        if (stream.recv_chunks.empty() ||
            stream.recv_chunks.back().size() == stream.recv_chunks.back().capacity()) {
            stream.recv_chunks.emplace_back().reserve(
                std::clamp(bytes.size(), kRecvChunkBytes, kMaxRecvChunkBytes));
        }
        Bytes& back = stream.recv_chunks.back();
        const std::size_t n = std::min(back.capacity() - back.size(), bytes.size());
        back.insert(back.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
    }
    if (fin) {
        stream.fin_received = true;
    }
    // A read that was waiting is completed with the new bytes or the end.
    serve_read(stream);
}

// All unread bytes are dropped, and their count is returned to the connection window.
void Core::discard_received(StreamState& stream) {
    const std::uint64_t unread = stream.recv_buffered;
    stream.recv_chunks.clear();
    stream.recv_front_read = 0;
    stream.recv_buffered = 0;
    // The stream's own window no longer matters; the connection's must get its credit back.
    if (unread > 0 && !ended() && conn_) {
        ngtcp2_conn_extend_max_offset(conn_.get(), unread);
        schedule_flush();
    }
}

void Core::stop_stream(StreamPtr stream, std::uint64_t code) {
    asio::post(strand_, [self = shared_from_this(), stream = std::move(stream), code] {
        self->do_stop(*stream, code);
    });
}

// Acts once, and only on a stream with a receiving side. STOP_SENDING goes out only while the read
// side is still open: not closed, not finished and not reset.
void Core::do_stop(StreamState& stream, std::uint64_t code) {
    if (!stream.receives() || stream.stopped_locally) {
        return;
    }
    stream.stopped_locally = true;
    if (conn_ && !ended() && !stream.closed_by_transport && !stream.fin_received &&
        !stream.reset_code) {
        ngtcp2_conn_shutdown_stream_read(conn_.get(), 0, stream.id, code);
        schedule_flush();
        if (!stream.local) {
            // ngtcp2 forgets a stopped stream once the peer resets it or its last bytes arrive.
            // When our STOP_SENDING crosses an end the peer already saw acknowledged, with bytes
            // that came out of order (and were discarded by the stop) before it, neither ever
            // happens: the stream lingers in ngtcp2. Its credit comes back now so that such a
            // stream cannot wedge the peer, and a peer that leaves very many stopped streams open
            // is cut off, so lingering streams stay bounded.
            stream.lingering = true;
            // The 1025th lingering stream closes the connection with STREAM_LIMIT_ERROR. The
            // return skips discarding and failing the pending read here.
            if (++lingering_streams_ > kMaxLingeringStreams) {
                ngtcp2_ccerr ccerr;
                ngtcp2_ccerr_default(&ccerr);
                ngtcp2_ccerr_set_transport_error(&ccerr, NGTCP2_STREAM_LIMIT_ERROR, nullptr, 0);
                close_with(ccerr, Error{ErrorKind::ProtocolError, 0,
                                        "the peer left too many stopped streams open"});
                return;
            }
            // The lingering flag meets the finished condition, so an accepted stream returns its
            // credit now.
            return_credit(stream);
        }
    }
    // Runs even when nothing was sent to the peer, so a finished or reset stream also drops its
    // unread bytes and frees connection credit.
    discard_received(stream);
    // A pending read fails with "stopped" instead of waiting forever.
    if (stream.read_waiter) {
        CompletionPtr<ReadResult> waiter = std::move(stream.read_waiter);
        stream.read_waiter.reset();
        waiter->complete(fail(closed_stream_error("the stream was stopped")));
    }
}

void Core::drop_recv(StreamPtr stream) {
    asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)] {
        self->do_drop_recv(*stream);
    });
}

// Stops with code 0. It does nothing if the stream was already stopped.
void Core::do_drop_recv(StreamState& stream) {
    do_stop(stream, 0);
}

// ---------------------------------------------------------------------------------------------
// Datagrams

Result<void, Error> Core::queue_datagram(std::span<const std::uint8_t> bytes) {
    // The checks run in the caller's context. Success means only that the datagram was posted; the
    // posted task drops it if the connection has ended by then.
    if (auto reason = close_reason()) {
        return fail(std::move(*reason));
    }
    if (!handshake_done_) {
        return fail(Error{ErrorKind::DatagramsUnsupported, 0,
                          "no datagram can be sent before the handshake completes"});
    }
    const std::size_t max = max_datagram_size_;
    if (max == 0) {
        return fail(Error{ErrorKind::DatagramsUnsupported, 0, "the peer accepts no datagrams"});
    }
    if (bytes.size() > max) {
        return fail(Error{ErrorKind::TooLarge, 0,
                          "the datagram has " + std::to_string(bytes.size()) +
                              " bytes; the peer accepts at most " + std::to_string(max)});
    }
    // The bytes are copied, since the span need not outlive this call.
    asio::post(strand_,
               [self = shared_from_this(), datagram = Bytes(bytes.begin(), bytes.end())]() mutable {
                   if (self->ended()) {
                       return;
                   }
                   self->datagrams_out_bytes_ += datagram.size();
                   self->datagrams_out_.push_back(std::move(datagram));
                   // The oldest datagrams are dropped until the queue fits, possibly including the
                   // one just added. Example: budget 3000 with 2400 queued, plus 1200, gives 3600,
                   // so the oldest 1200 goes and 2400 remain.
                   while (self->datagrams_out_bytes_ > self->config_.datagram_send_buffer_bytes) {
                       self->datagrams_out_bytes_ -= self->datagrams_out_.front().size();
                       self->datagrams_out_.pop_front();
                   }
                   self->schedule_flush();
               });
    return {};
}

// Queued datagrams are delivered before `ended()` is checked. Each queued datagram counts its size
// plus `kDatagramOverheadBytes`, and both are removed here.
void Core::receive_datagram(CompletionPtr<Result<Bytes, Error>> done) {
    if (!datagrams_in_.empty()) {
        Bytes datagram = std::move(datagrams_in_.front());
        datagrams_in_.pop_front();
        datagrams_in_bytes_ -= datagram.size() + kDatagramOverheadBytes;
        done->complete(std::move(datagram));
    } else if (ended()) {
        done->complete(fail(*close_reason()));
    } else {
        datagram_waiters_.push(std::move(done));
    }
}

}  // namespace lumivane::quic::detail
