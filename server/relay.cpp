#include "server/relay.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "connection/link/deadline.h"
#include "protocol/media.h"
#include "server/log.h"
#include "server/secrets.h"
#include "server/version.h"

namespace lumivane::relay {
namespace {

namespace cm = client_message;
namespace sm = server_message;
using Strand = asio::strand<asio::any_io_executor>;

std::string session_name(std::optional<SessionId> id) {
    if (!id) {
        return "none";
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(*id));
    return text;
}

// A frame item's header: kind 0, codec 1, eight timestamp bytes, keyframe flag 0 or 1. Frames are
// relayed unchanged, so only the header is checked, not the whole payload copied out.
bool valid_frame_header(const Bytes& item) {
    return item.size() >= 11 && item[0] == 0 && item[1] == 1 && item[10] <= 1;
}
bool is_keyframe_item(const Bytes& item) {
    return valid_frame_header(item) && item[10] == 1;
}

// One media item on its way to one Viewer. Touched only on that Viewer's strand.
struct Forward {
    std::shared_ptr<const Bytes> bytes;
    Clock::time_point received;  // from the Host
    Clock::time_point enqueued;
    std::optional<quic::SendStream> stream;
    bool abandoned = false;
};

enum class Role { None, Host, Viewer };

// A media item read from a Host, and when its last byte arrived.
struct Item {
    Bytes bytes;
    Clock::time_point received;
};

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
    struct Peer : std::enable_shared_from_this<Peer> {
        Peer(PeerId id, quic::Connection connection, Strand strand)
            : id(id), connection(std::move(connection)), strand(std::move(strand)) {}

        const PeerId id;
        quic::Connection connection;
        Strand strand;

        // Strand only: the control stream's sending half and what waits to be written on it.
        std::optional<quic::SendStream> control;
        std::deque<Bytes> outbox;
        bool writing = false;

        // Strand only: the Viewer's forwarded items that the Viewer has not acknowledged yet.
        std::list<std::shared_ptr<Forward>> in_flight;
        // A new Viewer can decode nothing before a keyframe (its Join asked the Host for one), so
        // the frames before it are not sent at all.
        bool waiting_for_keyframe = true;

        // Strand only (Host): items are read concurrently but released to the Viewers in the
        // order the Host opened their streams, since a frame is useless before its keyframe.
        // None marks an item that was lost: abandoned by the Host, late, or refused.
        std::uint64_t items_opened = 0;
        std::uint64_t items_released = 0;
        std::map<std::uint64_t, std::optional<Item>> items_read;
    };

