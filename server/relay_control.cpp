// The control protocol: greeting, roles, Sessions and Joins, and the control stream's outbox.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "connection/link/deadline.h"
#include "server/cluster_limits.h"
#include "server/log.h"
#include "server/relay_impl.h"
#include "server/version.h"

namespace lumivane::relay {

namespace cm = client_message;
namespace sm = server_message;

void Relay::Impl::send_control(const std::shared_ptr<Peer>& peer, Bytes frame) {
    asio::post(peer->strand, [self = shared_from_this(), peer, frame = std::move(frame)]() mutable {
        ControlOutbox& out = peer->control;
        if (out.queued_bytes + frame.size() > self->config.budgets.control_bytes) {
            // The client does not read what it asks for: nothing more is queued for it.
            self->close_over_budget(*peer, "control_bytes");
            out.queue.clear();
            out.queued_bytes = 0;
            return;
        }
        out.queued_bytes += frame.size();
        out.queue.push_back(std::move(frame));
        if (!out.writing && out.stream) {
            out.writing = true;
            self->spawn(peer->strand, [peer](Impl& relay) { return relay.drain_outbox(peer); });
        }
    });
}

asio::awaitable<void> Relay::Impl::drain_outbox(std::shared_ptr<Peer> peer) {
    ControlOutbox& out = peer->control;
    while (!out.queue.empty()) {
        Bytes frame = std::move(out.queue.front());
        out.queue.pop_front();
        auto written = co_await out.stream->write(frame);
        out.queued_bytes -= std::min(out.queued_bytes, frame.size());
        if (!written) {
            out.queue.clear();
            out.queued_bytes = 0;
            break;
        }
    }
    out.writing = false;
}

// Reads the control stream until it ends; returns with the connection closed or closing.
asio::awaitable<void> Relay::Impl::converse(std::shared_ptr<Peer> peer) {
    auto accept =
        with_deadline(peer->strand, peer->connection.accept_bidi(), config.greeting_timeout);
    auto control = co_await std::move(accept);
    if (!control || !*control) {
        metrics.refused.add(ConnectionRefusal::NoControlStream);
        peer->connection.close(CLOSE_PROTOCOL_ERROR, "no control stream");
        co_return;
    }
    peer->control.stream = std::move((*control)->send);
    quic::RecvStream recv = std::move((*control)->recv);
    // From here on the connection either works in a role or is on the role-less deadline: before
    // its Hello, after PleaseUpdate, and after any refusal.
    peer->idle_since = Clock::now();
    spawn(peer->strand, [peer](Impl& relay) { return relay.watch_role(peer); });

    FrameReader reader;
    bool greeted = false;
    TokenBucket requests(config.budgets.control_requests_burst,
                         std::chrono::nanoseconds(static_cast<std::int64_t>(
                             1e9 / config.budgets.control_requests_per_second)),
                         Clock::now());
    for (;;) {
        auto body = reader.next();
        if (!body) {
            co_return close_malformed(*peer, std::string(error_text(body.error())));
        }
        if (!*body) {
            auto chunk = co_await recv.read_chunk();
            if (!chunk || !*chunk) {
                peer->connection.close(CLOSE_NORMAL);
                co_return;
            }
            reader.append(**chunk);
            continue;
        }
        auto message = decode_client(**body);
        if (!message) {
            co_return close_malformed(*peer, std::string(error_text(message.error())));
        }
        if (!greeted) {
            const auto* hello = std::get_if<cm::Hello>(&*message);
            if (!hello) {
                co_return close_malformed(*peer, "first message is not Hello");
            }
            greeted = true;
            if (!greet(peer, *hello)) {
                co_return;
            }
            continue;
        }
        const auto now = Clock::now();
        if (!requests.has_token(now)) {
            co_return close_over_budget(*peer, "control_requests");
        }
        requests.take(now);
        bool go_on = false;
        if (cluster) {
            auto op = cluster_converse(peer, *message);
            go_on = co_await std::move(op);
        } else {
            go_on = handle(peer, *message);
        }
        if (!go_on) {
            co_return;
        }
    }
}

asio::awaitable<bool> Relay::Impl::cluster_converse(std::shared_ptr<Peer> peer,
                                                    const ClientMessage& message) {
    // Ends a guess's turn however this returns.
    struct TurnEnd {
        TurnEnd(ClusterLimits& l, asio::ip::address a) : limits(l), address(a) {}
        TurnEnd(const TurnEnd&) = delete;
        TurnEnd& operator=(const TurnEnd&) = delete;
        ~TurnEnd() { limits.end_join_turn(address); }
        ClusterLimits& limits;
        const asio::ip::address address;
    };
    std::optional<TurnEnd> turn;
    if (guesses(*peer, message)) {
        auto wait = cluster_limits->wait_join_turn(peer->address);
        co_await std::move(wait);
        turn.emplace(*cluster_limits, peer->address);
        // One the node's own guard throttles is closed without a round trip.
        if (!may_join(*peer, Clock::now())) {
            co_return false;
        }
        auto check = cluster_limits->may_try(peer->address, join_guard);
        if (!co_await std::move(check)) {
            refuse_throttled(*peer);
            co_return false;
        }
    }
    const bool hosts = std::holds_alternative<cm::StartSession>(message) ||
                       std::holds_alternative<cm::ResumeSession>(message);
    if (hosts && peer->role == Role::None && !peer->holds_cluster_slot) {
        // The node's own cap first: it needs no round trip.
        bool slot = take_session_slot(*peer);
        if (slot) {
            auto take = cluster_limits->take_session_slot(peer->address);
            slot = peer->holds_cluster_slot = co_await std::move(take);
        }
        if (!slot) {
            refuse_busy(*peer);
            co_return false;
        }
    }
    auto handle_in_cluster = cluster_handle(peer, message);
    const auto handled = co_await std::move(handle_in_cluster);
    const bool go_on = handled ? *handled : handle(peer, message);
    // Refusals are answered first and counted across the cluster before this connection's next
    // message is read, so that a guesser's next Join here meets the cluster's verdict. A Join
    // that is not refused never waits for this.
    for (; peer->guesses_to_share > 0; --peer->guesses_to_share) {
        auto count = cluster_limits->count_refused(peer->address, join_guard);
        co_await std::move(count);
    }
    co_return go_on;
}

bool Relay::Impl::guesses(const Peer& peer, const ClientMessage& message) {
    return (std::holds_alternative<cm::Join>(message) && peer.role != Role::Host) ||
           (std::holds_alternative<cm::ResumeSession>(message) && peer.role == Role::None);
}

// A link from another node that never proves it belongs to the cluster only occupies a slot.
asio::awaitable<void> Relay::Impl::expect_role(std::shared_ptr<Peer> peer) {
    asio::steady_timer timer(peer->strand, config.budgets.role_timeout);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (peer->role == Role::None && !peer->connection.close_reason()) {
        metrics.refused.add(ConnectionRefusal::NoRole);
        peer->connection.close(CLOSE_PROTOCOL_ERROR, "no Session started or joined");
    }
}

// A client connection that neither hosts nor watches a Session only occupies a slot: once it
// has been idle for the role time-out, it is closed. Refusals mark it idle as they answer;
// what ends its work from elsewhere (its Session ended, its Host gone for good) is noticed here
// within half the time-out.
asio::awaitable<void> Relay::Impl::watch_role(std::shared_ptr<Peer> peer) {
    const auto limit = config.budgets.role_timeout;
    asio::steady_timer& timer = peer->role_timer;
    while (!peer->connection.close_reason() && !stopped) {
        timer.expires_at(peer->idle_since ? *peer->idle_since + limit : Clock::now() + limit / 2);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (peer->connection.close_reason()) {
            co_return;
        }
        if (has_work(*peer)) {
            peer->idle_since.reset();
            continue;
        }
        const auto now = Clock::now();
        if (!peer->idle_since) {
            peer->idle_since = now;
        } else if (now >= *peer->idle_since + limit) {
            metrics.refused.add(ConnectionRefusal::NoRole);
            peer->connection.close(CLOSE_PROTOCOL_ERROR, "no Session started or joined");
            co_return;
        }
    }
}

bool Relay::Impl::has_work(const Peer& peer) {
    if (peer.role == Role::None) {
        return false;
    }
    {
        std::lock_guard lock(mutex);
        if (peer.role == Role::Host ? registry.hosts(peer.id)
                                    : registry.session_of(peer.id).has_value()) {
            return true;
        }
    }
    return peer.role == Role::Viewer && cluster_watches(peer.id);
}

void Relay::Impl::now_idle(Peer& peer) {
    if (!peer.idle_since) {
        peer.idle_since = Clock::now();
    }
}

void Relay::Impl::now_working(Peer& peer, Role role) {
    peer.role = role;
    peer.idle_since.reset();
}

// Anyone can send malformed messages in bulk: they are counted, and summarised once a second.
void Relay::Impl::close_malformed(Peer& peer, const std::string& why) {
    metrics.refused.add(ConnectionRefusal::Malformed);
    log_event(LogLevel::Debug, "malformed_message", {{"conn", peer.id}, {"why", why}});
    peer.connection.close(CLOSE_PROTOCOL_ERROR, "malformed message");
}

bool Relay::Impl::greet(const std::shared_ptr<Peer>& peer, const cm::Hello& hello) {
    const bool outdated = hello.protocol_version != PROTOCOL_VERSION ||
                          (minimum && is_older(hello.app_version, *minimum));
    if (!outdated) {
        send_control(peer, encode(ServerMessage{sm::Welcome{}}));
        return true;
    }
    const std::string wanted = config.minimum_version.value_or(config.current_version);
    metrics.refused.add(ConnectionRefusal::Outdated);
    {
        std::lock_guard lock(outdated_mutex);
        latest_outdated_version = outside_text(hello.app_version);
    }
    send_control(peer, encode(ServerMessage{sm::PleaseUpdate{PROTOCOL_VERSION, wanted}}));
    // The connection stays open: the client closes it once it has read the answer.
    return false;
}

// One control message after the greeting; false ends the conversation.
bool Relay::Impl::handle(const std::shared_ptr<Peer>& peer, const ClientMessage& message) {
    const PeerId id = peer->id;
    const auto misplaced = [&](const char* what) {
        close_malformed(*peer, what);
        return false;
    };
    return std::visit(
        [&](const auto& m) -> bool {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, cm::Hello>) {
                return misplaced("a second Hello");
            } else if constexpr (std::is_same_v<M, cm::StartSession>) {
                if (peer->role != Role::None) {
                    return misplaced("StartSession after another role");
                }
                return start_session(peer, m);
            } else if constexpr (std::is_same_v<M, cm::ResumeSession>) {
                if (peer->role != Role::None) {
                    return misplaced("ResumeSession after another role");
                }
                return resume_session(peer, m);
            } else if constexpr (std::is_same_v<M, cm::EndSession>) {
                if (peer->role != Role::Host) {
                    return misplaced("EndSession without a Session");
                }
                apply([&](Registry& r) { return r.end_session(id); }, "ended_by_host");
                now_idle(*peer);
                return true;
            } else if constexpr (std::is_same_v<M, cm::Join>) {
                if (peer->role == Role::Host) {
                    return misplaced("Join from a Host");
                }
                return join(peer, m);
            } else if constexpr (std::is_same_v<M, cm::Leave>) {
                if (peer->role != Role::Viewer) {
                    return misplaced("Leave without joining");
                }
                cluster_viewer_gone(peer);
                const auto session = session_of(id);
                peer->viewer.awaiting_start = false;  // nothing more is sent to it
                apply([&](Registry& r) { return r.leave(id); });
                now_idle(*peer);
                if (session) {
                    log_event(LogLevel::Info, "viewer_left",
                              {{"session", session_name(session->id)},
                               {"conn", id},
                               {"viewers", session->viewers - 1}});
                }
                return true;
            }
        },
        message);
}

