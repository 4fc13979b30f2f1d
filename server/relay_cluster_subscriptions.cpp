// Sessions watched across nodes: an origin's feeds of its Sessions to edges and the edges' Viewers
// it counts, an edge's Viewers of other nodes' Sessions, following a Session to its new origin, and
// the items and sound that come in on a link.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server/log.h"
#include "server/relay_cluster_impl.h"

namespace lumivane::relay {

namespace sm = server_message;

namespace {

using namespace std::chrono_literals;

// Carries Sessions between nodes; each item stream a link carries starts with a 16-byte tag, the
// subscription and the sequence. On the origin, origin_join counts an edge's Viewer in the
// registry under a number of this node's (a remote), and the first Joined remote of a code and
// link creates a Feed peer that is fed like a Viewer. route sends the registry's messages for
// remotes back over their link, and forget_remote and end_feed drop a feed with its last member.
// On the edge, join finds the origin in the directory and sends LINK_JOIN, and edge_message turns
// the origin's Joined into one Incoming feed shared by all that subscription's Viewers here;
// receive_link_item and receive_link_datagrams hand items and sound to it. When an origin goes
// away or moves a Viewer, start_rejoin polls the directory until the Session has a new origin or
// is gone.
constexpr std::size_t LINK_TAG_BYTES = 16;
// A Viewer whose origin is gone looks this often for the node its Host resumed on.
constexpr auto REJOIN_POLL = 500ms;
// Items of a subscription wait this long at most for the Joined that announces it.
constexpr auto NEW_SUBSCRIPTION_WAIT = 1000ms;

std::uint64_t u64_at(ByteView bytes) {
    // Reads the first 8 bytes; the datagram reader checks the size before calling it.
    WireReader reader(bytes);
    return reader.u64();
}

}  // namespace

void ClusterNode::origin_join(Relay::Impl& relay, const std::shared_ptr<Peer>& link,
                              PeerId edge_viewer, const JoinCode& code) {
    // Leaving first means that a repeated Join from the same edge Viewer replaces its remote
    // instead of counting the Viewer twice.
    origin_leave(relay, link, edge_viewer);  // a second Join moves that Viewer
    const auto now = Clock::now();
    // The remote gets a number of this node's own, because edges number their Viewers on their own
    // and two edges may use the same number.
    const PeerId remote = relay.next_id++;
    // With a keyframe cache, a new feed starts from it and the edge starts its further
    // Viewers from its own.
    const bool cached = relay.config.budgets.keyframe_cache_items > 0;
    Actions actions;
    std::optional<PeerId> host;
    {
        std::lock_guard lock(relay.mutex);
        // With a cache no keyframe is asked for; start_from_cache below serves the new feed its
        // start instead.
        actions = relay.registry.join(remote, code, now, /*ask_for_keyframe=*/!cached);
        host = relay.registry.host_of(remote);
    }
    // Only a Joined addressed to the remote makes it a member of a feed; after a refusal it stays
    // in remote_viewers only until route passes the JoinRefused on and forgets it.
    const bool joined = std::any_of(
        actions.messages.begin(), actions.messages.end(), [&](const Actions::Message& m) {
            return m.to == remote && std::holds_alternative<sm::Joined>(m.message);
        });
    std::shared_ptr<Peer> new_feed;
    {
        std::lock_guard lock(mutex);
        // Recorded even when the Join was refused, so that route can find the link and the edge's
        // Viewer for the refusal.
        remote_viewers.emplace(remote, RemoteViewer{link, edge_viewer, code});
        remote_by_edge[{link->id, edge_viewer}] = remote;
        if (joined) {
            // One feed per code and link: a second Viewer from the same edge joins the existing
            // feed's members, so the Session crosses the link once.
            Feed& feed = feeds[code][link->id];
            if (!feed.peer) {
                // The feed shares the link's connection. Its subscription number starts at 1,
                // since 0 marks forwarded packets, and tells the edge which Incoming its items
                // belong to.
                new_feed = feed.peer =
                    std::make_shared<Peer>(relay.next_id++, link->connection,
                                           asio::make_strand(relay.executor), relay.config.budgets);
                feed.peer->role = Role::Viewer;
                feed.peer->link_subscription = next_subscription++;
                feed_keys.emplace(feed.peer->id, std::pair(code, link->id));
                ++subscriptions;
            }
            feed.members.insert(remote);
        }
    }
    // Dispatched with no lock held, and after the remote and its feed are recorded.
    relay.dispatch(actions);
    // Only a newly made feed starts from the cache; an existing one already runs, and the edge
    // starts its later Viewers from its own cache.
    if (new_feed && cached && host) {
        asio::post(new_feed->strand, [self = relay.shared_from_this(), new_feed, host = *host] {
            self->start_from_cache(new_feed, host);
        });
    }
}

void ClusterNode::origin_leave(Relay::Impl& relay, const std::shared_ptr<Peer>& link,
                               PeerId edge_viewer) {
    PeerId remote = 0;
    std::shared_ptr<Peer> ended_feed;
    {
        std::lock_guard lock(mutex);
        const auto it = remote_by_edge.find({link->id, edge_viewer});
        if (it == remote_by_edge.end()) {
            return;
        }
        remote = it->second;
        ended_feed = forget_remote(remote);
    }
    // end_feed ignores null, so it can be called whether or not this remote was the feed's last
    // member.
    end_feed(relay, ended_feed);
    relay.apply([&](Registry& r) { return r.viewer_disconnected(remote); });
}

void ClusterNode::origin_keyframe(Relay::Impl& relay, const std::shared_ptr<Peer>& link,
                                  PeerId edge_viewer) {
    PeerId remote = 0;
    {
        std::lock_guard lock(mutex);
        const auto it = remote_by_edge.find({link->id, edge_viewer});
        if (it == remote_by_edge.end()) {
            return;
        }
        remote = it->second;
    }
    const auto now = Clock::now();
    // An edge Viewer's keyframe request counts in the registry as dropped frames for its remote.
    relay.apply([&](Registry& r) { return r.frames_dropped(remote, now); });
}

// Called with the lock held; it erases both index entries of the remote. A feed with members {7,
// 9} returns null when 7 is forgotten; forgetting 9 then erases the feed, the code's entry too if
// no other link has a feed of it, and returns the feed's peer for end_feed.
std::shared_ptr<Peer> ClusterNode::forget_remote(PeerId remote) {
    const auto it = remote_viewers.find(remote);
    if (it == remote_viewers.end()) {
        return nullptr;
    }
    const RemoteViewer viewer = it->second;
    remote_viewers.erase(it);
    remote_by_edge.erase({viewer.link->id, viewer.edge_viewer});
    const auto of_code = feeds.find(viewer.code);
    if (of_code == feeds.end()) {
        return nullptr;
    }
    const auto feed = of_code->second.find(viewer.link->id);
    if (feed == of_code->second.end()) {
        return nullptr;
    }
    feed->second.members.erase(remote);
    if (!feed->second.members.empty()) {
        return nullptr;
    }
    auto peer = feed->second.peer;
    of_code->second.erase(feed);
    if (of_code->second.empty()) {
        feeds.erase(of_code);
    }
    feed_keys.erase(peer->id);
    // `subscriptions` counts the live feeds, one up in origin_join and one down here.
    --subscriptions;
    return peer;
}

void ClusterNode::end_feed(Relay::Impl& relay, const std::shared_ptr<Peer>& feed) {
    if (!feed) {
        return;
    }
    asio::post(feed->strand, [self = relay.shared_from_this(), feed] {
        // Runs on the feed's own strand, where its role is changed before restart_feed is called.
        feed->role = Role::None;
        self->restart_feed(feed);
    });
}

void ClusterNode::route(Relay::Impl& relay, PeerId to, const ServerMessage& message) {
    std::shared_ptr<Peer> link;
    PeerId edge_viewer = 0;
    std::uint64_t subscription = 0;
    std::shared_ptr<Peer> ended_feed;
    {
        std::lock_guard lock(mutex);
        const auto it = remote_viewers.find(to);
        if (it == remote_viewers.end()) {
            return;
        }
        link = it->second.link;
        edge_viewer = it->second.edge_viewer;
        // The subscription stays 0 when the remote has no feed, such as a JoinRefused before any
        // Joined.
        if (const auto of_code = feeds.find(it->second.code); of_code != feeds.end()) {
            if (const auto feed = of_code->second.find(link->id); feed != of_code->second.end()) {
                subscription = feed->second.peer->link_subscription;
            }
        }
        // These two end the remote here; on the edge, edge_message erases its Viewer on the same
        // two messages.
        if (std::holds_alternative<sm::SessionEnded>(message) ||
            std::holds_alternative<sm::JoinRefused>(message)) {
            ended_feed = forget_remote(to);
        }
    }
    end_feed(relay, ended_feed);
    // After the Viewer the frame holds the u64 subscription, then the encoded message with its own
    // u32 length, which edge_message checks.
    Bytes rest;
    write_u64(rest, subscription);
    const Bytes frame = encode(message);
    rest.insert(rest.end(), frame.begin(), frame.end());
    relay.send_control(link, link_frame(LINK_MESSAGE, edge_viewer, rest));
}

asio::awaitable<bool> ClusterNode::join(Relay::Impl& relay, std::shared_ptr<Peer> viewer,
                                        JoinCode code) {
    viewer->role = Role::Viewer;
    // Before the new code is looked up, any earlier edge membership of this Viewer is dropped and
    // its LEAVE sent, and the registry forgets it.
    viewer_gone(relay, viewer);
    relay.apply([&](Registry& r) { return r.viewer_gone(viewer->id); });
    relay.restart_feed(viewer);
    // A code no node holds counts as a guess, and so does one the directory could not look
    // up: this node's own Sessions were tried, and its own limits then hold alone. A link in
    // trouble does not count.
    const auto refuse = [&](bool guess) {
        relay.send_control(viewer,
                           encode(ServerMessage{sm::JoinRefused{RefusalReason::NoSuchSession}}));
        relay.metrics.joins.add(JoinResult::NoSuchSession);
        if (guess) {
            relay.guess_refused(*viewer, Clock::now());
        }
    };
    auto lookup = setup.directory->lookup(code);
    const auto entry = co_await std::move(lookup);
    // An error means the directory could not answer, while an empty result means no node holds the
    // code.
    if (!entry) {
        log_event(LogLevel::Warning, "directory_unavailable",
                  {{"for", "join"}, {"error", entry.error()}});
        refuse(true);
        co_return true;
    }
    if (!*entry || (*entry)->origin == setup.node_id) {
        refuse(true);
        co_return true;
    }
    const std::string origin = (*entry)->origin;
    auto find_link = link_to(relay, origin);
    const auto link = co_await std::move(find_link);
    if (!link) {
        // No link to the origin refuses without counting a guess.
        refuse(false);
        co_return true;
    }
    {
        std::lock_guard lock(mutex);
        // insert_or_assign replaces any old entry for this Viewer id; the subscription stays 0
        // until the origin's Joined arrives.
        edge_viewers.insert_or_assign(viewer->id, EdgeViewer{viewer, link, 0, code, origin});
    }
    // Working from here: the origin's refusal, if any, ends it (noticed by the role watch).
    relay.now_working(*viewer, Role::Viewer);
    send_join(relay, link, viewer->id, code);
    co_return true;
}

void ClusterNode::send_join(Relay::Impl& relay, const std::shared_ptr<Peer>& link, PeerId viewer,
                            const JoinCode& code) {
    Bytes code_bytes;
    write_join_code(code_bytes, code);
    relay.send_control(link, link_frame(LINK_JOIN, viewer, code_bytes));
}

void ClusterNode::start_rejoin(Relay::Impl& relay, EdgeViewer& viewer) {
    // Lock held by the caller. The Viewer is detached while its old link and subscription are
    // still set, since detach needs both.
    detach(relay, viewer);
    viewer.link = nullptr;
    viewer.subscription = 0;
    viewer.rejoining = true;
    // The loop captures copies of the Viewer, code and origin, not the EdgeViewer reference,
    // because the entry may be erased while it waits.
    relay.spawn(viewer.viewer->strand,
                [viewer = viewer.viewer, code = viewer.code, gone = viewer.origin](Relay::Impl& r) {
                    return r.cluster->rejoin(r, viewer, code, gone);
                });
}

asio::awaitable<void> ClusterNode::rejoin(Relay::Impl& relay, std::shared_ptr<Peer> viewer,
                                          JoinCode code, std::string gone) {
    asio::steady_timer timer(viewer->strand);
    const auto still_waiting = [&] {
        std::lock_guard lock(mutex);
        const auto it = edge_viewers.find(viewer->id);
        // Still waiting means still rejoining with no link; a Viewer that left, or that found its
        // origin meanwhile, ends the loop.
        return it != edge_viewers.end() && it->second.rejoining && !it->second.link;
    };
    const auto forget = [&] {
        std::lock_guard lock(mutex);
        edge_viewers.erase(viewer->id);
    };
    // Polls every REJOIN_POLL until the node stops or the Viewer's connection closes.
    while (!stopping && !viewer->connection.close_reason()) {
        timer.expires_after(REJOIN_POLL);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!still_waiting()) {
            co_return;
        }
        auto lookup = setup.directory->lookup(code);
        const auto entry = co_await std::move(lookup);
        // A directory that cannot answer, or an entry still naming the origin that went away,
        // means waiting one more round.
        if (!entry || (*entry && (*entry)->origin == gone)) {
            continue;  // the directory is away, or the Host has not resumed yet
        }
        if (!*entry) {
            // The grace period passed without a resume.
            forget();
            relay.send_control(viewer, encode(ServerMessage{sm::SessionEnded{}}));
            co_return;
        }
        const std::string origin = (*entry)->origin;
        if (origin == setup.node_id) {
            // The Host resumed here: the Viewer is one of this node's own again.
            forget();
            Actions actions;
            {
                std::lock_guard lock(relay.mutex);
                actions = relay.registry.join(viewer->id, code, Clock::now());
            }
            // The Viewer heard Joined once already, so its Joined from the local registry becomes
            // HostReconnected.
            for (auto& m : actions.messages) {
                if (m.to == viewer->id && std::holds_alternative<sm::Joined>(m.message)) {
                    m.message = sm::HostReconnected{};
                }
            }
            relay.restart_feed(viewer);
            relay.dispatch(actions);
            co_return;
        }
        auto find_link = link_to(relay, origin);
        const auto link = co_await std::move(find_link);
        if (!link) {
            continue;
        }
        {
            std::lock_guard lock(mutex);
            const auto it = edge_viewers.find(viewer->id);
            // Checked again under the lock after the awaits, since the Viewer may have left
            // meanwhile. `rejoining` stays true so that edge_message turns the new origin's Joined
            // into HostReconnected.
            if (it == edge_viewers.end() || !it->second.rejoining) {
                co_return;
            }
            it->second.link = link;
            it->second.origin = origin;
        }
        relay.restart_feed(viewer);
        // Sent after the lock is let go.
        send_join(relay, link, viewer->id, code);
        co_return;
    }
}

