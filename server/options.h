// The relay's command line, and the configuration file that holds the same options one a line
// (for the service unit). Parsing only: nothing here opens a file but the configuration file.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connection/quic/transport_config.h"
#include "server/log.h"
#include "server/relay.h"

namespace lumivane::relay {

struct Address {
    asio::ip::address host;
    unsigned short port = 0;
};

// Joining a cluster of relays that share a directory in Redis.
struct ClusterOptions {
    Address redis;
    std::optional<std::string> redis_password_path;
    std::string node_id;  // the host name unless given
    Address node_link;    // where other nodes reach this one (port 0: any free port)
    std::string cluster_secret_path;
};

struct RelayOptions {
    Address listen;
    std::string cert_path;
    std::string key_path;
    RelayConfig relay;
    quic::TransportConfig transport;
    LogLevel log_level = LogLevel::Info;
    LogFormat log_format = LogFormat::Text;
    std::optional<Address> admin;
    // Above this resident size the relay reports itself not ready.
    std::optional<std::uint64_t> max_resident_bytes;
    std::optional<ClusterOptions> cluster;  // none: a relay on its own
};

extern const char* const RELAY_USAGE;

// HOST:PORT with an IP address (IPv6 in brackets) or localhost.
Result<Address> parse_address(std::string_view option, std::string_view text);

// `args` are the words after the program name. `--config FILE` reads options from FILE at that
// place; later options override earlier ones.
Result<RelayOptions> parse_relay_options(const std::vector<std::string>& args);

// The words of a configuration file's text: one option and its value a line, for example
// "--listen 0.0.0.0:443" (the dashes may be left out); blank lines and lines starting with # are
// skipped.
Result<std::vector<std::string>> config_file_words(std::string_view text);

}  // namespace lumivane::relay