bool Relay::Impl::take_session_slot(Peer& peer) {
    if (peer.holds_session_slot) {
        return true;
    }
    peer.holds_session_slot = session_slots.take(peer.address);
    return peer.holds_session_slot;
}

std::optional<Actions> Relay::Impl::open_session(const std::shared_ptr<Peer>& peer,
                                                 const StreamDescription& stream) {
    if (media_budget->nearly_full() || !take_session_slot(*peer)) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex);
    return registry.start_session(peer->id, stream);
}

void Relay::Impl::refuse_busy(Peer& peer) {
    metrics.refused.add(ConnectionRefusal::TooManySessions);
    peer.connection.close(CLOSE_BUSY, "too many Sessions");
}

void Relay::Impl::session_opened(const std::shared_ptr<Peer>& peer, const Actions& actions) {
    now_working(*peer, Role::Host);
    log_role_event("session_started", peer->id);
    dispatch(actions);
    start_host_media(peer);
}

bool Relay::Impl::start_session(const std::shared_ptr<Peer>& peer, const cm::StartSession& m) {
    const auto actions = open_session(peer, m.stream);
    if (!actions) {
        refuse_busy(*peer);
        return false;
    }
    session_opened(peer, *actions);
    return true;
}

bool Relay::Impl::resume_session(const std::shared_ptr<Peer>& peer, const cm::ResumeSession& m) {
    // A resume guesses a code and its token: it is admitted and charged as a Join is.
    const auto turn = join_guard.one_at_a_time(peer->address);
    const auto now = Clock::now();
    if (!may_join(*peer, now)) {
        return false;
    }
    if (!take_session_slot(*peer)) {
        refuse_busy(*peer);
        return false;
    }
    Actions actions;
    std::vector<std::shared_ptr<Peer>> viewers;
    {
        std::lock_guard lock(mutex);
        actions = registry.resume_session(peer->id, m.code, m.resume_token, m.stream);
        for (PeerId viewer : registry.viewers_of(peer->id)) {
            if (auto it = peers.find(viewer); it != peers.end()) {
                viewers.push_back(it->second);
            }
        }
    }
    const bool resumed = !actions.messages.empty() && std::holds_alternative<sm::SessionResumed>(
                                                          actions.messages.front().message);
    metrics.resumes.add(resumed ? ResumeResult::Resumed : ResumeResult::SessionEnded);
    if (!resumed) {
        guess_refused(*peer, now);
        dispatch(actions);
        return true;
    }
    log_role_event("session_resumed", peer->id);
    // Frames were lost while the Host was away: its Viewers go on from the next keyframe,
    // whatever they were waiting for before. Posted before the new Host's first item can be.
    for (const auto& viewer : viewers) {
        asio::post(viewer->strand,
                   [self = shared_from_this(), viewer] { self->restart_feed(viewer); });
    }
    dispatch(actions);
    now_working(*peer, Role::Host);
    start_host_media(peer);
    return true;
}

