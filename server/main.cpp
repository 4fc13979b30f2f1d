// lumivane-relay: the relay server every Host and Viewer talks to.
//
//   lumivane-relay --listen HOST:PORT --cert FILE --key FILE [--grace-period SECONDS]
//                  [--max-viewers N] [--max-sessions N] [--max-connections N]
//                  [--min-version VERSION] [--log-level debug|info|warning|error]
//   lumivane-relay generate-cert --out DIR
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "connection/quic/certificate.h"
#include "connection/quic/server.h"
#include "server/greeting.h"
#include "server/log.h"
#include "server/relay.h"
#include "server/version.h"

namespace lumivane::relay {
namespace {

constexpr const char* USAGE =
    "usage: lumivane-relay --listen HOST:PORT --cert FILE --key FILE [options]\n"
    "       lumivane-relay generate-cert --out DIR\n"
    "\n"
    "options:\n"
    "  --grace-period SECONDS   how long a Session waits for its Host to resume (default 60)\n"
    "  --max-viewers N          Viewers per Session (default 16)\n"
    "  --max-sessions N         Sessions at once (default 1000)\n"
    "  --max-connections N      connections at once (default 4096)\n"
    "  --min-version VERSION    ask older apps to update (PleaseUpdate)\n"
    "  --log-level LEVEL        debug, info, warning or error (default info)\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "lumivane-relay: %s\n\n%s", message.c_str(), USAGE);
    return 2;
}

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

// HOST:PORT, with an IPv6 address in brackets.
Result<std::pair<asio::ip::address, unsigned short>> parse_listen(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("--listen takes HOST:PORT");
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
        return fail("--listen needs an IP address, not \"" + host + "\"");
    }
    auto port = parse_number("the port", text.substr(colon + 1), 65535);
    if (!port) {
        return fail(port.error());
    }
    return std::pair{address, static_cast<unsigned short>(*port)};
}

Status write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    std::FILE* file = std::fopen(path.c_str(), "wx");
    if (!file) {
        return fail("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    ::chmod(path.c_str(), mode);
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !ok) {
        return fail("cannot write " + path.string());
    }
    return {};
}

int generate_cert(const std::vector<std::string_view>& args) {
    if (args.size() != 2 || args[0] != "--out") {
        return usage_error("generate-cert takes --out DIR");
    }
    const std::filesystem::path dir(args[1]);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto identity = quic::generate_certificate();
    if (!identity) {
        std::fprintf(stderr, "lumivane-relay: %s\n", identity.error().c_str());
        return 1;
    }
    auto fingerprint = quic::certificate_fingerprint(identity->certificate_pem);
    if (!fingerprint) {
        std::fprintf(stderr, "lumivane-relay: %s\n", fingerprint.error().c_str());
        return 1;
    }
    // The key is private to its owner; neither file is overwritten.
    for (const auto& [name, text, mode] :
         {std::tuple{"key.pem", identity->private_key_pem, mode_t{0600}},
          std::tuple{"cert.pem", identity->certificate_pem, mode_t{0644}}}) {
        if (auto written = write_file(dir / name, text, mode); !written) {
            std::fprintf(stderr, "lumivane-relay: %s\n", written.error().c_str());
            return 1;
        }
    }
    std::printf("%s\n", to_hex(*fingerprint).c_str());
    return 0;
}