void ClusterNode::edge_moved(Relay::Impl& relay, const std::shared_ptr<Peer>& link,
                             PeerId viewer_id) {
    std::lock_guard lock(mutex);
    const auto it = edge_viewers.find(viewer_id);
    // Only the link the Viewer is on may move it; a MOVED that comes over any other link is
    // ignored.
    if (it != edge_viewers.end() && it->second.link == link) {
        start_rejoin(relay, it->second);
    }
}

bool ClusterNode::edge_message(Relay::Impl& relay, const std::shared_ptr<Peer>& link,
                               PeerId viewer_id, std::uint64_t subscription, ByteView frame) {
    WireReader framing(frame);
    // The frame starts with its own u32 length, which must equal the bytes after it: a 20-byte
    // frame must start with 16. read_link made sure at least 4 bytes are there.
    if (framing.u32() != frame.size() - 4) {
        return false;
    }
    const auto message = decode(frame.subspan(4));
    if (!message) {
        return false;
    }
    std::shared_ptr<Peer> viewer;
    std::shared_ptr<Peer> new_feed;
    std::shared_ptr<Peer> running_feed;    // the subscription's, fed before this Viewer came
    std::optional<ServerMessage> instead;  // for a Viewer that joins its Session's new origin
    {
        std::lock_guard lock(mutex);
        const auto it = edge_viewers.find(viewer_id);
        if (it == edge_viewers.end() || it->second.link != link) {
            // The frame is well-formed, so the link stays open even though the message is dropped.
            return true;  // it left meanwhile
        }
        viewer = it->second.viewer;
        // While rejoining, a Joined becomes HostReconnected and ends the rejoin; any other answer
        // the Viewer hears as SessionEnded.
        if (it->second.rejoining && std::holds_alternative<sm::Joined>(*message)) {
            instead = sm::HostReconnected{};
            it->second.rejoining = false;
        } else if (it->second.rejoining) {
            instead = sm::SessionEnded{};
        }
        // Only the first Joined sets the subscription; from then on, items of (link, subscription)
        // go to every Viewer in `in.viewers`.
        if (std::holds_alternative<sm::Joined>(*message) && !it->second.subscription) {
            it->second.subscription = subscription;
            Incoming& in = incoming[{link->id, subscription}];
            if (!in.feed) {
                in.feed =
                    std::make_shared<Peer>(relay.next_id++, link->connection,
                                           asio::make_strand(relay.executor), relay.config.budgets);
                // The Incoming feed acts as a Host whose items the relay releases in order,
                // through watch_release_order started below.
                in.feed->role = Role::Host;
                in.feed->host.release_watch = true;
                incoming_by_feed.emplace(in.feed->id, std::pair(link->id, subscription));
                new_feed = in.feed;
            } else {
                // The feed already runs: when caches are on, the new Viewer starts from that
                // feed's keyframe cache.
                running_feed = in.feed;
            }
            in.viewers.push_back(viewer);
        } else if (std::holds_alternative<sm::JoinRefused>(*message) ||
                   std::holds_alternative<sm::SessionEnded>(*message)) {
            // After a refusal or an ending the Viewer is detached and erased, so later messages
            // for it are dropped.
            detach(relay, it->second);
            edge_viewers.erase(it);
        }
    }
    if (new_feed) {
        relay.spawn(new_feed->strand,
                    [new_feed](Relay::Impl& r) { return r.watch_release_order(new_feed); });
    }
    if (running_feed && relay.config.budgets.keyframe_cache_items > 0) {
        asio::post(viewer->strand, [self = relay.shared_from_this(), viewer, running_feed] {
            self->start_from_cache(viewer, running_feed);
        });
    }
    // A rejoining Viewer hears only the substitute, and no join metric is counted for it.
    if (instead) {
        relay.send_control(viewer, encode(*instead));
        return true;
    }
    if (std::holds_alternative<sm::Joined>(*message)) {
        relay.metrics.joins.add(JoinResult::Joined);
        relay.log_role_event("viewer_joined", viewer->id);
    } else if (const auto* refused = std::get_if<sm::JoinRefused>(&*message)) {
        const bool full = refused->reason == RefusalReason::SessionFull;
        relay.metrics.joins.add(full ? JoinResult::SessionFull : JoinResult::NoSuchSession);
    }
    // Otherwise the origin's frame, length prefix and all, goes to the Viewer unchanged.
    relay.send_control(viewer, Bytes(frame.begin(), frame.end()));
    return true;
}

