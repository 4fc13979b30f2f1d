// The directory's entries of this node's Sessions: claiming a code, refreshing the entries with
// their epochs while their Hosts are here, leasing them for the grace period while a Host is away,
// ending them, and handing a Session over when its Host resumed on another node.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server/cluster_limits.h"
#include "server/log.h"
#include "server/relay_cluster_impl.h"

namespace lumivane::relay {

namespace sm = server_message;
namespace cm = client_message;

namespace {

// A new Session draws another code when its first is taken on another node.
constexpr int CLAIM_ATTEMPTS = 5;

}  // namespace

// Tries up to CLAIM_ATTEMPTS codes. Each round opens a Session in the local registry, which draws
// a code, and then claims that code in the directory. If the code is taken elsewhere, the local
// Session is closed and the next round draws again. For example, codes taken on three tries and
// claimed on the fourth return true. A registry refusal, a directory error, or five taken codes
// all end in refuse_busy and false.
asio::awaitable<bool> ClusterNode::start_session(Relay::Impl& relay, std::shared_ptr<Peer> peer,
                                                 cm::StartSession m) {
    for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
        auto actions = relay.open_session(peer, m.stream);
        if (!actions) {
            break;
        }
        // The first message of a freshly opened Session must be SessionStarted; std::get throws if
        // it is not.
        const auto started = std::get<sm::SessionStarted>(actions->messages.front().message);
        auto claim = setup.directory->claim(started.code, started.resume_token, m.stream);
        const auto claimed = co_await std::move(claim);
        // An error result means the directory could not be reached. A value other than Claimed
        // means another node owns the code.
        if (claimed && *claimed == cluster::ClaimOutcome::Claimed) {
            {
                std::lock_guard lock(mutex);
                // A fresh claim starts at epoch 1. Upkeep refreshes the entry with this epoch, and
                // ending or leasing the entry passes it too.
                epochs[started.code] = 1;
            }
            // The opening actions are acted on only after the claim succeeds.
            relay.session_opened(peer, *actions);
            co_return true;
        }
        // Not ours after all: the registry forgets it (and tells a Viewer that came early).
        relay.apply([&](Registry& r) { return r.host_closed(peer->id); }, "code_not_claimed");
        if (!claimed) {
            log_event(LogLevel::Warning, "directory_unavailable",
                      {{"for", "start_session"}, {"error", claimed.error()}});
            break;
        }
    }
    relay.refuse_busy(*peer);
    co_return false;
}

// Returns the epoch under which this node owns `code`, or nullopt when it owns none. Reading and
// erasing happen under one lock, so of two callers that both ask to forget, only one gets the
// epoch.
std::optional<std::uint64_t> ClusterNode::epoch_of(const JoinCode& code, bool forget) {
    std::lock_guard lock(mutex);
    const auto it = epochs.find(code);
    if (it == epochs.end()) {
        return std::nullopt;
    }
    const std::uint64_t epoch = it->second;
    if (forget) {
        epochs.erase(it);
    }
    return epoch;
}

// Only codes this node owns are leased. The epoch is kept because the Session stays here through
// the grace period. The directory call runs in the background and its result is ignored.
void ClusterNode::host_lost(Relay::Impl& relay, const JoinCode& code) {
    const auto epoch = epoch_of(code, /*forget=*/false);
    if (!epoch) {
        return;
    }
    // The entry now lives for the grace period, so that it ends on every node even if this
    // one dies meanwhile.
    const auto grace = relay.config.registry.grace_period;
    relay.spawn(relay.executor,
                [code, epoch = *epoch, grace](Relay::Impl& r) -> asio::awaitable<void> {
                    auto op = r.cluster->setup.directory->host_lost(code, epoch, grace);
                    (void)co_await std::move(op);
                });
}

// Forgetting each epoch stops upkeep from refreshing or checking it. Codes this node does not own
// are skipped.
void ClusterNode::sessions_ended(Relay::Impl& relay, const std::vector<JoinCode>& codes) {
    for (const JoinCode& code : codes) {
        const auto epoch = epoch_of(code, /*forget=*/true);
        if (!epoch) {
            continue;
        }
        relay.spawn(relay.executor,
                    [code, epoch = *epoch](Relay::Impl& r) -> asio::awaitable<void> {
                        auto op = r.cluster->setup.directory->end(code, epoch);
                        (void)co_await std::move(op);
                    });
    }
}

