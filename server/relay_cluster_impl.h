// A cluster node's inner state, shared by its parts: the directory's entries
// (relay_cluster_directory.cpp), the links between nodes (relay_cluster_links.cpp), clients'
// packets passed on to the node of their connection (relay_cluster_forwarding.cpp) and Sessions
// fed from their origin to edges (relay_cluster_subscriptions.cpp); relay_cluster.cpp holds the
// relay's hooks into it.
//
// A Session's origin is the node its Host is connected to; it claims the Join Code in the directory
// (Redis) and refreshes the entry while the Host is there. A Join on another node (an edge) looks
// the code up and asks the origin over a QUIC link between the two. The origin counts that Viewer
// in its registry under a number of its own, so the Viewer limit, the Host's ViewerCount and
// keyframe requests hold across nodes as on one relay. It feeds each Session to each edge once (a
// subscription, sent like a Viewer's feed, so a slow edge is a slow Viewer), however many Viewers
// the edge has; the edge releases the items in order to its Viewers' own feeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/relay_cluster.h"
#include "server/relay_impl.h"

namespace lumivane::relay {

// The link: the edge opens it and one bidirectional stream of frames (u32 length, then a type
// byte). Items come on the origin's unidirectional streams, each starting with its subscription
// and its sequence (u64 each); sound datagrams start with the subscription.
enum LinkMessage : std::uint8_t {
    LINK_HELLO = 0,     // edge → origin, first: the cluster secret
    LINK_JOIN = 1,      // edge → origin: u64 Viewer, Join Code
    LINK_LEAVE = 2,     // edge → origin: u64 Viewer
    LINK_KEYFRAME = 3,  // edge → origin: u64 Viewer
    LINK_MESSAGE = 4,   // origin → edge: u64 Viewer, u64 subscription, a control frame for it
    LINK_MOVED = 5,     // origin → edge: u64 Viewer, whose Session another node took over
    LINK_TAKEN = 6,     // new origin → old origin: u64 0, the Join Code of the Session it took
};

// Subscription numbers start at 1: 0 marks a client's packet passed on to its connection's node.
inline constexpr std::uint64_t FORWARDED_PACKET = 0;
inline constexpr std::size_t MAX_FORWARDED_PACKET_BYTES = 65'535;

// A frame of the link's control stream: its type, a Viewer (or 0) and what follows.
Bytes link_frame(std::uint8_t type, std::uint64_t viewer, ByteView rest = {});

struct ClusterNode {
    explicit ClusterNode(ClusterSetup s) : setup(std::move(s)) {}

    ClusterSetup setup;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> subscriptions{0};

    std::mutex mutex;  // guards all below; taken after the relay's lock, never before it
    std::map<JoinCode, std::uint64_t> epochs;  // Sessions this node claimed, while they live
    std::unordered_map<PeerId, std::shared_ptr<Peer>> links;  // both directions

    // As an origin: the feeds of its Sessions to edges, per code and link; and the edges' Viewers,
    // each a registry Viewer of a number of this node's.
    struct Feed {
        std::shared_ptr<Peer> peer;
        std::set<PeerId> members;
    };
    std::map<JoinCode, std::map<PeerId, Feed>> feeds;
    std::unordered_map<PeerId, std::pair<JoinCode, PeerId>> feed_keys;  // feed → (code, link)
    struct RemoteViewer {
        std::shared_ptr<Peer> link;
        PeerId edge_viewer;
        JoinCode code;
    };
    std::unordered_map<PeerId, RemoteViewer> remote_viewers;
    std::map<std::pair<PeerId, PeerId>, PeerId> remote_by_edge;  // (link, edge's Viewer)
    std::uint64_t next_subscription = 1;