    Impl(asio::any_io_executor executor, quic::Server server, RelayConfig config)
        : executor(std::move(executor)),
          server(std::move(server)),
          config(std::move(config)),
          registry(
              this->config.registry, random_code_characters,
              [] {
                  ResumeToken token;
                  random_bytes(token.bytes);
                  return token;
              },
              [] {
                  SessionId id = 0;
                  random_bytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id});
                  return id;
              }) {
        if (this->config.minimum_version) {
            minimum = parse_version(*this->config.minimum_version);
        }
    }

    asio::any_io_executor executor;
    quic::Server server;
    const RelayConfig config;
    std::optional<std::vector<unsigned long>> minimum;
    std::atomic<PeerId> next_id{1};

    mutable std::mutex mutex;  // guards registry and peers
    Registry registry;
    std::unordered_map<PeerId, std::shared_ptr<Peer>> peers;

    RelayMetrics metrics;
    std::atomic<bool> draining{false};
    std::atomic<bool> stopped{false};
    std::mutex outdated_mutex;  // guards the latest outdated version, for the refusals summary
    std::string latest_outdated_version;
    Strand summary_strand{asio::make_strand(executor)};
    asio::steady_timer summary_timer{summary_strand};  // summary strand only

    // --- sending ---------------------------------------------------------------------------

    void send_control(const std::shared_ptr<Peer>& peer, Bytes frame) {
        asio::post(peer->strand,
                   [self = shared_from_this(), peer, frame = std::move(frame)]() mutable {
                       peer->outbox.push_back(std::move(frame));
                       if (!peer->writing && peer->control) {
                           peer->writing = true;
                           asio::co_spawn(peer->strand, self->drain_outbox(peer), asio::detached);
                       }
                   });
    }

    asio::awaitable<void> drain_outbox(std::shared_ptr<Peer> peer) {
        while (!peer->outbox.empty()) {
            Bytes frame = std::move(peer->outbox.front());
            peer->outbox.pop_front();
            auto written = co_await peer->control->write(frame);
            if (!written) {
                peer->outbox.clear();
                break;
            }
        }
        peer->writing = false;
    }

    // Carries out what the registry decided. Called without the lock held.
    void dispatch(const Actions& actions, std::string_view end_reason = "ended") {
        for (SessionId ended : actions.ended) {
            log_event(LogLevel::Info, "session_ended",
                      {{"session", session_name(ended)}, {"reason", end_reason}});
        }
        std::vector<std::pair<std::shared_ptr<Peer>, const ServerMessage*>> sends;
        std::vector<std::shared_ptr<Peer>> closes;
        {
            std::lock_guard lock(mutex);
            for (const auto& m : actions.messages) {
                if (auto it = peers.find(m.to); it != peers.end()) {
                    sends.emplace_back(it->second, &m.message);
                }
            }
            for (PeerId id : actions.close) {
                if (auto it = peers.find(id); it != peers.end()) {
                    closes.push_back(it->second);
                }
            }
        }
        for (auto& [peer, message] : sends) {
            send_control(peer, encode(*message));
        }
        for (auto& peer : closes) {
            log_event(LogLevel::Info, "host_taken_over", {{"conn", peer->id}});
            peer->connection.close(CLOSE_TAKEN_OVER, "Session resumed elsewhere");
        }
    }

    template <class Operation>
    void apply(Operation&& operation, std::string_view end_reason = "ended") {
        Actions actions;
        {
            std::lock_guard lock(mutex);
            actions = operation(registry);
        }
        dispatch(actions, end_reason);
    }

    std::optional<Registry::SessionSummary> session_of(PeerId id) const {
        std::lock_guard lock(mutex);
        return registry.session_of(id);
    }

    // Logs an event of a Host or Viewer with its Session and the Session's Viewer count.
    void log_role_event(std::string_view event, PeerId id) {
        const auto session = session_of(id);
        log_event(LogLevel::Info, event,
                  {{"session", session_name(session ? std::optional(session->id) : std::nullopt)},
                   {"conn", id},
                   {"viewers", session ? session->viewers : 0}});
    }

    // What anyone can cause in bulk (refused handshakes and Joins) goes to the log as one line a
    // second with the counts since the line before, never one line per event.
    // `self` keeps the relay's state alive for as long as the loop may touch it.
    asio::awaitable<void> summarise_refusals([[maybe_unused]] std::shared_ptr<Impl> self) {
        std::array<std::uint64_t, JOIN_RESULT_NAMES.size()> joins{};
        std::array<std::uint64_t, RESUME_RESULT_NAMES.size()> resumes{};
        std::array<std::uint64_t, REFUSAL_REASON_NAMES.size()> refused{};
        std::vector<LogField> fields;
        const auto add_changes = [&fields](auto& last, const auto& counts, std::string_view prefix,
                                           const auto& names, std::size_t first) {
            for (std::size_t i = first; i < last.size(); ++i) {
                const std::uint64_t now = counts[i].load();
                if (now != last[i]) {
                    fields.emplace_back(std::string(prefix) + names[i], now - last[i]);
                    last[i] = now;
                }
            }
        };
        while (!stopped) {
            summary_timer.expires_after(std::chrono::seconds(1));
            std::error_code ec;
            co_await summary_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            fields.clear();
            const std::size_t outdated = static_cast<std::size_t>(ConnectionRefusal::Outdated);
            const std::uint64_t outdated_before = refused[outdated];
            add_changes(joins, metrics.joins.counts, "joins_", JOIN_RESULT_NAMES, 1);
            add_changes(resumes, metrics.resumes.counts, "resumes_", RESUME_RESULT_NAMES, 1);
            add_changes(refused, metrics.refused.counts, "refused_", REFUSAL_REASON_NAMES, 0);
            if (fields.empty()) {
                continue;
            }
            if (refused[outdated] != outdated_before) {
                std::lock_guard lock(outdated_mutex);
                fields.emplace_back("latest_outdated_version", latest_outdated_version);
            }
            log_event(LogLevel::Warning, "refusals", fields);
        }
    }

    // --- connections -----------------------------------------------------------------------

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accepted = co_await server.accept();
            if (!accepted) {
                if (accepted.error().kind == quic::ErrorKind::ClosedLocally) {
                    co_return;
                }
                log_event(LogLevel::Warning, "accept_failed", {{"error", accepted.error().text}});
                continue;
            }
            const PeerId id = next_id++;
            auto peer =
                std::make_shared<Peer>(id, std::move(*accepted), asio::make_strand(executor));
            {
                std::lock_guard lock(mutex);
                peers.emplace(id, peer);
            }
            ++metrics.connections_open;
            ++metrics.connections_total;
            // Anyone can open connections in bulk: one line each only when debugging.
            log_event(LogLevel::Debug, "connection_opened", {{"conn", id}});
            asio::co_spawn(peer->strand, serve(peer), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Peer> peer) {
        Role role = Role::None;
        co_await converse(peer, role);
        const quic::Error reason = co_await peer->connection.closed();
        // The close reason may be the peer's own text.
        log_event(LogLevel::Debug, "connection_closed",
                  {{"conn", peer->id}, {"reason", outside_text(reason.text, 200)}});
        if (role == Role::Host) {
            if (reason.connection_lost()) {
                const auto now = Clock::now();
                const auto session = session_of(peer->id);
                apply([&](Registry& r) { return r.host_lost(peer->id, now); });
                if (session) {
                    log_event(LogLevel::Info, "host_away",
                              {{"session", session_name(session->id)},
                               {"conn", peer->id},
                               {"grace_ms", config.registry.grace_period.count()}});
                }
                schedule_expiry(now + config.registry.grace_period);
            } else {
                apply([&](Registry& r) { return r.host_closed(peer->id); }, "host_closed");
            }
        } else if (role == Role::Viewer) {
            const auto session = session_of(peer->id);
            apply([&](Registry& r) { return r.viewer_gone(peer->id); });
            if (session) {
                log_event(LogLevel::Info, "viewer_left",
                          {{"session", session_name(session->id)},
                           {"conn", peer->id},
                           {"viewers", session->viewers - 1}});
            }
        }
        {
            std::lock_guard lock(mutex);
            peers.erase(peer->id);
        }
        --metrics.connections_open;
    }

    // Reads the control stream until it ends; returns with the connection closed or closing.
    asio::awaitable<void> converse(std::shared_ptr<Peer> peer, Role& role) {
        auto accept =
            with_deadline(peer->strand, peer->connection.accept_bidi(), config.greeting_timeout);
        auto control = co_await std::move(accept);
        if (!control || !*control) {
            metrics.refused.add(ConnectionRefusal::NoControlStream);
            peer->connection.close(CLOSE_PROTOCOL_ERROR, "no control stream");
            co_return;
        }
        peer->control = std::move((*control)->send);
        quic::RecvStream recv = std::move((*control)->recv);

        FrameReader reader;
        bool greeted = false;
        unsigned refusals = 0;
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
            if (!handle(peer, *message, role, refusals)) {
                co_return;
            }
        }
    }

    // Anyone can send malformed messages in bulk: they are counted, and summarised once a second.
    void close_malformed(Peer& peer, const std::string& why) {
        metrics.refused.add(ConnectionRefusal::Malformed);
        log_event(LogLevel::Debug, "malformed_message", {{"conn", peer.id}, {"why", why}});
        peer.connection.close(CLOSE_PROTOCOL_ERROR, "malformed message");
    }

    bool greet(const std::shared_ptr<Peer>& peer, const cm::Hello& hello) {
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
    bool handle(const std::shared_ptr<Peer>& peer, const ClientMessage& message, Role& role,
                unsigned& refusals) {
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
                    if (role != Role::None) {
                        return misplaced("StartSession after another role");
                    }
                    std::optional<Actions> actions;
                    {
                        std::lock_guard lock(mutex);
                        actions = registry.start_session(id, m.stream);
                    }
                    if (!actions) {
                        metrics.refused.add(ConnectionRefusal::TooManySessions);
                        peer->connection.close(CLOSE_BUSY, "too many Sessions");
                        return false;
                    }
                    role = Role::Host;
                    log_role_event("session_started", id);
                    dispatch(*actions);
                    start_host_media(peer);
                    return true;
                } else if constexpr (std::is_same_v<M, cm::ResumeSession>) {
                    if (role != Role::None) {
                        return misplaced("ResumeSession after another role");
                    }
                    Actions actions;
                    {
                        std::lock_guard lock(mutex);
                        actions = registry.resume_session(id, m.code, m.resume_token, m.stream);
                    }
                    const bool resumed =
                        !actions.messages.empty() && std::holds_alternative<sm::SessionResumed>(
                                                         actions.messages.front().message);
                    metrics.resumes.add(resumed ? ResumeResult::Resumed
                                                : ResumeResult::SessionEnded);
                    if (resumed) {
                        log_role_event("session_resumed", id);
                    }
                    dispatch(actions);
                    if (resumed) {
                        role = Role::Host;
                        start_host_media(peer);
                    }
                    return true;
                } else if constexpr (std::is_same_v<M, cm::EndSession>) {
                    if (role != Role::Host) {
                        return misplaced("EndSession without a Session");
                    }
                    apply([&](Registry& r) { return r.end_session(id); }, "ended_by_host");
                    return true;
                } else if constexpr (std::is_same_v<M, cm::Join>) {
                    if (role == Role::Host) {
                        return misplaced("Join from a Host");
                    }
                    role = Role::Viewer;
                    Actions actions;
                    {
                        std::lock_guard lock(mutex);
                        actions = registry.join(id, m.code);
                    }
                    std::optional<lumivane::RefusalReason> refused;
                    for (const auto& sent : actions.messages) {
                        if (const auto* no = std::get_if<sm::JoinRefused>(&sent.message);
                            no && sent.to == id) {
                            refused = no->reason;
                        }
                    }
                    dispatch(actions);
                    if (!refused) {
                        refusals = 0;
                        metrics.joins.add(JoinResult::Joined);
                        log_role_event("viewer_joined", id);
                        return true;
                    }
                    // Refused Joins are what a guesser causes in bulk: counted and summarised.
                    if (++refusals >= config.max_refusals_in_a_row) {
                        metrics.joins.add(JoinResult::Throttled);
                        metrics.refused.add(ConnectionRefusal::TooManyRefusedJoins);
                        peer->connection.close(CLOSE_TOO_MANY_REFUSALS, "too many refused Joins");
                        return false;
                    }
                    metrics.joins.add(*refused == lumivane::RefusalReason::SessionFull
                                          ? JoinResult::SessionFull
                                          : JoinResult::NoSuchSession);
                    return true;
                } else if constexpr (std::is_same_v<M, cm::Leave>) {
                    if (role != Role::Viewer) {
                        return misplaced("Leave without joining");
                    }
                    const auto session = session_of(id);
                    apply([&](Registry& r) { return r.leave(id); });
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

    // Ends whatever Sessions are due at `deadline` (a resumed Session is no longer due).
    void schedule_expiry(Clock::time_point deadline) {
        asio::co_spawn(
            executor,
            [self = shared_from_this(), deadline]() -> asio::awaitable<void> {
                asio::steady_timer timer(self->executor, deadline);
                std::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                const auto now = Clock::now();
                self->apply([&](Registry& r) { return r.expire(now); }, "grace_period_passed");
            },
            asio::detached);
    }

    // --- media -----------------------------------------------------------------------------

    void start_host_media(const std::shared_ptr<Peer>& host) {
        // Viewers must not stare at a frozen picture for the whole idle timeout of a Host that
        // crashed or lost its network.
        host->connection.watch_liveness(config.host_silence_limit);
        asio::co_spawn(host->strand, receive_items(host), asio::detached);
        asio::co_spawn(host->strand, receive_datagrams(host), asio::detached);
    }

    asio::awaitable<void> receive_items(std::shared_ptr<Peer> host) {
        for (;;) {
            auto stream = co_await host->connection.accept_uni();
            if (!stream) {
                co_return;
            }
            // The Host's n-th stream has the ID 4n + 2. A stream the Host reset before any of its
            // data left never shows up here, and one whose first packet came late shows up after
            // its successors: either way its place in the order is gone, and it counts as lost.
            const auto order = static_cast<std::uint64_t>(stream->id()) / 4;
            if (order < host->items_opened) {
                continue;
            }
            while (host->items_opened < order) {
                host->items_read.emplace(host->items_opened++, std::nullopt);
            }
            ++host->items_opened;
            asio::co_spawn(host->strand, receive_item(host, std::move(*stream), order),
                           asio::detached);
        }
    }

    asio::awaitable<void> receive_item(std::shared_ptr<Peer> host, quic::RecvStream stream,
                                       std::uint64_t order) {
        auto bytes = co_await stream.read_to_end(MAX_MEDIA_ITEM_BYTES);
        const auto received = Clock::now();
        std::optional<Item> item;
        if (!bytes) {
            if (bytes.error().kind == quic::ErrorKind::TooLarge) {
                log_event(LogLevel::Debug, "item_too_large", {{"conn", host->id}});
            }
        } else if (auto malformed = check_item(*bytes)) {
            co_return close_malformed(*host, "media item: " + *malformed);
        } else {
            item = Item{std::move(*bytes), received};
        }
        host->items_read.emplace(order, std::move(item));
        while (!host->items_read.empty() &&
               host->items_read.begin()->first == host->items_released) {
            auto next = host->items_read.extract(host->items_read.begin());
            ++host->items_released;
            if (next.mapped()) {
                fan_out(host, std::move(*next.mapped()));
            } else {
                item_lost(host);
            }
        }
    }

    // Why an item is malformed; frames are relayed unchanged, so only their header is checked.
    static std::optional<std::string> check_item(const Bytes& bytes) {
        if (valid_frame_header(bytes)) {
            return std::nullopt;
        }
        auto item = read_item(bytes);
        if (!item) {
            return std::string(error_text(item.error()));
        }
        return std::nullopt;
    }

    // A frame the Viewers will never get leaves a hole that only a keyframe repairs.
    void item_lost(const std::shared_ptr<Peer>& host) {
        const auto now = Clock::now();
        for (const auto& viewer : viewers_of(host->id, /*items=*/true)) {
            asio::post(viewer->strand, [viewer] { viewer->waiting_for_keyframe = true; });
            apply([&](Registry& r) { return r.frames_dropped(viewer->id, now); });
        }
    }

    void fan_out(const std::shared_ptr<Peer>& host, Item item) {
        if (!valid_frame_header(item.bytes)) {
            std::lock_guard lock(mutex);
            registry.set_description(
                host->id, std::get<media_item::Description>(*read_item(item.bytes)).stream);
        }
        auto shared = std::make_shared<const Bytes>(std::move(item.bytes));
        const bool keyframe = is_keyframe_item(*shared);
        const auto viewers = viewers_of(host->id, /*items=*/true);
        ++metrics.items_in;
        for (const auto& viewer : viewers) {
            asio::post(viewer->strand, [self = shared_from_this(), viewer, shared, keyframe,
                                        received = item.received] {
                self->forward(viewer, shared, keyframe, received);
            });
        }
    }

    std::vector<std::shared_ptr<Peer>> viewers_of(PeerId host, bool items) {
        std::vector<std::shared_ptr<Peer>> out;
        std::lock_guard lock(mutex);
        if (!items && !registry.has_sound(host)) {
            return out;
        }
        for (PeerId id : registry.viewers_of(host)) {
            if (auto it = peers.find(id); it != peers.end()) {
                out.push_back(it->second);
            }
        }
        return out;
    }

    // On the Viewer's strand.
    void forward(const std::shared_ptr<Peer>& viewer, std::shared_ptr<const Bytes> bytes,
                 bool keyframe, Clock::time_point received) {
        const auto now = Clock::now();
        if (!viewer->in_flight.empty() &&
            now - viewer->in_flight.front()->enqueued > config.stale_after) {
            abandon_stale(viewer, now);
        }
        if (viewer->waiting_for_keyframe && !keyframe && valid_frame_header(*bytes)) {
            ++metrics.items_dropped;
            return;
        }
        if (keyframe) {
            viewer->waiting_for_keyframe = false;
        }
        auto f = std::make_shared<Forward>(
            Forward{std::move(bytes), received, now, std::nullopt, false});
        viewer->in_flight.push_back(f);
        asio::co_spawn(viewer->strand, send_item(viewer, f), asio::detached);
    }

    // The Viewer is behind: its unacknowledged frames are reset, it waits for the next keyframe,
    // and its Host is asked for one.
    void abandon_stale(const std::shared_ptr<Peer>& viewer, Clock::time_point now) {
        std::uint64_t reset = 0;
        for (auto& f : viewer->in_flight) {
            f->abandoned = true;
            if (f->stream) {
                f->stream->reset(0);
            }
            ++reset;
        }
        viewer->in_flight.clear();
        viewer->waiting_for_keyframe = true;
        metrics.streams_reset += reset;
        log_event(LogLevel::Debug, "viewer_behind",
                  {{"conn", viewer->id}, {"streams_reset", reset}});
        apply([&](Registry& r) { return r.frames_dropped(viewer->id, now); });
    }

    asio::awaitable<void> send_item(std::shared_ptr<Peer> viewer, std::shared_ptr<Forward> f) {
        auto stream = co_await viewer->connection.open_uni();
        if (!stream || f->abandoned) {
            if (stream) {
                stream->reset(0);
            }
            viewer->in_flight.remove(f);
            co_return;
        }
        f->stream = std::move(*stream);
        auto written = co_await f->stream->write_shared(f->bytes, /*fin=*/true);
        if (written && !f->abandoned) {
            metrics.forwarding_delay.observe(Clock::now() - f->received);
            ++metrics.items_out;
            metrics.bytes_out += f->bytes->size();
        }
        if (written && !f->abandoned) {
            co_await f->stream->done();
        }
        viewer->in_flight.remove(f);
    }

    asio::awaitable<void> receive_datagrams(std::shared_ptr<Peer> host) {
        for (;;) {
            auto datagram = co_await host->connection.receive_datagram();
            if (!datagram) {
                co_return;
            }
            std::uint64_t sent = 0;
            for (const auto& viewer : viewers_of(host->id, /*items=*/false)) {
                if (viewer->connection.send_datagram(*datagram)) {
                    ++sent;
                }
            }
            ++metrics.datagrams_in;
            metrics.datagrams_out += sent;
        }
    }
};

Relay::Relay(asio::any_io_executor executor, quic::Server server, RelayConfig config)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(server), std::move(config))) {}

