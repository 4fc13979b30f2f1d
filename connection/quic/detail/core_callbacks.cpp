// Creating the ngtcp2 connection, and ngtcp2's and GnuTLS's callbacks into it. Callbacks run inside
// ngtcp2 calls on the strand; they only update state and complete waiters (which post), never call
// back into ngtcp2's packet functions.
#include <gnutls/crypto.h>

#include <algorithm>

#include "connection/pinning/pinning.h"
#include "connection/quic/detail/connection_id.h"
#include "connection/quic/detail/core.h"
#include "connection/quic/detail/counting_memory.h"

namespace lumivane::quic::detail {
namespace {

// A datagram no larger than this fits any packet whatever else rides along: 1200 bytes (the
// smallest path QUIC allows) less the short header (1 + 20 + 4), the AEAD tag (16) and the
// DATAGRAM frame's type and length (3).
constexpr std::size_t kMaxDatagramPayload = 1200 - 25 - 16 - 3;
constexpr std::size_t kDatagramFrameOverhead = 3;

std::uint64_t nanoseconds(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count()) * NGTCP2_MILLISECONDS;
}

bool random_bytes(std::uint8_t* data, std::size_t size) {
    return gnutls_rnd(GNUTLS_RND_RANDOM, data, size) == 0;
}

}  // namespace