void ClusterNode::detach(Relay::Impl& relay, const EdgeViewer& viewer) {
    // Lock held by the caller. A Viewer that was never Joined, or is rejoining, has no
    // subscription to leave.
    if (!viewer.link || !viewer.subscription) {
        return;
    }
    const auto it = incoming.find({viewer.link->id, viewer.subscription});
    if (it == incoming.end()) {
        return;
    }
    auto& viewers = it->second.viewers;
    viewers.erase(std::remove(viewers.begin(), viewers.end(), viewer.viewer), viewers.end());
    if (!viewers.empty()) {
        return;
    }
    auto feed = it->second.feed;
    incoming_by_feed.erase(feed->id);
    incoming.erase(it);
    // Setting the role to None on the feed's strand makes receive_link_item stop handing streams
    // to it, since it hands them only to a Host.
    asio::post(feed->strand, [feed, self = relay.shared_from_this()] { feed->role = Role::None; });
}

void ClusterNode::viewer_gone(Relay::Impl& relay, const std::shared_ptr<Peer>& viewer) {
    std::shared_ptr<Peer> link;
    {
        std::lock_guard lock(mutex);
        const auto it = edge_viewers.find(viewer->id);
        if (it == edge_viewers.end()) {
            return;
        }
        link = it->second.link;
        detach(relay, it->second);
        edge_viewers.erase(it);
    }
    // A rejoining Viewer has no link and so no origin to tell.
    if (link) {
        relay.send_control(link, link_frame(LINK_LEAVE, viewer->id));
    }
}