// Each round announces the node; on success it renews Session slots and learns the other nodes. It
// then refreshes the entries of Sessions hosted here and checks the ones whose Host is away, then
// sleeps refresh_interval. The loop runs until `stopping` is set.
asio::awaitable<void> ClusterNode::upkeep(Relay::Impl& relay) {
    asio::steady_timer timer(relay.executor);
    bool reachable = true;
    while (!stopping) {
        cluster::NodeInfo node{
            setup.link_address,
            relay.draining ? cluster::NodeState::Draining : cluster::NodeState::Serving,
            relay.metrics.connections_open.load()};
        auto announce = setup.directory->announce(std::move(node));
        Status announced = co_await std::move(announce);
        if (announced) {
            auto renew = relay.cluster_limits->renew_session_slots();
            co_await std::move(renew);
            auto list = setup.directory->nodes();
            if (const auto nodes = co_await std::move(list)) {
                learn_front(*nodes);
            }
        }
        // The registry is copied under the relay's mutex and then matched against `epochs` under
        // the node's mutex. The two locks are never held together here.
        std::vector<Registry::HostedSession> hosted;
        {
            std::lock_guard lock(relay.mutex);
            hosted = relay.registry.hosted_sessions();
        }
        std::vector<cluster::OwnedSession> owned;
        std::vector<PeerId> hosts;
        {
            std::lock_guard lock(mutex);
            for (const auto& session : hosted) {
                if (const auto it = epochs.find(session.code); it != epochs.end()) {
                    // `owned` and `hosts` grow in step, so `refreshed[i]` names the Host of
                    // `owned[i]`.
                    owned.push_back({session.code, it->second, session.token, session.stream});
                    hosts.push_back(session.host);
                }
            }
        }
        // If the announce failed, the refresh is skipped. A failed refresh marks the round as
        // unreachable.
        if (announced && !owned.empty()) {
            auto refresh = setup.directory->refresh(owned);
            const auto refreshed = co_await std::move(refresh);
            if (refreshed) {
                for (std::size_t i = 0; i < refreshed->size(); ++i) {
                    if ((*refreshed)[i] == cluster::RefreshOutcome::Superseded) {
                        superseded(relay, owned[i].code, hosts[i]);
                    }
                }
            } else {
                announced = fail(refreshed.error());
            }
        }
        // Sessions whose Host is away are not refreshed, but may have been taken over.
        std::vector<JoinCode> away;
        {
            std::lock_guard lock(mutex);
            for (const auto& [code, epoch] : epochs) {
                if (std::none_of(owned.begin(), owned.end(),
                                 [&](const auto& o) { return o.code == code; })) {
                    away.push_back(code);
                }
            }
        }
        for (const JoinCode& code : away) {
            auto check = check_still_origin(relay, code);
            co_await std::move(check);
        }
        // `reachable` starts true, so only changes are logged. For example, failing, failing, then
        // succeeding logs one warning and then one notice.
        if (!announced && reachable) {
            log_event(LogLevel::Warning, "directory_unavailable",
                      {{"for", "refresh"}, {"error", announced.error()}});
        } else if (announced && !reachable) {
            log_event(LogLevel::Info, "directory_available", {});
        }
        reachable = static_cast<bool>(announced);
        timer.expires_after(setup.refresh_interval);
        std::error_code ec;
        // The error is caught rather than thrown, so a cancelled wait goes straight on to the
        // `stopping` check.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Nothing changes when the code is no longer ours, the look-up fails, the entry has expired, or it
// still names this node and this epoch. Any other origin or epoch means the Session was taken
// over.
asio::awaitable<void> ClusterNode::check_still_origin(Relay::Impl& relay, JoinCode code) {
    const auto epoch = epoch_of(code, /*forget=*/false);
    if (!epoch) {
        co_return;
    }
    auto lookup = setup.directory->lookup(code);
    const auto entry = co_await std::move(lookup);
    if (!entry || !*entry || ((*entry)->origin == setup.node_id && (*entry)->epoch == *epoch)) {
        co_return;  // unknown for now, expired (the grace period ends it here), or still ours
    }
    // Stays 0 when no hosted Session matches, as when the Host is away.
    PeerId host = 0;
    {
        std::lock_guard lock(relay.mutex);
        for (const auto& session : relay.registry.hosted_sessions()) {
            if (session.code == code) {
                host = session.host;
            }
        }
    }
    superseded(relay, code, host);
}

// The forgetting epoch_of makes the hand-over run once, even when upkeep's refresh and
// check_still_origin both find the same code.
void ClusterNode::superseded(Relay::Impl& relay, const JoinCode& code, PeerId host) {
    if (!epoch_of(code, /*forget=*/true)) {
        return;  // handed over already
    }
    std::vector<PeerId> viewers;
    std::shared_ptr<Peer> stale;
    std::vector<std::shared_ptr<Peer>> locals;
    {
        // Everything is collected under the relay's mutex; the stale Host is closed only after the
        // mutex is released.
        std::lock_guard lock(relay.mutex);
        viewers = relay.registry.hand_over(code);
        for (const PeerId id : viewers) {
            if (const auto it = relay.peers.find(id); it != relay.peers.end()) {
                locals.push_back(it->second);
            }
        }
        if (const auto it = relay.peers.find(host); it != relay.peers.end()) {
            stale = it->second;
        }
    }
    if (stale) {
        log_event(LogLevel::Info, "host_taken_over", {{"conn", host}, {"by", "another node"}});
        stale->connection.close(CLOSE_TAKEN_OVER, "Session resumed elsewhere");
    }
    std::vector<std::pair<std::shared_ptr<Peer>, PeerId>> moved;  // (link, edge's Viewer)
    std::vector<std::shared_ptr<Peer>> ended_feeds;
    {
        std::lock_guard lock(mutex);
        for (const auto& viewer : locals) {
            // A local Viewer of the Session becomes an edge Viewer that rejoins the code through
            // the cluster. This replaces any earlier entry for the same Viewer.
            auto [it, added] = edge_viewers.insert_or_assign(
                viewer->id, EdgeViewer{viewer, nullptr, 0, code, setup.node_id});
            start_rejoin(relay, it->second);
        }
        // A Viewer served here for another node over a link is dropped, and its link hears
        // LINK_MOVED. Feeds are ended and links messaged after the node's mutex is released.
        for (const PeerId id : viewers) {
            if (const auto it = remote_viewers.find(id); it != remote_viewers.end()) {
                moved.emplace_back(it->second.link, it->second.edge_viewer);
                if (auto feed = forget_remote(id)) {
                    ended_feeds.push_back(std::move(feed));
                }
            }
        }
    }
    for (const auto& feed : ended_feeds) {
        end_feed(relay, feed);
    }
    for (const auto& [link, edge_viewer] : moved) {
        relay.send_control(link, link_frame(LINK_MOVED, edge_viewer));
    }
}

// Looks the code up and takes the entry over at the epoch seen. Directory errors end in
// refuse_busy. A missing entry or another refusal answers SessionEnded. On success the Session is
// adopted into the local registry under the new epoch.
asio::awaitable<bool> ClusterNode::resume(Relay::Impl& relay, std::shared_ptr<Peer> peer,
                                          cm::ResumeSession m) {
    // The Host's Session slots, the node's and the cluster's, were taken before this.
    const auto ended = [&] {
        relay.metrics.resumes.add(ResumeResult::SessionEnded);
        // A failed resume counts toward the same limit as a wrong Join Code.
        relay.guess_refused(*peer, Clock::now());
        relay.send_control(peer, encode(ServerMessage{sm::SessionEnded{}}));
        return true;
    };
    // A second try when another node took it over between the look-up and the take-over.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto lookup = setup.directory->lookup(m.code);
        const auto entry = co_await std::move(lookup);
        if (!entry) {
            break;
        }
        if (!*entry) {
            co_return ended();
        }
        auto take = setup.directory->take_over(m.code, m.resume_token, (*entry)->epoch, m.stream);
        const auto taken = co_await std::move(take);
        if (!taken) {
            break;
        }
        if (taken->outcome == cluster::TakeOver::StaleEpoch) {
            continue;
        }
        if (taken->outcome != cluster::TakeOver::Taken) {
            co_return ended();
        }
        std::optional<Actions> actions;
        {
            std::lock_guard lock(relay.mutex);
            actions = relay.registry.adopt_session(peer->id, m.code, m.resume_token, m.stream);
        }
        if (!actions) {
            break;
        }
        {
            std::lock_guard lock(mutex);
            epochs[m.code] = taken->epoch;
        }
        relay.metrics.resumes.add(ResumeResult::Resumed);
        relay.now_working(*peer, Role::Host);
        log_event(LogLevel::Info, "session_taken_over",
                  {{"conn", peer->id}, {"from", taken->previous_origin}});
        relay.dispatch(*actions);
        relay.start_host_media(peer);
        // The node that held the Session, if it is another node, is told at once.
        if (!taken->previous_origin.empty() && taken->previous_origin != setup.node_id) {
            // So that its Viewers follow now rather than at its next refresh.
            auto find_link = link_to(relay, taken->previous_origin);
            if (const auto link = co_await std::move(find_link)) {
                Bytes code_bytes;
                write_join_code(code_bytes, m.code);
                relay.send_control(link, link_frame(LINK_TAKEN, 0, code_bytes));
            }
        }
        co_return true;
    }
    // The directory is away: the Host may try again within its grace period.
    relay.refuse_busy(*peer);
    co_return false;
}

}  // namespace lumivane::relay
