/*
 * Connects the QUIC server to the Registry: each accepted connection becomes a Peer on its own
 * strand, is served, and when it closes its end is turned into Registry operations whose Actions
 * `dispatch` carries out as local sends, cluster routes, cluster notices and closes. All state
 * lives in a shared Impl, and `mutex` guards both `peers` and `registry`, so message encoding and
 * network work happen only after the lock is released. A coroutine on `summary_strand` logs
 * refusal counts once a second. `stop` resets Host connections so that they look lost and can
 * resume within the grace period.
 */
#include "server/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>

#include "server/cluster_limits.h"
#include "server/log.h"
#include "server/relay_impl.h"
#include "server/secrets.h"
#include "server/version.h"

namespace lumivane::relay {

// Formats a Session id as 16 zero-padded lowercase hex digits, e.g. 255 becomes
// "00000000000000ff"; no id gives "none".
std::string session_name(std::optional<SessionId> id) {
    if (!id) {
        return "none";
    }
    // 16 digits plus the terminating null, enough for any 64-bit value.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(*id));
    return text;
}

// The registry, budget, guard and slots read `this->config` because the parameter has already been
// moved into the member; this relies on `config` being declared before them.
Relay::Impl::Impl(asio::any_io_executor executor, quic::Server server, RelayConfig config)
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
              // Session ids are random 64-bit values, so log ids follow no sequence and carry
              // nothing of the Join Code.
              random_bytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id});
              return id;
          }),
      media_budget(std::make_shared<MemoryBudget>(this->config.budgets.process_bytes)),
      join_guard(this->config.join_guessing),
      session_slots(this->config.budgets.sessions_per_address) {
    if (this->config.minimum_version) {
        minimum = parse_version(*this->config.minimum_version);
    }
}

