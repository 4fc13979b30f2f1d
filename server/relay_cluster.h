// What a relay needs to be a node of a cluster: the directory in Redis, and its link to the other
// nodes. Every node serves the same certificate, so a node trusts a link peer that presents it.
#pragma once

#include <memory>
#include <string>

#include "connection/pinning/server_setting.h"
#include "connection/quic/server.h"
#include "server/cluster/directory.h"

namespace lumivane::relay {

// The link's own application protocol, so that a client can never talk to it by mistake.
inline constexpr char NODE_LINK_ALPN[] = "vorirozad-node";

struct ClusterSetup {
    std::unique_ptr<cluster::Directory> directory;
    std::string node_id;
    // Accepts other nodes' links (its TransportConfig has NODE_LINK_ALPN).
    quic::Server link_server;
    // HOST:PORT of `link_server` as other nodes reach it.
    std::string link_address;
    // The secret every node shares: a node proves with it that it belongs to the cluster when it
    // opens a link (the link's TLS, pinned to the cluster's certificate, keeps it from others).
    std::string link_secret;
    // The cluster's certificate, which every link peer must present.
    Fingerprint fingerprint{};
    quic::TransportConfig link_transport;
    // Announcing this node and refreshing its Sessions' entries.
    std::chrono::milliseconds refresh_interval{2'500};
};

}  // namespace lumivane::relay
