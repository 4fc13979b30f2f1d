/*
 * Turns the words after the program name into RelayOptions. parse_relay_options first replaces
 * each --config FILE, where it stands, with the words config_file_words reads from FILE. It then
 * pairs the words into a map from option to value, in which a later repeat overwrites an earlier
 * one. After that it rejects unknown names and converts each known option into its field:
 * addresses through parse_address, numbers through parse_number with a ceiling per option, and the
 * cluster options as one group. Parsing stops at the first failure, which returns fail() with a
 * message naming the option. The map's string_views point into the expanded vector, which must
 * outlive them.
 */
#include "server/options.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "server/version.h"

namespace lumivane::relay {

// The defaults printed here are not applied in this file: an option left out keeps whatever value
// RelayOptions and its members start with.
const char* const RELAY_USAGE =
    "usage: lumivane-relay --listen HOST:PORT --cert FILE --key FILE [options]\n"
    "       lumivane-relay --config FILE [options]\n"
    "       lumivane-relay generate-cert --out DIR\n"
    "\n"
    "options:\n"
    "  --config FILE            read options from FILE, one \"--option value\" a line\n"
    "  --grace-period SECONDS   how long a Session waits for its Host to resume (default 60)\n"
    "  --max-viewers N          Viewers per Session (default 16)\n"
    "  --max-sessions N         Sessions at once (default 1000)\n"
    "  --max-connections N      connections at once (default 4096)\n"
    "  --max-connections-per-address N\n"
    "                           connections at once from one IP address (default 64; 0: no cap)\n"
    "  --max-handshakes N       handshakes in progress at once (default 1024; 0: no cap)\n"
    "  --retry-from-handshakes N\n"
    "                           with this many handshakes in progress, new clients first prove\n"
    "                           their address with a QUIC Retry (default 64; 0: always)\n"
    "  --sessions-per-address N live Sessions hosted from one address (default 16)\n"
    "  --media-budget-mb N      media the relay holds at once; beyond it items are dropped and\n"
    "                           no Session starts past three quarters (default 1024)\n"
    "  --keyframe-cache-kb N    per Session, its newest keyframe and what followed, sent at once\n"
    "                           to a Viewer who joins (default 4096; 0: off, Joins ask the Host)\n"
    "  --min-version VERSION    ask older apps to update (PleaseUpdate)\n"
    "  --admin HOST:PORT        serve /metrics, /livez and /readyz over HTTP there (default off)\n"
    "  --max-resident-mb N      report not ready above this much resident memory\n"
    "  --redis HOST:PORT        join the cluster whose directory this Redis holds; needs\n"
    "                           --node-link and --cluster-secret-file\n"
    "  --redis-password-file FILE\n"
    "                           the Redis password (AUTH), read from FILE\n"
    "  --node-id NAME           this node's name in the cluster (default: the host name)\n"
    "  --node-link HOST:PORT    where the other nodes reach this one (all nodes serve one\n"
    "                           certificate)\n"
    "  --cluster-secret-file FILE\n"
    "                           the secret, shared by every node, that keys the resume\n"
    "                           tokens' hashes in Redis\n"
    "  --log-level LEVEL        debug, info, warning or error (default info)\n"
    "  --log-format FORMAT      text (key=value) or json (default text)\n"
    "\n"
    "SIGHUP reloads the certificate and key; SIGTERM ends every connection (Hosts resume\n"
    "when the relay is back) and exits; a second SIGTERM exits at once.\n";

namespace {

// from_chars must consume the whole text, so "12x" and an empty text fail. "-1" also fails,
// because an unsigned parse does not accept a sign. A value beyond unsigned long sets ec, and one
// above max fails the last test. Each of these gives the same message, which names the option.
Result<unsigned long> parse_number(std::string_view name, std::string_view text,
                                   unsigned long max) {
    unsigned long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value > max) {
        return fail(std::string(name) + " takes a whole number up to " + std::to_string(max) +
                    ", not \"" + std::string(text) + "\"");
    }
    return value;
}

// Depth 0 is the command line and depth 1 a file's words, so a --config inside a file is refused.
// The file's words replace --config FILE in place. Because later options win, command-line options
// after --config override the file, and those before it are overridden by the file.
Result<std::vector<std::string>> expand_config(const std::vector<std::string>& args, int depth) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") {
            out.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) {
            return fail("--config takes a file");
        }
        // This check comes before the file is opened, so a nested configuration file is refused
        // without being read.
        if (depth > 0) {
            return fail("a configuration file cannot name another one");
        }
        const std::string& path = args[++i];
        std::ifstream file(path);
        if (!file) {
            return fail("cannot read the configuration file " + path);
        }
        std::stringstream text;
        text << file.rdbuf();
        auto words = config_file_words(text.str());
        if (!words) {
            return fail(path + ": " + words.error());
        }
        auto expanded = expand_config(*words, depth + 1);
        if (!expanded) {
            return fail(expanded.error());
        }
        out.insert(out.end(), expanded->begin(), expanded->end());
    }
    return out;
}