// Carries out what the registry decided. Called without the lock held.
void Relay::Impl::dispatch(const Actions& actions, std::string_view end_reason) {
    // Ended Sessions are logged first, all with the caller's single reason.
    for (SessionId ended : actions.ended) {
        log_event(LogLevel::Info, "session_ended",
                  {{"session", session_name(ended)}, {"reason", end_reason}});
    }
    // Recipients are resolved under the lock, but encoding and sending happen after it is
    // released; the pointers refer into `actions`, which outlives this call.
    std::vector<std::pair<std::shared_ptr<Peer>, const ServerMessage*>> sends;
    std::vector<const Actions::Message*> elsewhere;  // to Viewers on other nodes
    std::vector<std::shared_ptr<Peer>> closes;
    {
        std::lock_guard lock(mutex);
        for (const auto& m : actions.messages) {
            // A recipient that is not a local peer is routed through the cluster when there is
            // one, and is otherwise dropped, e.g. a connection that is already gone.
            if (auto it = peers.find(m.to); it != peers.end()) {
                sends.emplace_back(it->second, &m.message);
            } else if (cluster) {
                elsewhere.push_back(&m);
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
    for (const auto* m : elsewhere) {
        cluster_route(m->to, m->message);
    }
    // Other nodes learn which codes ended here, but only after the local messages and routes have
    // gone out.
    if (cluster && !actions.ended_codes.empty()) {
        cluster_sessions_ended(actions.ended_codes);
    }
    // Taken-over Host connections are closed last, after the new Host has been sent its messages.
    for (auto& peer : closes) {
        log_event(LogLevel::Info, "host_taken_over", {{"conn", peer->id}});
        peer->connection.close(CLOSE_TAKEN_OVER, "Session resumed elsewhere");
    }
}

std::optional<Registry::SessionSummary> Relay::Impl::session_of(PeerId id) const {
    std::lock_guard lock(mutex);
    return registry.session_of(id);
}

// Logs an event of a Host or Viewer with its Session and the Session's Viewer count.
void Relay::Impl::log_role_event(std::string_view event, PeerId id) {
    const auto session = session_of(id);
    log_event(LogLevel::Info, event,
              {{"session", session_name(session ? std::optional(session->id) : std::nullopt)},
               {"conn", id},
               {"viewers", session ? session->viewers : 0}});
}

void Relay::Impl::close_over_budget(Peer& peer, std::string_view which) {
    metrics.refused.add(ConnectionRefusal::OverBudget);
    // Anyone can cause this in bulk: one line each only when debugging, summarised otherwise.
    log_event(LogLevel::Debug, "over_budget", {{"conn", peer.id}, {"budget", which}});
    peer.connection.close(CLOSE_OVER_BUDGET, "over budget");
}

// What anyone can cause in bulk (refused handshakes and Joins) goes to the log as one line a
// second with the counts since the line before, never one line per event.
// `self` keeps the relay's state alive for as long as the loop may touch it.
asio::awaitable<void> Relay::Impl::summarise_refusals([[maybe_unused]] std::shared_ptr<Impl> self) {
    // Last-seen totals per name, starting at zero, so the first line reports everything counted so
    // far.
    std::array<std::uint64_t, JOIN_RESULT_NAMES.size()> joins{};
    std::array<std::uint64_t, RESUME_RESULT_NAMES.size()> resumes{};
    std::array<std::uint64_t, REFUSAL_REASON_NAMES.size()> refused{};
    std::vector<LogField> fields;
    // Compares each live count with its last-seen value from index `first` on, adds "prefix+name"
    // with the difference and remembers the new value; e.g. a count of 7 last seen at 4 adds 3.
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
    // The wait's error is ignored: `stop` sets `stopped` before cancelling the timer, so a
    // cancelled wait ends the loop at this check.
    while (!stopped) {
        summary_timer.expires_after(std::chrono::seconds(1));
        std::error_code ec;
        co_await summary_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        fields.clear();
        const std::size_t outdated = static_cast<std::size_t>(ConnectionRefusal::Outdated);
        const std::uint64_t outdated_before = refused[outdated];
        // Index 0 is skipped for joins and resumes but not for refusals.
        add_changes(joins, metrics.joins.counts, "joins_", JOIN_RESULT_NAMES, 1);
        add_changes(resumes, metrics.resumes.counts, "resumes_", RESUME_RESULT_NAMES, 1);
        add_changes(refused, metrics.refused.counts, "refused_", REFUSAL_REASON_NAMES, 0);
        // Quiet seconds produce no line at all.
        if (fields.empty()) {
            continue;
        }
        // The latest outdated version is added only when Outdated refusals rose this second; it is
        // read under its own mutex.
        if (refused[outdated] != outdated_before) {
            std::lock_guard lock(outdated_mutex);
            fields.emplace_back("latest_outdated_version", latest_outdated_version);
        }
        log_event(LogLevel::Warning, "refusals", fields);
    }
}

asio::awaitable<void> Relay::Impl::accept_loop() {
    for (;;) {
        auto accepted = co_await server.accept();
        // Only a local close (from `stop`) ends the loop; every other accept error is logged and
        // accepting goes on.
        if (!accepted) {
            if (accepted.error().kind == quic::ErrorKind::ClosedLocally) {
                co_return;
            }
            log_event(LogLevel::Warning, "accept_failed", {{"error", accepted.error().text}});
            continue;
        }
        // `next_id` is advanced only by this single loop, so ids increase and are never reused
        // during the relay's life.
        const PeerId id = next_id++;
        auto peer = std::make_shared<Peer>(id, std::move(*accepted), asio::make_strand(executor),
                                           config.budgets);
        {
            // The peer is registered before serving starts, so `dispatch` can reach it from the
            // first message on.
            std::lock_guard lock(mutex);
            peers.emplace(id, peer);
        }
        ++metrics.connections_open;
        ++metrics.connections_total;
        // Anyone can open connections in bulk: one line each only when debugging.
        log_event(LogLevel::Debug, "connection_opened", {{"conn", id}});
        spawn(peer->strand, [peer](Impl& relay) { return relay.serve(peer); });
    }
}

asio::awaitable<void> Relay::Impl::serve(std::shared_ptr<Peer> peer) {
    start_media_intake(peer);
    co_await converse(peer);
    // Runs after the conversation ends and waits for the connection's close reason, which decides
    // between a lost Host and an ended one.
    const quic::Error reason = co_await peer->connection.closed();
    peer->role_timer.cancel();
    // The close reason may be the peer's own text.
    log_event(LogLevel::Debug, "connection_closed",
              {{"conn", peer->id}, {"reason", outside_text(reason.text, 200)}});
    if (peer->holds_session_slot) {
        session_slots.give_back(peer->address);
        peer->holds_session_slot = false;
    }
    if (peer->holds_cluster_slot) {
        // Apart, so that what follows does not wait for Redis.
        peer->holds_cluster_slot = false;
        spawn(executor, [address = peer->address](Impl& relay) {
            return relay.cluster_limits->give_back_session_slot(address);
        });
    }
    if (peer->role == Role::Host) {
        if (reason.connection_lost()) {
            const auto now = Clock::now();
            // Both the summary and the code are read before `host_lost`, while the connection
            // still hosts the Session; afterwards it hosts nothing.
            const auto session = session_of(peer->id);
            if (cluster) {
                std::optional<JoinCode> code;
                {
                    std::lock_guard lock(mutex);
                    code = registry.hosted_code(peer->id);
                }
                if (code) {
                    cluster_host_lost(*code);
                }
            }
            apply([&](Registry& r) { return r.host_lost(peer->id, now); });
            if (session) {
                log_event(LogLevel::Info, "host_away",
                          {{"session", session_name(session->id)},
                           {"conn", peer->id},
                           {"grace_ms", config.registry.grace_period.count()}});
            }
            // Each lost Host gets its own timer at now plus grace; if the Session is resumed
            // first, `expire` finds nothing due for it.
            schedule_expiry(now + config.registry.grace_period);
        } else {
            apply([&](Registry& r) { return r.host_closed(peer->id); }, "host_closed");
        }
    } else if (peer->role == Role::Viewer) {
        cluster_viewer_gone(peer);
        // Read before the disconnect, so the logged count leaves this Viewer out: 3 Viewers are
        // logged as 2.
        const auto session = session_of(peer->id);
        apply([&](Registry& r) { return r.viewer_disconnected(peer->id); });
        if (session) {
            log_event(LogLevel::Info, "viewer_left",
                      {{"session", session_name(session->id)},
                       {"conn", peer->id},
                       {"viewers", session->viewers - 1}});
        }
    }
    {
        std::lock_guard lock(mutex);
        // The peer is removed only after the Registry operations above, so `dispatch` can still
        // find it until then.
        peers.erase(peer->id);
    }
    --metrics.connections_open;
}

// Ends whatever Sessions are due at `deadline` (a resumed Session is no longer due).
void Relay::Impl::schedule_expiry(Clock::time_point deadline) {
    asio::co_spawn(
        executor,
        [self = shared_from_this(), deadline]() -> asio::awaitable<void> {
            // On firing, `expire` ends every Session due by now, not only the one that scheduled
            // this timer.
            asio::steady_timer timer(self->executor, deadline);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            const auto now = Clock::now();
            self->apply([&](Registry& r) { return r.expire(now); }, "grace_period_passed");
        },
        asio::detached);
}

Relay::Relay(asio::any_io_executor executor, quic::Server server, RelayConfig config)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(server), std::move(config))) {}

Relay::~Relay() {
    stop();
}

asio::awaitable<void> Relay::run() {
    // The summariser gets `impl_` so that Impl stays alive while its loop runs.
    asio::co_spawn(impl_->summary_strand, impl_->summarise_refusals(impl_), asio::detached);
    impl_->start_cluster();
    co_await impl_->accept_loop();
}

void Relay::stop() {
    // Set first so the summariser exits once its timer is cancelled below.
    impl_->stopped = true;
    // Hosts end as if their connection were lost, so that they resume (on this relay restarted,
    // within the grace period); everyone else gets an application close and sees the end at once.
    std::vector<quic::Connection> hosts;
    {
        // Host connections are collected under the lock and reset only after it is released.
        std::lock_guard lock(impl_->mutex);
        for (const auto& [id, peer] : impl_->peers) {
            if (impl_->registry.hosts(id)) {
                hosts.push_back(peer->connection);
            }
        }
    }
    for (const auto& host : hosts) {
        // A reset looks to the Host like a lost connection rather than an application close, so it
        // tries to resume.
        impl_->server.reset(host);
    }
    impl_->server.close();
    impl_->stop_cluster();
    // The cancel is posted to the strand the timer is used on, and the captured `impl` keeps Impl
    // alive until it runs.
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
    RelayCounters c;
    c.connections = m.connections_total;
    c.items_in = m.items_in;
    c.items_out = m.items_out;
    c.items_dropped = m.items_dropped;
    c.streams_reset = m.streams_reset;
    c.datagrams_in = m.datagrams_in;
    c.datagrams_out = m.datagrams_out;
    c.items_lost = m.items_lost;
    c.items_from_cache = m.items_from_cache;
    c.unsolicited_dropped = m.unsolicited_dropped;
    // Held media bytes are read from the shared budget at the moment of the call.
    c.media_bytes_held = impl_->media_budget->used();
    return c;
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
    // The registry counts are read together under one lock; cluster gauges are added only when a
    // cluster is configured.
    std::lock_guard lock(impl_->mutex);
    const Registry& registry = impl_->registry;
    SessionGauges gauges{registry.session_count(), registry.viewer_count(),
                         registry.sessions_in_grace(), impl_->media_budget->used(), std::nullopt};
    if (impl_->cluster) {
        gauges.cluster = impl_->cluster_gauges();
    }
    return gauges;
}

}  // namespace lumivane::relay