int serve(const std::vector<std::string_view>& args) {
    std::map<std::string_view, std::string_view> options;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size() || !args[i].starts_with("--")) {
            return usage_error("unexpected argument \"" + std::string(args[i]) + "\"");
        }
        options[args[i]] = args[i + 1];
    }
    static const std::vector<std::string_view> KNOWN = {
        "--listen",          "--cert",        "--key",
        "--grace-period",    "--max-viewers", "--max-sessions",
        "--max-connections", "--min-version", "--log-level"};
    for (const auto& [name, value] : options) {
        if (std::find(KNOWN.begin(), KNOWN.end(), name) == KNOWN.end()) {
            return usage_error("unknown option " + std::string(name));
        }
    }
    for (const char* required : {"--listen", "--cert", "--key"}) {
        if (!options.contains(required)) {
            return usage_error(std::string(required) + " is required");
        }
    }
    auto listen = parse_listen(options["--listen"]);
    if (!listen) {
        return usage_error(listen.error());
    }

    RelayConfig config;
    quic::TransportConfig transport;
    const auto number = [&](std::string_view name, unsigned long max, auto apply) -> bool {
        if (!options.contains(name)) {
            return true;
        }
        auto value = parse_number(name, options[name], max);
        if (!value) {
            usage_error(value.error());
            return false;
        }
        apply(*value);
        return true;
    };
    if (!number("--grace-period", 86400,
                [&](auto v) { config.registry.grace_period = std::chrono::seconds(v); }) ||
        !number("--max-viewers", 255, [&](auto v) { config.registry.max_viewers = v; }) ||
        !number("--max-sessions", 1'000'000, [&](auto v) { config.registry.max_sessions = v; }) ||
        !number("--max-connections", 1'000'000, [&](auto v) { transport.max_connections = v; })) {
        return 2;
    }
    if (options.contains("--min-version")) {
        if (!parse_version(options["--min-version"])) {
            return usage_error("--min-version takes a version such as 2026.10.26-5");
        }
        config.minimum_version = std::string(options["--min-version"]);
    }
    if (options.contains("--log-level")) {
        const std::string_view level = options["--log-level"];
        if (level == "debug") {
            set_log_level(LogLevel::Debug);
        } else if (level == "info") {
            set_log_level(LogLevel::Info);
        } else if (level == "warning") {
            set_log_level(LogLevel::Warning);
        } else if (level == "error") {
            set_log_level(LogLevel::Error);
        } else {
            return usage_error("--log-level takes debug, info, warning or error");
        }
    }

    auto identity =
        quic::read_certificate_files(std::string(options["--cert"]), std::string(options["--key"]));
    if (!identity) {
        log(LogLevel::Error, identity.error());
        return 1;
    }

    asio::io_context io;
    const auto [address, port] = *listen;
    auto server = quic::Server::listen(io.get_executor(), {address, port}, *identity, transport);
    if (!server) {
        log(LogLevel::Error, "cannot listen on UDP: " + server.error().text);
        return 1;
    }
    const unsigned short bound_port = server->local_endpoint().port();
    asio::ip::tcp::acceptor greeting(io);
    std::error_code ec;
    const asio::ip::tcp::endpoint tcp_endpoint(address, bound_port);
    greeting.open(tcp_endpoint.protocol(), ec);
    if (!ec)
        greeting.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        greeting.bind(tcp_endpoint, ec);
    if (!ec)
        greeting.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log(LogLevel::Error, "cannot listen on TCP: " + ec.message());
        return 1;
    }

    Relay relay(io.get_executor(), std::move(*server), config);
    asio::co_spawn(io, relay.run(), asio::detached);
    asio::co_spawn(io, serve_greeting(greeting), asio::detached);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code, int signal) {
        log(LogLevel::Info,
            std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        relay.stop();
        greeting.close();
        io.stop();
    });

    if (auto fingerprint = quic::certificate_fingerprint(identity->certificate_pem)) {
        log(LogLevel::Info, "certificate " + to_hex(*fingerprint));
    }
    log(LogLevel::Info, "listening on " + address.to_string() + " port " +
                            std::to_string(bound_port) + " (QUIC on UDP, greeting on TCP)");

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&] { io.run(); });
    }
    io.run();
    for (auto& t : workers) {
        t.join();
    }
    return 0;
}

}  // namespace
}  // namespace lumivane::relay

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "generate-cert") {
        return lumivane::relay::generate_cert({args.begin() + 1, args.end()});
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(lumivane::relay::USAGE, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    return lumivane::relay::serve(args);
}