struct Core::Callbacks {
    static Core& core(void* user_data) { return *static_cast<Core*>(user_data); }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Core*>(ref->user_data)->conn_.get();
    }

    // The client's whole trust decision: the pin. GnuTLS checks the handshake signature against
    // this certificate's key whatever this returns.
    static int verify_certificate(gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        Core& c = core(ref->user_data);
        if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_SERVER) != GNUTLS_CRT_X509) {
            c.tls_failure_ = "the server presented no X.509 certificate";
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        if (chain == nullptr || count == 0) {
            c.tls_failure_ = "the server presented no certificate";
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        if (!c.pin_ || !c.pin_->verify_certificate({chain[0].data, chain[0].size})) {
            c.tls_failure_ = c.pin_ && c.pin_->mismatched()
                                 ? "the server's certificate is not the pinned one"
                                 : "the server's certificate could not be checked";
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        return 0;
    }

    static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
        random_bytes(dest, size);
    }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t cidlen, void* user_data) {
        Core& c = core(user_data);
        if (!c.new_connection_id({cid->data, cidlen})) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        cid->datalen = cidlen;
        if (!c.server_) {
            return random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)
                       ? 0
                       : NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // Derived, not random: the endpoint can answer for this ID after forgetting the connection.
        if (ngtcp2_crypto_generate_stateless_reset_token(token, c.reset_secret_.data(),
                                                         c.reset_secret_.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c.cids_.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
        if (auto owner = c.owner_.lock()) {
            owner->on_connection_id(c.shared_from_this(), {cid->data, cid->datalen});
        }
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        Core& c = core(user_data);
        if (!c.server_) {
            return 0;
        }
        const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
        std::erase(c.cids_, key);
        if (auto owner = c.owner_.lock()) {
            owner->on_connection_id_retired({cid->data, cid->datalen});
        }
        return 0;
    }

    static int handshake_completed(ngtcp2_conn* conn, void* user_data) {
        Core& c = core(user_data);
        if (selected_alpn(c.tls_.session.get()) != c.config_.alpn) {
            c.pending_error_ = Error{ErrorKind::HandshakeFailed, 0,
                                     "the TLS handshake failed: no common application protocol"};
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c.state_ = State::Established;
        const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
        std::size_t max_datagram = 0;
        if (remote && remote->max_datagram_frame_size > kDatagramFrameOverhead) {
            max_datagram = static_cast<std::size_t>(std::min<std::uint64_t>(
                remote->max_datagram_frame_size - kDatagramFrameOverhead, kMaxDatagramPayload));
        }
        c.max_datagram_size_ = max_datagram;
        c.handshake_done_ = true;
        c.handshake_waiters_.complete_all([] { return Result<void, Error>(); });
        c.serve_open_waiters();
        if (c.server_) {
            if (auto owner = c.owner_.lock()) {
                owner->on_handshake_completed(c.shared_from_this());
            }
        }
        return 0;
    }

    static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
        Core& c = core(user_data);
        if (c.app_released_) {
            ngtcp2_conn_shutdown_stream(conn, 0, id, 0);
            return 0;
        }
        c.incoming(c.add_stream(id, false));
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                std::uint64_t, const std::uint8_t* data, std::size_t size,
                                void* user_data, void*) {
        Core& c = core(user_data);
        StreamPtr stream = c.find_stream(id);
        if (!stream || stream->stopped_locally || stream->reset_code) {
            // Nobody reads it: give the credit straight back.
            ngtcp2_conn_extend_max_stream_offset(conn, id, size);
            ngtcp2_conn_extend_max_offset(conn, size);
            return 0;
        }
        c.append_received(*stream, {data, size}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                        std::uint64_t size, void* user_data, void*) {
        Core& c = core(user_data);
        if (StreamPtr stream = c.find_stream(id)) {
            c.on_stream_acked(*stream, offset, size);
        }
        return 0;
    }

    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                            void* user_data, void*) {
        Core& c = core(user_data);
        if (StreamPtr stream = c.find_stream(id)) {
            c.streams_.erase(id);
            c.on_stream_closed(*stream, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0,
                               code);
        }
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                            void* user_data, void*) {
        Core& c = core(user_data);
        StreamPtr stream = c.find_stream(id);
        if (!stream || !stream->receives() || stream->fin_received) {
            return 0;
        }
        stream->reset_code = code;
        c.discard_received(*stream);
        c.serve_read(*stream);
        return 0;
    }

    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                    void* user_data) {
        core(user_data).reset_received_ = true;
        return 0;
    }

    static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
        core(user_data).serve_open_waiters();
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                      void*) {
        Core& c = core(user_data);
        if (StreamPtr stream = c.find_stream(id); stream && stream->flow_blocked) {
            stream->flow_blocked = false;
            c.queue_for_send(stream);
            c.schedule_flush();
        }
        return 0;
    }

    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                             std::size_t size, void* user_data) {
        Core& c = core(user_data);
        if (c.app_released_) {
            return 0;
        }
        Bytes datagram(data, data + size);
        if (CompletionPtr<Result<Bytes, Error>> waiter = c.datagram_waiters_.pop()) {
            waiter->complete(std::move(datagram));
            return 0;
        }
        // Each datagram is charged its bookkeeping too, so that a flood of empty ones is bounded.
        c.datagrams_in_bytes_ += datagram.size() + kDatagramOverheadBytes;
        c.datagrams_in_.push_back(std::move(datagram));
        while (c.datagrams_in_bytes_ > c.config_.datagram_receive_buffer_bytes) {
            c.datagrams_in_bytes_ -= c.datagrams_in_.front().size() + kDatagramOverheadBytes;
            c.datagrams_in_.pop_front();
        }
        return 0;
    }
};