    // As an edge: a link to each origin, this node's Viewers of their Sessions, and each
    // subscription's feed (a Host-like peer whose items are released to those Viewers).
    std::map<std::string, std::shared_ptr<Peer>> outbound;  // by origin node id
    struct EdgeViewer {
        std::shared_ptr<Peer> viewer;
        std::shared_ptr<Peer> link;      // none while it looks for its Session's new origin
        std::uint64_t subscription = 0;  // 0 until Joined
        JoinCode code;
        std::string origin;
        // Joined before, and now joins the Session's new origin: the Viewer hears
        // HostReconnected, not a second Joined.
        bool rejoining = false;
    };
    std::unordered_map<PeerId, EdgeViewer> edge_viewers;
    struct Incoming {
        std::shared_ptr<Peer> feed;
        std::vector<std::shared_ptr<Peer>> viewers;
    };
    std::map<std::pair<PeerId, std::uint64_t>, Incoming> incoming;  // (link, subscription)
    std::unordered_map<PeerId, std::pair<PeerId, std::uint64_t>> incoming_by_feed;

    // The other live nodes by the server ID their connection IDs carry (from the directory, at
    // each upkeep); IDs two nodes share are left out, and reset as before.
    struct FrontPeer {
        std::string node;
        std::string link;
    };
    std::unordered_map<std::uint32_t, FrontPeer> front_peers;
    std::set<std::uint32_t> shared_server_ids;
    std::atomic<int> forward_streams{0};
    std::atomic<std::uint64_t> packets_forwarded{0};
    std::atomic<std::uint64_t> forwarded_packets_received{0};

    // --- the directory (relay_cluster_directory.cpp) --------------------------------------------
    asio::awaitable<bool> start_session(Relay::Impl& relay, std::shared_ptr<Peer> peer,
                                        client_message::StartSession m);
    // The epoch of a Session this node claimed; with `forget`, it is no longer this node's.
    std::optional<std::uint64_t> epoch_of(const JoinCode& code, bool forget);
    void host_lost(Relay::Impl& relay, const JoinCode& code);
    void sessions_ended(Relay::Impl& relay, const std::vector<JoinCode>& codes);
    // Announces this node and refreshes its Sessions' entries, all of them in one batch.
    asio::awaitable<void> upkeep(Relay::Impl& relay);
    // Hands the Session over when the directory names another origin or a newer epoch.
    asio::awaitable<void> check_still_origin(Relay::Impl& relay, JoinCode code);
    // Another node (or a newer epoch) holds the code: the Host resumed there. Its connection
    // here is stale, and the Session's Viewers, here and on edges, go on with the new origin.
    void superseded(Relay::Impl& relay, const JoinCode& code, PeerId host);
    // A Host resumes here a Session whose entry names another node: this node takes it over if
    // the token's hash matches and no one took it over meanwhile.
    asio::awaitable<bool> resume(Relay::Impl& relay, std::shared_ptr<Peer> peer,
                                 client_message::ResumeSession m);

    // --- packets for other nodes' connections (relay_cluster_forwarding.cpp) --------------------
    void learn_front(const std::map<std::string, cluster::NodeInfo>& nodes);
    // On the client server's strand: a client's packet for a connection of the node whose server
    // ID it carries. False (then the client gets a stateless reset) when no live node has it.
    bool forward_packet(Relay::Impl& relay, std::uint32_t server_id,
                        const asio::ip::udp::endpoint& from, ByteView packet);
    asio::awaitable<void> forward_on_stream(std::shared_ptr<Peer> link, Bytes item);
    // A client's packet another node passed on: this node's client server takes it as its own.
    // Only from a node that proved it belongs to the cluster (or that this node opened).
    void take_forwarded(Relay::Impl& relay, const Peer& link, WireReader& in);