std::string host_name() {
    // Passing one byte less than the buffer leaves its last byte zero, so the name stays
    // terminated even if gethostname truncates it. On failure the result is an empty string.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

// The map is non-const only so that operator[] can be used; every key read this way is checked
// with contains first, so nothing is inserted. Without --redis, any other cluster option is an
// error, reported one at a time in the order listed. With --redis, --node-link and
// --cluster-secret-file are both required, while the password file and node id are optional.
Result<std::optional<ClusterOptions>> parse_cluster_options(
    std::map<std::string_view, std::string_view>& options) {
    if (!options.contains("--redis")) {
        for (const char* option :
             {"--redis-password-file", "--node-id", "--node-link", "--cluster-secret-file"}) {
            if (options.contains(option)) {
                return fail(std::string(option) + " needs --redis");
            }
        }
        return std::optional<ClusterOptions>();
    }
    for (const char* required : {"--node-link", "--cluster-secret-file"}) {
        if (!options.contains(required)) {
            return fail(std::string("--redis needs ") + required);
        }
    }
    ClusterOptions out;
    auto redis = parse_address("--redis", options["--redis"]);
    if (!redis) {
        return fail(redis.error());
    }
    out.redis = *redis;
    auto link = parse_address("--node-link", options["--node-link"]);
    if (!link) {
        return fail(link.error());
    }
    out.node_link = *link;
    if (options.contains("--redis-password-file")) {
        out.redis_password_path = std::string(options["--redis-password-file"]);
    }
    out.cluster_secret_path = options["--cluster-secret-file"];
    out.node_id = options.contains("--node-id") ? std::string(options["--node-id"]) : host_name();
    return std::optional(std::move(out));
}

}  // namespace

// Splits at the last colon, so "[::1]:9477" gives the host "[::1]" and the port "9477". The
// brackets are then stripped, leaving "::1". Only the literal "localhost" is mapped to 127.0.0.1.
// make_address accepts only numeric addresses, so any other name, such as "example.org", fails.
// The port may be anything from 0 to 65535, and its error message says "the port" rather than
// naming the option.
Result<Address> parse_address(std::string_view option, std::string_view text) {
    const std::string name(option);
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return fail(name + " takes HOST:PORT");
    }
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return fail(name + " needs an IP address, not \"" + host + "\"");
    }
    auto port = parse_number("the port", text.substr(colon + 1), 65535);
    if (!port) {
        return fail(port.error());
    }
    return Address{address, static_cast<unsigned short>(*port)};
}

// Each line is trimmed of spaces, tabs and carriage returns, so CRLF files read like LF ones. The
// first run of non-blank characters is the name, and everything after the following blanks is the
// value, inner spaces included. For example, "  cert /etc/x.pem  " gives "--cert" and
// "/etc/x.pem". A '#' counts only at the start of a line; later on a line it is part of the value.
// line_number counts every line, skipped ones too, so errors point at the real line.
Result<std::vector<std::string>> config_file_words(std::string_view text) {
    std::vector<std::string> words;
    int line_number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no newline left, the rest of the text is the last line and text becomes empty, so a
        // final line without '\n' is still read.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++line_number;
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.front())) {
            line.remove_prefix(1);
        }
        while (!line.empty() && blank(line.back())) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::size_t gap = 0;
        while (gap < line.size() && !blank(line[gap])) {
            ++gap;
        }
        std::string_view name = line.substr(0, gap);
        std::string_view value = line.substr(gap);
        while (!value.empty() && blank(value.front())) {
            value.remove_prefix(1);
        }
        if (value.empty()) {
            return fail("line " + std::to_string(line_number) + " has an option without a value");
        }
        words.push_back(name.starts_with("--") ? std::string(name) : "--" + std::string(name));
        words.emplace_back(value);
    }
    return words;
}