Result<void, Error> Core::start(const ngtcp2_pkt_hd* initial, std::vector<std::string>* cids) {
    auto setup_failure = [](const std::string& what) {
        return Error{ErrorKind::HandshakeFailed, 0, "the connection cannot start: " + what};
    };
    conn_ref_ = ngtcp2_crypto_conn_ref{Callbacks::get_conn, this};

    auto tls = server_ ? make_server_session(&conn_ref_, config_, *credentials_)
                       : make_client_session(&conn_ref_, config_, Callbacks::verify_certificate);
    if (!tls) {
        return fail(std::move(tls).error());
    }
    tls_ = std::move(*tls);

    ngtcp2_callbacks callbacks{};
    if (server_) {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.recv_stateless_reset = Callbacks::recv_stateless_reset;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = Callbacks::rand;
    callbacks.get_new_connection_id = Callbacks::get_new_connection_id;
    callbacks.remove_connection_id = Callbacks::remove_connection_id;
    callbacks.handshake_completed = Callbacks::handshake_completed;
    callbacks.stream_open = Callbacks::stream_open;
    callbacks.recv_stream_data = Callbacks::recv_stream_data;
    callbacks.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
    callbacks.stream_close = Callbacks::stream_close;
    callbacks.stream_reset = Callbacks::stream_reset;
    callbacks.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams;
    callbacks.extend_max_local_streams_uni = Callbacks::extend_max_local_streams;
    callbacks.extend_max_stream_data = Callbacks::extend_max_stream_data;
    callbacks.recv_datagram = Callbacks::recv_datagram;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.max_window = config_.max_connection_window_bytes;
    settings.max_stream_window = config_.max_stream_window_bytes;
    settings.handshake_timeout = nanoseconds(config_.handshake_timeout);
    settings.cc_algo = config_.congestion_control == TransportConfig::CongestionControl::Bbr
                           ? NGTCP2_CC_ALGO_BBR
                           : NGTCP2_CC_ALGO_CUBIC;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = config_.stream_window_bytes;
    params.initial_max_stream_data_bidi_remote = config_.stream_window_bytes;
    params.initial_max_stream_data_uni = config_.stream_window_bytes;
    params.initial_max_data = config_.connection_window_bytes;
    params.initial_max_streams_bidi = config_.max_streams_bidi;
    params.initial_max_streams_uni = config_.max_streams_uni;
    params.max_idle_timeout = nanoseconds(config_.idle_timeout);
    params.max_datagram_frame_size = 65535;

    ngtcp2_cid scid;
    scid.datalen = kCidBytes;
    if (!new_connection_id({scid.data, scid.datalen})) {
        return fail(setup_failure("no random connection ID"));
    }
    ngtcp2_path path{
        {const_cast<ngtcp2_sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
        {const_cast<ngtcp2_sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};

    const ngtcp2_mem* mem = nullptr;
    if (config_.memory_counter) {
        mem_ = counting_memory(config_.memory_counter.get());
        mem = &mem_;
    }
    ngtcp2_conn* conn = nullptr;
    int rv = 0;
    if (server_) {
        params.original_dcid_present = 1;
        if (original_dcid_) {
            // The address is proven: ngtcp2 lifts the limit on what may be sent to it.
            params.original_dcid = *original_dcid_;
            params.retry_scid = initial->dcid;
            params.retry_scid_present = 1;
            settings.token = initial->token;
            settings.tokenlen = initial->tokenlen;
            settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
        } else {
            params.original_dcid = initial->dcid;
        }
        params.stateless_reset_token_present = 1;
        if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                         reset_secret_.data(), reset_secret_.size(),
                                                         &scid) != 0) {
            return fail(setup_failure("no stateless reset token"));
        }
        rv = ngtcp2_conn_server_new(&conn, &initial->scid, &scid, &path, initial->version,
                                    &callbacks, &settings, &params, mem, this);
        if (rv == 0) {
            cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
            cids_.emplace_back(reinterpret_cast<const char*>(initial->dcid.data),
                               initial->dcid.datalen);
            *cids = cids_;
        }
    } else {
        ngtcp2_cid dcid;
        dcid.datalen = 18;
        if (!random_bytes(dcid.data, dcid.datalen)) {
            return fail(setup_failure("no random connection ID"));
        }
        rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, mem, this);
    }
    if (rv != 0) {
        return fail(setup_failure(ngtcp2_strerror(rv)));
    }
    conn_.reset(conn);
    ngtcp2_conn_set_tls_native_handle(conn, tls_.session.get());
    if (config_.keep_alive_interval.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(conn, nanoseconds(config_.keep_alive_interval));
    }
    return {};
}

bool Core::new_connection_id(std::span<std::uint8_t> cid) const {
    return fill_connection_id(cid, server_ ? config_.server_id : std::nullopt);
}

}  // namespace lumivane::quic::detail
