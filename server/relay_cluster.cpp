// The relay's hooks into its cluster node: joining a cluster, starting and stopping the node, and
// the calls the relay's other parts make into it.
#include "server/relay_cluster.h"

#include "server/cluster_limits.h"
#include "server/relay_cluster_impl.h"

namespace lumivane::relay {

namespace cm = client_message;

// Builds the cluster's limits from the directory and the relay's own join-guessing and per-address
// Session budgets, then the node that takes over the whole setup. The limits must be made first:
// they read `*setup.directory`, and moving `setup` into the node empties that pointer.
void Relay::join_cluster(ClusterSetup setup) {
    impl_->cluster_limits = std::make_shared<ClusterLimits>(
        *setup.directory, impl_->config.join_guessing, impl_->config.budgets.sessions_per_address);
    impl_->cluster = std::make_shared<ClusterNode>(std::move(setup));
}

// Without a cluster this does nothing. Otherwise it spawns the node's upkeep loop and its acceptor
// of other nodes' links on the relay's executor. It also gives the server a handler for packets
// whose connection ID names another server ID.
void Relay::Impl::start_cluster() {
    if (!cluster) {
        return;
    }
    spawn(executor, [](Impl& r) { return r.cluster->upkeep(r); });
    spawn(executor, [](Impl& r) { return r.cluster->accept_links(r); });
    // The server holds the handler: a weak reference, so that the two do not keep each other.
    server.forward_foreign_packets([weak = weak_from_this()](std::uint32_t server_id,
                                                             const asio::ip::udp::endpoint& from,
                                                             std::span<const std::uint8_t> packet) {
        // Once the relay is gone the lock fails and the handler answers false. Otherwise the node
        // answers: false when it knows no node for that server ID, true when it took the packet,
        // even if it then dropped it.
        const auto self = weak.lock();
        return self && self->cluster->forward_packet(*self, server_id, from, packet);
    });
}

// Without a cluster no Viewer is watched. Otherwise the node's mutex guards `edge_viewers` against
// the node's own coroutines.
bool Relay::Impl::cluster_watches(PeerId viewer) {
    if (!cluster) {
        return false;
    }
    std::lock_guard lock(cluster->mutex);
    return cluster->edge_viewers.contains(viewer);
}

void Relay::Impl::stop_cluster() {
    if (cluster) {
        cluster->stop();
    }
}

// Answers nullopt when the relay should handle the message locally: another kind of message, a
// role that does not fit, or a code already in this node's registry. Otherwise it returns the
// cluster operation's result. A StartSession always goes to the cluster, so every new code is
// claimed in the directory.
asio::awaitable<std::optional<bool>> Relay::Impl::cluster_handle(std::shared_ptr<Peer> peer,
                                                                 const ClientMessage& message) {
    if (const auto* start = std::get_if<cm::StartSession>(&message);
        start && peer->role == Role::None) {
        auto op = cluster->start_session(*this, peer, *start);
        co_return co_await std::move(op);
    }
    if (const auto* resume = std::get_if<cm::ResumeSession>(&message);
        resume && peer->role == Role::None) {
        {
            std::lock_guard lock(mutex);
            // A Session this node already holds is resumed by the ordinary local path.
            if (registry.has_session(resume->code)) {
                co_return std::nullopt;
            }
        }
        auto op = cluster->resume(*this, peer, *resume);
        co_return co_await std::move(op);
    }
    // Any role but Host may join, so a Viewer may join again.
    if (const auto* join = std::get_if<cm::Join>(&message); join && peer->role != Role::Host) {
        {
            std::lock_guard lock(mutex);
            if (registry.has_session(join->code)) {
                co_return std::nullopt;
            }
        }
        auto op = cluster->join(*this, peer, join->code);
        co_return co_await std::move(op);
    }
    co_return std::nullopt;
}

// This forwarder and the next few dereference `cluster` without checking it, so callers must only
// use them on a node of a cluster.
void Relay::Impl::cluster_route(PeerId to, const ServerMessage& message) {
    cluster->route(*this, to, message);
}

void Relay::Impl::cluster_sessions_ended(const std::vector<JoinCode>& codes) {
    cluster->sessions_ended(*this, codes);
}

void Relay::Impl::cluster_host_lost(const JoinCode& code) {
    cluster->host_lost(*this, code);
}

void Relay::Impl::cluster_viewer_gone(const std::shared_ptr<Peer>& viewer) {
    if (cluster) {
        cluster->viewer_gone(*this, viewer);
    }
}

bool Relay::Impl::cluster_receivers(PeerId host, std::vector<std::shared_ptr<Peer>>& out) {
    return cluster->receivers(*this, host, out);
}

bool Relay::Impl::cluster_ask_keyframe(const std::shared_ptr<Peer>& viewer, Clock::time_point now) {
    return cluster->ask_keyframe(*this, viewer, now);
}

// Only the link count is read under the node's mutex. The other fields are copied without it.
ClusterGauges Relay::Impl::cluster_gauges() const {
    ClusterGauges gauges;
    {
        std::lock_guard lock(cluster->mutex);
        gauges.links_up = cluster->links.size();
    }
    gauges.subscriptions = cluster->subscriptions;
    gauges.packets_forwarded = cluster->packets_forwarded;
    gauges.forwarded_packets_received = cluster->forwarded_packets_received;
    gauges.directory_connected = cluster->setup.directory->connected();
    gauges.directory_round_trip = cluster->setup.directory->last_round_trip();
    return gauges;
}

}  // namespace lumivane::relay