Relay::~Relay() {
    stop();
}

asio::awaitable<void> Relay::run() {
    asio::co_spawn(impl_->summary_strand, impl_->summarise_refusals(impl_), asio::detached);
    co_await impl_->accept_loop();
}

void Relay::stop() {
    impl_->stopped = true;
    impl_->server.close();
    asio::post(impl_->summary_strand, [impl = impl_] { impl->summary_timer.cancel(); });
}

void Relay::start_draining() {
    impl_->draining = true;
}

bool Relay::draining() const {
    return impl_->draining;
}

RelayCounters Relay::counters() const {
    const RelayMetrics& m = impl_->metrics;
    return RelayCounters{m.connections_total, m.items_in,     m.items_out,    m.items_dropped,
                         m.streams_reset,     m.datagrams_in, m.datagrams_out};
}

Status Relay::reload_identity(const quic::CertificateAndKey& identity) {
    auto reloaded = impl_->server.reload_identity(identity);
    if (!reloaded) {
        return fail(reloaded.error().text);
    }
    return {};
}

const RelayMetrics& Relay::metrics() const {
    return impl_->metrics;
}

SessionGauges Relay::session_gauges() const {
    std::lock_guard lock(impl_->mutex);
    const Registry& registry = impl_->registry;
    return SessionGauges{registry.session_count(), registry.viewer_count(),
                         registry.sessions_in_grace()};
}

}  // namespace lumivane::relay