Result<RelayOptions> parse_relay_options(const std::vector<std::string>& command_line) {
    auto expanded = expand_config(command_line, 0);
    if (!expanded) {
        return fail(expanded.error());
    }
    const std::vector<std::string>& args = *expanded;
    std::map<std::string_view, std::string_view> options;
    // Words are taken in pairs. A trailing lone word, or a word in option position without "--",
    // fails with that word in the message. Plain assignment means the last value given for a
    // repeated option is kept.
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size() || !args[i].starts_with("--")) {
            return fail("unexpected argument \"" + args[i] + "\"");
        }
        options[args[i]] = args[i + 1];
    }
    static const std::vector<std::string_view> KNOWN = {"--listen",
                                                        "--cert",
                                                        "--key",
                                                        "--grace-period",
                                                        "--max-viewers",
                                                        "--max-sessions",
                                                        "--max-connections",
                                                        "--min-version",
                                                        "--log-level",
                                                        "--log-format",
                                                        "--admin",
                                                        "--max-resident-mb",
                                                        "--max-connections-per-address",
                                                        "--max-handshakes",
                                                        "--retry-from-handshakes",
                                                        "--sessions-per-address",
                                                        "--media-budget-mb",
                                                        "--redis",
                                                        "--redis-password-file",
                                                        "--node-id",
                                                        "--node-link",
                                                        "--cluster-secret-file",
                                                        "--keyframe-cache-kb"};
    // std::map iterates in name order, so when there are several unknown options the
    // alphabetically first one is reported.
    for (const auto& [name, value] : options) {
        if (std::find(KNOWN.begin(), KNOWN.end(), name) == KNOWN.end()) {
            return fail("unknown option " + std::string(name));
        }
    }
    // --listen is checked before --cert and --key, so with all three missing the message names
    // --listen.
    for (const char* required : {"--listen", "--cert", "--key"}) {
        if (!options.contains(required)) {
            return fail(std::string(required) + " is required");
        }
    }
    RelayOptions out;
    auto listen = parse_address("--listen", options["--listen"]);
    if (!listen) {
        return fail(listen.error());
    }
    out.listen = *listen;
    out.cert_path = options["--cert"];
    out.key_path = options["--key"];
    if (options.contains("--admin")) {
        auto admin = parse_address("--admin", options["--admin"]);
        if (!admin) {
            return fail(admin.error());
        }
        out.admin = *admin;
    }

    if (auto cluster = parse_cluster_options(options); !cluster) {
        return fail(cluster.error());
    } else {
        out.cluster = std::move(*cluster);
    }

    std::optional<std::string> error;
    // Each call parses only an option that is present, and does nothing once an earlier call has
    // failed, so the first bad number's message is the one returned. The ceilings keep each value
    // within the field it is written to: --max-viewers up to 255, --grace-period up to one day of
    // seconds.
    const auto number = [&](std::string_view name, unsigned long max, auto apply) {
        if (error || !options.contains(name)) {
            return;
        }
        auto value = parse_number(name, options[name], max);
        if (!value) {
            error = value.error();
            return;
        }
        apply(*value);
    };
    number("--grace-period", 86400,
           [&](auto v) { out.relay.registry.grace_period = std::chrono::seconds(v); });
    number("--max-viewers", 255, [&](auto v) { out.relay.registry.max_viewers = v; });
    number("--max-sessions", 1'000'000, [&](auto v) { out.relay.registry.max_sessions = v; });
    number("--max-connections", 1'000'000, [&](auto v) { out.transport.max_connections = v; });
    number("--max-connections-per-address", 1'000'000,
           [&](auto v) { out.transport.max_connections_per_address = v; });
    number("--max-handshakes", 1'000'000, [&](auto v) { out.transport.max_handshakes = v; });
    number("--retry-from-handshakes", 1'000'000,
           [&](auto v) { out.transport.retry_from_handshakes = v; });
    number("--sessions-per-address", 1'000'000,
           [&](auto v) { out.relay.budgets.sessions_per_address = v; });
    number("--media-budget-mb", 1'000'000,
           [&](auto v) { out.relay.budgets.process_bytes = static_cast<std::size_t>(v) << 20; });
    // Shifting by 10 turns kilobytes into bytes. Only 0 also zeroes the item count, turning the
    // cache off; any other value leaves the item count as it started.
    number("--keyframe-cache-kb", 1'000'000, [&](auto v) {
        out.relay.budgets.keyframe_cache_bytes = static_cast<std::size_t>(v) << 10;
        if (v == 0) {
            out.relay.budgets.keyframe_cache_items = 0;
        }
    });
    number("--max-resident-mb", 1'000'000,
           [&](auto v) { out.max_resident_bytes = std::uint64_t{v} << 20; });
    if (error) {
        return fail(*error);
    }
    if (options.contains("--min-version")) {
        // The version is checked for form with parse_version but stored exactly as written.
        if (!parse_version(options["--min-version"])) {
            return fail("--min-version takes a version such as 2026.10.26-5");
        }
        out.relay.minimum_version = std::string(options["--min-version"]);
    }
    if (options.contains("--log-level")) {
        static const std::map<std::string_view, LogLevel> LEVELS = {{"debug", LogLevel::Debug},
                                                                    {"info", LogLevel::Info},
                                                                    {"warning", LogLevel::Warning},
                                                                    {"error", LogLevel::Error}};
        const auto it = LEVELS.find(options["--log-level"]);
        if (it == LEVELS.end()) {
            return fail("--log-level takes debug, info, warning or error");
        }
        out.log_level = it->second;
    }
    if (options.contains("--log-format")) {
        const std::string_view format = options["--log-format"];
        if (format != "text" && format != "json") {
            return fail("--log-format takes text or json");
        }
        // By this point format is known to be "text" or "json", so anything that is not "json" is
        // Text.
        out.log_format = format == "json" ? LogFormat::Json : LogFormat::Text;
    }
    return out;
}

}  // namespace lumivane::relay