bool Relay::Impl::may_join(Peer& peer, Clock::time_point now) {
    if (join_guard.may_try(peer.address, now)) {
        return true;
    }
    refuse_throttled(peer);
    return false;
}

void Relay::Impl::refuse_throttled(Peer& peer) {
    metrics.joins.add(JoinResult::Throttled);
    metrics.refused.add(ConnectionRefusal::TooManyRefusedJoins);
    peer.connection.close(CLOSE_TOO_MANY_REFUSALS, "too many refused Joins");
}

void Relay::Impl::guess_refused(Peer& peer, Clock::time_point now) {
    join_guard.refused(peer.address, now);
    now_idle(peer);
    if (cluster_limits) {
        ++peer.guesses_to_share;
    }
}

bool Relay::Impl::join(const std::shared_ptr<Peer>& peer, const cm::Join& m) {
    const auto turn = join_guard.one_at_a_time(peer->address);
    const auto now = Clock::now();
    if (!may_join(*peer, now)) {
        return false;
    }
    peer->role = Role::Viewer;
    cluster_viewer_gone(peer);  // a Viewer of another node's Session moves here
    // With a keyframe cache, the Host is asked for a keyframe only when nothing is cached.
    const bool cached = config.budgets.keyframe_cache_items > 0;
    Actions actions;
    std::optional<PeerId> host;
    {
        std::lock_guard lock(mutex);
        actions = registry.join(peer->id, m.code, now, /*ask_for_keyframe=*/!cached);
        host = registry.host_of(peer->id);
    }
    std::optional<lumivane::RefusalReason> refused;
    for (const auto& sent : actions.messages) {
        if (const auto* no = std::get_if<sm::JoinRefused>(&sent.message);
            no && sent.to == peer->id) {
            refused = no->reason;
        }
    }
    if (!refused) {
        // Whatever was on its way from another Session is of no use now.
        restart_feed(peer);
        if (cached && host) {
            start_from_cache(peer, *host);
        }
    }
    dispatch(actions);
    if (!refused) {
        now_working(*peer, Role::Viewer);
        metrics.joins.add(JoinResult::Joined);
        log_role_event("viewer_joined", peer->id);
        return true;
    }
    // Refused Joins are what a guesser causes in bulk: counted and summarised. A full Session is
    // no guess, so it costs nothing.
    if (*refused == lumivane::RefusalReason::SessionFull) {
        metrics.joins.add(JoinResult::SessionFull);
        now_idle(*peer);
    } else {
        guess_refused(*peer, now);
        metrics.joins.add(JoinResult::NoSuchSession);
    }
    return true;
}

}  // namespace lumivane::relay
