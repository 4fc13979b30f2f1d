// Clients' packets for other nodes' connections. Every node's connection IDs carry its server ID,
// so that a node that receives a client's packet for another node's connection (a front that moved
// the flow) passes it over its link to that node instead of resetting it: as a datagram when it
// fits, else on a stream of its own, both under subscription 0, followed by the client's address.
#include "server/log.h"
#include "server/relay_cluster_impl.h"

namespace lumivane::relay {

namespace {

// Forwarded packets too large for a datagram travel on streams; this many at once, the rest are
// dropped as the network would drop them.
constexpr int MAX_FORWARD_STREAMS = 64;

// A client's packet for another node: the client's address (u8 family 4 or 6, the address, u16
// port), then the packet.
void write_forwarded(Bytes& out, const asio::ip::udp::endpoint& from, ByteView packet) {
    const asio::ip::address address = from.address();
    if (address.is_v4()) {
        write_u8(out, 4);
        const auto bytes = address.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        write_u8(out, 6);
        const auto bytes = address.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    write_u16(out, from.port());
    out.insert(out.end(), packet.begin(), packet.end());
}

std::optional<std::pair<asio::ip::udp::endpoint, ByteView>> read_forwarded(WireReader& in) {
    if (in.remaining() < 1) {
        return std::nullopt;
    }
    const std::uint8_t family = in.u8();
    asio::ip::address address;
    if (family == 4 && in.remaining() >= 4 + 2) {
        asio::ip::address_v4::bytes_type bytes;
        const ByteView taken = in.take(bytes.size());
        std::copy(taken.begin(), taken.end(), bytes.begin());
        address = asio::ip::address_v4(bytes);
    } else if (family == 6 && in.remaining() >= 16 + 2) {
        asio::ip::address_v6::bytes_type bytes;
        const ByteView taken = in.take(bytes.size());
        std::copy(taken.begin(), taken.end(), bytes.begin());
        address = asio::ip::address_v6(bytes);
    } else {
        return std::nullopt;
    }
    const std::uint16_t port = in.u16();
    if (in.at_end()) {
        return std::nullopt;
    }
    return std::pair(asio::ip::udp::endpoint(address, port), in.rest());
}

}  // namespace

void ClusterNode::learn_front(const std::map<std::string, cluster::NodeInfo>& nodes) {
    const std::uint32_t own = cluster::node_server_id(setup.node_id);
    std::unordered_map<std::uint32_t, FrontPeer> peers;
    std::set<std::uint32_t> shared;
    for (const auto& [node, info] : nodes) {
        if (node == setup.node_id) {
            continue;
        }
        const std::uint32_t id = cluster::node_server_id(node);
        if (id == own || !peers.emplace(id, FrontPeer{node, info.link}).second) {
            shared.insert(id);
        }
    }
    for (const std::uint32_t id : shared) {
        peers.erase(id);
    }
    std::lock_guard lock(mutex);
    for (const std::uint32_t id : shared) {
        if (!shared_server_ids.contains(id)) {
            log_event(LogLevel::Warning, "node_server_id_shared",
                      {{"server_id", std::to_string(id)},
                       {"effect", "packets for these nodes' connections are not forwarded"}});
        }
    }
    shared_server_ids = std::move(shared);
    front_peers = std::move(peers);
}

bool ClusterNode::forward_packet(Relay::Impl& relay, std::uint32_t server_id,
                                 const asio::ip::udp::endpoint& from, ByteView packet) {
    FrontPeer peer;
    {
        std::lock_guard lock(mutex);
        const auto it = front_peers.find(server_id);
        if (it == front_peers.end()) {
            return false;
        }
        peer = it->second;
    }
    // Until the link is up its packets are dropped, and the client sends them again.
    const auto link = outbound_link(relay, peer.node, peer.link);
    if (!link || packet.size() > MAX_FORWARDED_PACKET_BYTES) {
        return true;
    }
    Bytes item;
    write_u64(item, FORWARDED_PACKET);
    write_forwarded(item, from, packet);
    const std::size_t datagram_room = link->connection.max_datagram_size();
    if (item.size() <= datagram_room) {
        if (link->connection.send_datagram(item)) {
            ++packets_forwarded;
        }
        return true;
    }
    if (datagram_room == 0) {
        return true;  // the link's handshake is not done yet
    }
    if (forward_streams.fetch_add(1) >= MAX_FORWARD_STREAMS) {
        --forward_streams;
        return true;
    }
    // On a stream the mark is followed by a sequence, as an item's tag is.
    item.insert(item.begin() + 8, 8, 0);
    relay.spawn(link->strand, [link, item = std::move(item)](Relay::Impl& r) mutable {
        return r.cluster->forward_on_stream(link, std::move(item));
    });
    return true;
}

asio::awaitable<void> ClusterNode::forward_on_stream(std::shared_ptr<Peer> link, Bytes item) {
    if (auto stream = co_await link->connection.open_uni()) {
        if (co_await stream->write(item, /*fin=*/true)) {
            ++packets_forwarded;
        }
    }
    --forward_streams;
}

void ClusterNode::take_forwarded(Relay::Impl& relay, const Peer& link, WireReader& in) {
    if (link.role == Role::None) {
        return;
    }
    if (const auto forwarded = read_forwarded(in)) {
        ++forwarded_packets_received;
        relay.server.receive_forwarded(forwarded->first, forwarded->second);
    }
}

}  // namespace lumivane::relay