bool ClusterNode::ask_keyframe(Relay::Impl& relay, const std::shared_ptr<Peer>& viewer,
                               Clock::time_point now) {
    PeerId member = 0;
    std::shared_ptr<Peer> link;
    {
        std::lock_guard lock(mutex);
        // Only the origin's feed peers carry a non-zero link_subscription.
        if (viewer->link_subscription) {
            // The origin's feed to an edge asks on behalf of one of the edge's Viewers.
            const auto key = feed_keys.find(viewer->id);
            if (key == feed_keys.end()) {
                return true;
            }
            const auto& feed = feeds.at(key->second.first).at(key->second.second);
            // The request is charged to the feed's lowest-numbered member; the set is never empty,
            // because forget_remote removes a feed along with its last member.
            member = *feed.members.begin();
        } else if (const auto it = edge_viewers.find(viewer->id); it != edge_viewers.end()) {
            link = it->second.link;
            if (!link) {
                return true;  // its Session has no origin now
            }
        } else {
            // False: the peer is neither an origin's feed nor an edge Viewer.
            return false;
        }
    }
    if (link) {
        relay.send_control(link, link_frame(LINK_KEYFRAME, viewer->id));
    } else {
        relay.apply([&](Registry& r) { return r.frames_dropped(member, now); });
    }
    return true;
}