    // --- links (relay_cluster_links.cpp) --------------------------------------------------------
    void add_link(Relay::Impl& relay, const std::shared_ptr<Peer>& link);
    asio::awaitable<void> accept_links(Relay::Impl& relay);
    // The link to an origin, opened on first use; none when its address is unusable.
    std::shared_ptr<Peer> outbound_link(Relay::Impl& relay, const std::string& node,
                                        const std::string& address);
    // The link to a node found in the directory; none when the directory or the node is away.
    asio::awaitable<std::shared_ptr<Peer>> link_to(Relay::Impl& relay, std::string node_id);
    asio::awaitable<void> serve_link(Relay::Impl& relay, std::shared_ptr<Peer> link);
    void close_link(Peer& link, const std::string& why);
    // Reads the link's control stream until it ends or carries something malformed.
    asio::awaitable<void> read_link(Relay::Impl& relay, std::shared_ptr<Peer> link,
                                    quic::RecvStream recv, bool edge);
    void link_gone(Relay::Impl& relay, const std::shared_ptr<Peer>& link);
    // Ends the upkeep and the rejoins, and closes every link.
    void stop();

    // --- subscriptions, the origin's side (relay_cluster_subscriptions.cpp) ---------------------
    void origin_join(Relay::Impl& relay, const std::shared_ptr<Peer>& link, PeerId edge_viewer,
                     const JoinCode& code);
    void origin_leave(Relay::Impl& relay, const std::shared_ptr<Peer>& link, PeerId edge_viewer);
    void origin_keyframe(Relay::Impl& relay, const std::shared_ptr<Peer>& link, PeerId edge_viewer);
    // Forgets an edge's Viewer (lock held); its subscription's feed when it was the last one.
    std::shared_ptr<Peer> forget_remote(PeerId remote);
    // What is on its way to the edge is of no use to it now.
    void end_feed(Relay::Impl& relay, const std::shared_ptr<Peer>& feed);
    void route(Relay::Impl& relay, PeerId to, const ServerMessage& message);

    // --- subscriptions, the edge's side ---------------------------------------------------------
    // The guessing limits admitted this Join before it came here.
    asio::awaitable<bool> join(Relay::Impl& relay, std::shared_ptr<Peer> viewer, JoinCode code);
    void send_join(Relay::Impl& relay, const std::shared_ptr<Peer>& link, PeerId viewer,
                   const JoinCode& code);
    // The Viewer's origin is gone (dead, or its Session taken over) while its Host may resume on
    // another node: it waits for the directory to name the new origin, or to forget the Session
    // (lock held).
    void start_rejoin(Relay::Impl& relay, EdgeViewer& viewer);
    asio::awaitable<void> rejoin(Relay::Impl& relay, std::shared_ptr<Peer> viewer, JoinCode code,
                                 std::string gone);
    void edge_moved(Relay::Impl& relay, const std::shared_ptr<Peer>& link, PeerId viewer_id);
    // An answer of the origin for one of this node's Viewers; false when it is malformed.
    bool edge_message(Relay::Impl& relay, const std::shared_ptr<Peer>& link, PeerId viewer_id,
                      std::uint64_t subscription, ByteView frame);
    // Takes an edge Viewer off its subscription (lock held); the subscription's feed ends with
    // its last Viewer.
    void detach(Relay::Impl& relay, const EdgeViewer& viewer);
    void viewer_gone(Relay::Impl& relay, const std::shared_ptr<Peer>& viewer);
    bool ask_keyframe(Relay::Impl& relay, const std::shared_ptr<Peer>& viewer,
                      Clock::time_point now);
    bool receivers(Relay::Impl& relay, PeerId host, std::vector<std::shared_ptr<Peer>>& out);
    // What comes in on a link's own streams and datagrams: items and sound of its subscriptions,
    // and clients' packets other nodes passed on.
    asio::awaitable<void> receive_link_items(Relay::Impl& relay, std::shared_ptr<Peer> link);
    asio::awaitable<void> receive_link_item(Relay::Impl& relay, std::shared_ptr<Peer> link,
                                            quic::RecvStream stream);
    asio::awaitable<void> receive_link_datagrams(Relay::Impl& relay, std::shared_ptr<Peer> link);
};

}  // namespace lumivane::relay
