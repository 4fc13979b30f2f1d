// The links between nodes: opening one to an origin, accepting other nodes' and checking that they
// belong to the cluster, reading the link's frames, and noticing a node that went silent.
#include "connection/pinning/pinning.h"
#include "server/log.h"
#include "server/options.h"
#include "server/relay_cluster_impl.h"
#include "server/secrets.h"

namespace lumivane::relay {

namespace sm = server_message;

namespace {

using namespace std::chrono_literals;

// Nodes watch each other as the relay watches Hosts: a node that vanished is noticed in seconds.
constexpr auto LINK_SILENCE_LIMIT = 3s;

}  // namespace

// Builds and serves the links between cluster nodes. An edge opens a link with outbound_link,
// which queues a HELLO carrying the cluster secret before anyone can use the link; accept_links
// takes the links other nodes open. add_link records each link in `links` and starts serve_link,
// which sets up the one bidirectional control stream (opened by the edge, accepted by the origin),
// starts the readers of the link's own streams and datagrams, and then runs read_link until the
// stream ends. read_link checks that an accepted link proved itself, then passes each frame to the
// subscription handlers by type and direction. When serving ends, link_gone releases every remote
// Viewer, feed and edge Viewer that depended on the link.
Bytes link_frame(std::uint8_t type, std::uint64_t viewer, ByteView rest) {
    Bytes out;
    // The length counts the type byte, the 8-byte Viewer and the rest: a LEAVE with no rest gives
    // 9, so the whole frame is 4 + 9 = 13 bytes.
    write_u32(out, static_cast<std::uint32_t>(1 + 8 + rest.size()));
    write_u8(out, type);
    write_u64(out, viewer);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void ClusterNode::add_link(Relay::Impl& relay, const std::shared_ptr<Peer>& link) {
    // Set before the link is served, so the silence limit covers the link from its first moment.
    link->connection.watch_liveness(LINK_SILENCE_LIMIT);
    {
        std::lock_guard lock(mutex);
        // Recorded under the node's lock so that stop() can find the link and close it.
        links.emplace(link->id, link);
    }
    // Every coroutine of this link runs on the link's own strand, so serve_link and the readers it
    // starts never run at once.
    relay.spawn(link->strand, [link](Relay::Impl& r) { return r.cluster->serve_link(r, link); });
}

asio::awaitable<void> ClusterNode::accept_links(Relay::Impl& relay) {
    for (;;) {
        auto accepted = co_await setup.link_server.accept();
        if (!accepted) {
            // Only a local close, which stop() causes, ends the loop; any other failed accept is
            // skipped so that one bad handshake does not stop accepting.
            if (accepted.error().kind == quic::ErrorKind::ClosedLocally) {
                co_return;
            }
            continue;
        }
        // An accepted link keeps Role::None until its first frame proves it belongs to the
        // cluster; read_link checks that.
        auto link = std::make_shared<Peer>(relay.next_id++, std::move(*accepted),
                                           asio::make_strand(relay.executor), relay.config.budgets);
        add_link(relay, link);
    }
}

std::shared_ptr<Peer> ClusterNode::outbound_link(Relay::Impl& relay, const std::string& node,
                                                 const std::string& address) {
    {
        std::lock_guard lock(mutex);
        // An existing link to the node is reused; the lock is let go before connecting, so two
        // callers may both get past this point.
        if (const auto it = outbound.find(node); it != outbound.end()) {
            return it->second;
        }
    }
    // An unusable address gives no link, and callers treat that like an unreachable node.
    auto endpoint = parse_address("the link", address);
    if (!endpoint) {
        return nullptr;
    }
    auto connection = quic::Connection::connect(
        relay.executor, {endpoint->host, endpoint->port},
        std::make_shared<PinnedCertificate>(setup.fingerprint), setup.link_transport);
    if (!connection) {
        return nullptr;
    }
    auto link = std::make_shared<Peer>(relay.next_id++, std::move(*connection),
                                       asio::make_strand(relay.executor), relay.config.budgets);
    // serve_link reads this as `edge`: the opening side opens the control stream and takes only
    // MOVED and MESSAGE frames.
    link->role = Role::Host;  // marks the side that opened it
    // Queued before anyone can find the link, so that it goes first.
    Bytes hello;
    // The HELLO carries no Viewer: its length is the type byte plus the secret, and read_link
    // takes everything after the type as the secret.
    write_u32(hello, static_cast<std::uint32_t>(1 + setup.link_secret.size()));
    write_u8(hello, LINK_HELLO);
    hello.insert(hello.end(), setup.link_secret.begin(), setup.link_secret.end());
    // The control stream does not exist yet, so the HELLO waits in the control queue; serve_link
    // starts draining the queue once open_bidi gives it a stream.
    relay.send_control(link, std::move(hello));
    {
        std::lock_guard lock(mutex);
        const auto [it, added] = outbound.emplace(node, link);
        // Another caller registered a link to the same node first: this connection is closed and
        // theirs returned, so `outbound` holds one link per node.
        if (!added) {
            link->connection.close(CLOSE_NORMAL);
            return it->second;
        }
    }
    add_link(relay, link);
    return link;
}

asio::awaitable<std::shared_ptr<Peer>> ClusterNode::link_to(Relay::Impl& relay,
                                                            std::string node_id) {
    auto find_node = setup.directory->node(node_id);
    const auto node = co_await std::move(find_node);
    // A failed lookup and a node absent from the directory both give null; otherwise the link is
    // reused or opened at the address the directory names.
    co_return node&&* node ? outbound_link(relay, node_id, (*node)->link) : nullptr;
}

asio::awaitable<void> ClusterNode::serve_link(Relay::Impl& relay, std::shared_ptr<Peer> link) {
    const bool edge = link->role == Role::Host;
    std::optional<quic::RecvStream> recv;
    if (edge) {
        auto opened = co_await link->connection.open_bidi();
        if (opened) {
            link->control.stream = std::move(opened->send);
            recv = std::move(opened->recv);
            // Whatever was queued before the stream existed, the HELLO first, is written now; the
            // `writing` flag keeps a second drain from starting beside one already running.
            if (!link->control.queue.empty() && !link->control.writing) {
                link->control.writing = true;
                relay.spawn(link->strand, [link](Relay::Impl& r) { return r.drain_outbox(link); });
            }
            relay.spawn(link->strand,
                        [link](Relay::Impl& r) { return r.cluster->receive_link_items(r, link); });
            relay.spawn(link->strand, [link](Relay::Impl& r) {
                return r.cluster->receive_link_datagrams(r, link);
            });
        }
    } else {
        relay.spawn(link->strand, [link](Relay::Impl& r) { return r.expect_role(link); });
        // Other nodes pass clients' packets on the links they open.
        relay.spawn(link->strand,
                    [link](Relay::Impl& r) { return r.cluster->receive_link_items(r, link); });
        relay.spawn(link->strand,
                    [link](Relay::Impl& r) { return r.cluster->receive_link_datagrams(r, link); });
        // The origin waits for the edge to open the control stream; if that fails, `recv` stays
        // empty and the link is closed at once.
        auto accepted = co_await link->connection.accept_bidi();
        if (accepted) {
            link->control.stream = std::move(accepted->send);
            recv = std::move(accepted->recv);
        }
    }
    if (recv) {
        // Reading ends when the stream ends, when a frame is malformed or when the secret is
        // wrong; each case leads to the close below.
        auto reading = read_link(relay, link, std::move(*recv), edge);
        co_await std::move(reading);
    }
    // Closing, then awaiting the close reason, means link_gone runs only once the connection is
    // really closed, and only once for each served link.
    link->connection.close(CLOSE_NORMAL);
    const quic::Error reason = co_await link->connection.closed();
    log_event(LogLevel::Info, "node_link_closed",
              {{"conn", link->id}, {"reason", outside_text(reason.text, 200)}});
    link_gone(relay, link);
}

void ClusterNode::close_link(Peer& link, const std::string& why) {
    log_event(LogLevel::Warning, "node_link_malformed", {{"conn", link.id}, {"why", why}});
    link.connection.close(CLOSE_PROTOCOL_ERROR, "malformed link message");
}

asio::awaitable<void> ClusterNode::read_link(Relay::Impl& relay, std::shared_ptr<Peer> link,
                                             quic::RecvStream recv, bool edge) {
    FrameReader reader;
    for (;;) {
        auto body = reader.next();
        if (!body) {
            // A framing error closes the link as a protocol error; an empty body below only means
            // that a whole frame is not buffered yet.
            co_return close_link(*link, std::string(error_text(body.error())));
        }
        if (!*body) {
            auto chunk = co_await recv.read_chunk();
            // An error or the end of the stream ends reading quietly, and serve_link then closes
            // the link normally.
            if (!chunk || !*chunk) {
                co_return;
            }
            reader.append(**chunk);
            continue;
        }
        WireReader in(**body);
        if (in.remaining() < 1) {
            co_return close_link(*link, "empty");
        }
        const std::uint8_t type = in.u8();
        // Only accepted links are checked: a Role::None link must first send a HELLO whose secret
        // matches in constant time, and it becomes Role::Viewer after that. The opening side skips
        // the check, since it chose the node itself.
        if (!edge && link->role == Role::None) {
            // The first frame proves that the other end belongs to the cluster.
            const ByteView secret = in.rest();
            const ByteView expected(reinterpret_cast<const std::uint8_t*>(setup.link_secret.data()),
                                    setup.link_secret.size());
            if (type != LINK_HELLO || !equal_in_constant_time(secret, expected)) {
                co_return close_link(*link, "not a node of this cluster");
            }
            link->role = Role::Viewer;
            continue;
        }
        // Every frame after the HELLO carries a u64 Viewer right after its type, which is 0 for
        // TAKEN.
        if (in.remaining() < 8) {
            co_return close_link(*link, "truncated");
        }
        const PeerId viewer = in.u64();
        // Frames are taken only in the direction the header names: the accepting side takes JOIN,
        // TAKEN, LEAVE and KEYFRAME, and the opening side takes MOVED and MESSAGE. Any other type,
        // or any trailing byte, closes the link.
        if (!edge && (type == LINK_JOIN || type == LINK_TAKEN)) {
            auto code = read_join_code(in);
            if (!code || !in.at_end()) {
                co_return close_link(*link, "bad Join Code");
            }
            if (type == LINK_JOIN) {
                origin_join(relay, link, viewer, *code);
            } else {
                // The directory, not the peer, decides.
                relay.spawn(relay.executor, [code = *code](Relay::Impl& r) {
                    return r.cluster->check_still_origin(r, code);
                });
            }
        } else if (!edge && (type == LINK_LEAVE || type == LINK_KEYFRAME) && in.at_end()) {
            if (type == LINK_LEAVE) {
                origin_leave(relay, link, viewer);
            } else {
                origin_keyframe(relay, link, viewer);
            }
        } else if (edge && type == LINK_MOVED && in.at_end()) {
            edge_moved(relay, link, viewer);
        } else if (edge && type == LINK_MESSAGE && in.remaining() >= 8 + 4) {
            const std::uint64_t subscription = in.u64();
            if (!edge_message(relay, link, viewer, subscription, in.rest())) {
                co_return close_link(*link, "bad message for a Viewer");
            }
        } else {
            co_return close_link(*link, "unknown or misplaced message");
        }
    }
}

void ClusterNode::link_gone(Relay::Impl& relay, const std::shared_ptr<Peer>& link) {
    std::vector<PeerId> remotes;
    std::vector<std::shared_ptr<Peer>> ended_feeds;
    std::vector<std::shared_ptr<Peer>> stranded;  // edge Viewers not yet joined
    {
        std::lock_guard lock(mutex);
        links.erase(link->id);
        // A link appears at most once in `outbound`, so the search stops at the first match.
        for (auto it = outbound.begin(); it != outbound.end(); ++it) {
            if (it->second == link) {
                outbound.erase(it);
                break;
            }
        }
        // remote_by_edge is ordered by (link, edge Viewer), so starting at (link, 0) walks exactly
        // this link's Viewers. The iterator moves on before forget_remote erases the entry it
        // pointed to.
        for (auto it = remote_by_edge.lower_bound({link->id, 0});
             it != remote_by_edge.end() && it->first.first == link->id;) {
            const PeerId remote = (it++)->second;
            remotes.push_back(remote);
            if (auto feed = forget_remote(remote)) {
                ended_feeds.push_back(std::move(feed));
            }
        }
        // Edge Viewers already Joined (non-zero subscription) hear HostReconnecting and go looking
        // for the Session's new origin. Those still waiting for an answer are dropped here and
        // refused once the lock is let go.
        for (auto it = edge_viewers.begin(); it != edge_viewers.end();) {
            if (it->second.link != link) {
                ++it;
            } else if (it->second.subscription) {
                relay.send_control(it->second.viewer,
                                   encode(ServerMessage{sm::HostReconnecting{}}));
                // start_rejoin clears the entry's link, so the entry stays but no longer points at
                // this link.
                start_rejoin(relay, (it++)->second);
            } else {
                stranded.push_back(it->second.viewer);
                it = edge_viewers.erase(it);
            }
        }
    }
    // Done outside the node's lock: the registry is reached through the relay, whose lock may not
    // be taken while this one is held.
    for (const auto& feed : ended_feeds) {
        end_feed(relay, feed);
    }
    for (const PeerId remote : remotes) {
        // Each remote Viewer of this link leaves the registry as a disconnected Viewer.
        relay.apply([&](Registry& r) { return r.viewer_disconnected(remote); });
    }
    for (const auto& viewer : stranded) {
        relay.send_control(viewer,
                           encode(ServerMessage{sm::JoinRefused{RefusalReason::NoSuchSession}}));
    }
}

void ClusterNode::stop() {
    // `stopping` ends the rejoin loops at their next check, and closing the link server ends
    // accept_links through ClosedLocally.
    stopping = true;
    setup.link_server.close();
    std::vector<std::shared_ptr<Peer>> all;
    {
        std::lock_guard lock(mutex);
        // The links are copied under the lock and closed after it is let go; each close then ends
        // that link's serve_link, which runs link_gone.
        for (const auto& [id, link] : links) {
            all.push_back(link);
        }
    }
    for (const auto& link : all) {
        link->connection.close(CLOSE_NORMAL);
    }
}

}  // namespace lumivane::relay