bool ClusterNode::receivers(Relay::Impl& relay, PeerId host,
                            std::vector<std::shared_ptr<Peer>>& out) {
    std::lock_guard lock(mutex);
    // An edge's Incoming feed reaches this node's Viewers of its subscription, and true is
    // returned for it.
    if (const auto it = incoming_by_feed.find(host); it != incoming_by_feed.end()) {
        const auto& viewers = incoming.at(it->second).viewers;
        out.insert(out.end(), viewers.begin(), viewers.end());
        return true;
    }
    // With no feeds at all, the registry lookup is skipped.
    if (feeds.empty()) {
        return false;
    }
    if (const auto code = relay.registry.hosted_code(host)) {
        if (const auto it = feeds.find(*code); it != feeds.end()) {
            // A Host's Session feeds each edge through one feed peer per link; these are added to
            // `out` and false is returned.
            for (const auto& [link, feed] : it->second) {
                out.push_back(feed.peer);
            }
        }
    }
    return false;
}

asio::awaitable<void> ClusterNode::receive_link_items(Relay::Impl& relay,
                                                      std::shared_ptr<Peer> link) {
    for (;;) {
        auto stream = co_await link->connection.accept_uni();
        if (!stream) {
            co_return;
        }
        // Each stream gets its own coroutine, so one slow stream does not hold up accepting the
        // next.
        relay.spawn(link->strand, [link, stream = std::move(*stream)](Relay::Impl& r) mutable {
            return r.cluster->receive_link_item(r, link, std::move(stream));
        });
    }
}

asio::awaitable<void> ClusterNode::receive_link_item(Relay::Impl& relay, std::shared_ptr<Peer> link,
                                                     quic::RecvStream stream) {
    Bytes tag;
    // Asks for no more than the tag still lacks, so no item bytes are read here.
    while (tag.size() < LINK_TAG_BYTES) {
        auto chunk = co_await stream.read_chunk(LINK_TAG_BYTES - tag.size());
        if (!chunk || !*chunk) {
            co_return;
        }
        tag.insert(tag.end(), (*chunk)->begin(), (*chunk)->end());
    }
    WireReader reader(tag);
    const std::uint64_t subscription = reader.u64();
    const std::uint64_t sequence = reader.u64();
    if (subscription == FORWARDED_PACKET) {
        // At most the packet limit plus 32 bytes is read.
        auto rest = co_await stream.read_to_end(MAX_FORWARDED_PACKET_BYTES + 32);
        if (rest) {
            WireReader in(*rest);
            take_forwarded(relay, *link, in);
        }
        co_return;
    }
    // A new subscription's first items (its cached start) may come before the Joined that
    // announces it on the control stream; the transport's flow control bounds what waits.
    std::shared_ptr<Peer> feed;
    asio::steady_timer timer(link->strand);
    // Checks every 20 ms for up to 1000 ms, 50 tries at most, for the Incoming that edge_message
    // creates on Joined.
    for (auto waited = 0ms; !feed && waited < NEW_SUBSCRIPTION_WAIT; waited += 20ms) {
        {
            std::lock_guard lock(mutex);
            if (const auto it = incoming.find({link->id, subscription}); it != incoming.end()) {
                feed = it->second.feed;
                break;
            }
        }
        timer.expires_after(20ms);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!feed) {
        co_return;  // no Viewer here wants it any more; dropping the stream stops it
    }
    asio::post(feed->strand, [self = relay.shared_from_this(), feed, sequence,
                              stream = std::move(stream)]() mutable {
        // Checked on the feed's strand, because a feed whose last Viewer left has been set to
        // Role::None and its stream is then dropped.
        if (feed->role == Role::Host) {
            self->take_item_stream(feed, std::move(stream), sequence);
        }
    });
}

asio::awaitable<void> ClusterNode::receive_link_datagrams(Relay::Impl& relay,
                                                          std::shared_ptr<Peer> link) {
    std::vector<std::shared_ptr<Peer>> viewers;
    for (;;) {
        auto datagram = co_await link->connection.receive_datagram();
        if (!datagram) {
            co_return;
        }
        // Too short to carry a subscription, so it is dropped.
        if (datagram->size() < 8) {
            continue;
        }
        if (u64_at(*datagram) == FORWARDED_PACKET) {
            WireReader in(ByteView(*datagram).subspan(8));
            take_forwarded(relay, *link, in);
            continue;
        }
        viewers.clear();
        {
            std::lock_guard lock(mutex);
            if (const auto it = incoming.find({link->id, u64_at(*datagram)});
                it != incoming.end()) {
                // The Viewers are copied under the lock and sent to after it is let go.
                viewers = it->second.viewers;
            }
        }
        const ByteView sound = ByteView(*datagram).subspan(8);
        for (const auto& viewer : viewers) {
            // The same sound goes to each Viewer, and only the datagrams sent are counted.
            if (viewer->connection.send_datagram(sound)) {
                ++relay.metrics.datagrams_out;
            }
        }
    }
}

}  // namespace lumivane::relay
