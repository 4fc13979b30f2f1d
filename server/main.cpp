// lumivane-relay: the relay server every Host and Viewer talks to.
//
//   lumivane-relay --listen HOST:PORT --cert FILE --key FILE [options]   (see RELAY_USAGE)
//   lumivane-relay --config FILE [options]
//   lumivane-relay generate-cert --out DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "connection/quic/certificate.h"
#include "connection/quic/server.h"
#include "server/admin.h"
#include "server/cluster/secret_file.h"
#include "server/greeting.h"
#include "server/health.h"
#include "server/log.h"
#include "server/options.h"
#include "server/relay.h"
#include "server/relay_cluster.h"
#include "server/secrets.h"
#include "server/service_notify.h"

namespace lumivane::relay {
namespace {

using namespace std::chrono_literals;

// A drain closes every connection and waits this long at most for them to go.
constexpr auto DRAIN_LIMIT = 1500ms;

// Prints the message, a blank line and the usage text on standard error. It returns 2, the same
// status `main` gives when run with no arguments.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "lumivane-relay: %s\n\n%s", message.c_str(), RELAY_USAGE);
    return 2;
}

// Created with its final mode, so that a key is never readable by others, not even for a moment;
// an existing file is an error rather than overwritten.
Status write_new_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // With O_CREAT and O_EXCL, open fails if anything already exists at the path, so nothing is
    // overwritten. The mode applies from the moment of creation and can only be narrowed by the
    // umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return fail("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop continues from `written`. EINTR is
    // retried. Any other error, or a zero return, ends the loop, and the shortfall is caught by
    // the size check below.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // fsync must succeed as well as the full write. On any failure the partial file is unlinked,
    // so no half-written key or certificate is left behind.
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        return fail("cannot write " + path.string());
    }
    return {};
}

// Takes exactly `--out DIR`. It writes key.pem and cert.pem into DIR and prints the certificate's
// fingerprint in hex on standard output. Errors go to standard error with status 1.
int generate_cert(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--out") {
        return usage_error("generate-cert takes --out DIR");
    }
    const std::filesystem::path dir(args[1]);
    std::error_code ec;
    // The error is ignored here: if the directory cannot be made, the first file's open fails and
    // reports it.
    std::filesystem::create_directories(dir, ec);
    auto identity = quic::generate_certificate();
    if (!identity) {
        std::fprintf(stderr, "lumivane-relay: %s\n", identity.error().c_str());
        return 1;
    }
    // The fingerprint is computed before either file is written, so a failure here leaves nothing
    // on disk.
    auto fingerprint = quic::certificate_fingerprint(identity->certificate_pem);
    if (!fingerprint) {
        std::fprintf(stderr, "lumivane-relay: %s\n", fingerprint.error().c_str());
        return 1;
    }
    // The key is private to its owner; neither file is overwritten, and a pair is written whole
    // or not at all.
    std::vector<std::filesystem::path> created;
    // The key is written before the certificate. The key gets mode 0600 and the certificate 0644.
    for (const auto& [name, text, mode] :
         {std::tuple{"key.pem", identity->private_key_pem, mode_t{0600}},
          std::tuple{"cert.pem", identity->certificate_pem, mode_t{0644}}}) {
        if (auto written = write_new_file(dir / name, text, mode); !written) {
            std::fprintf(stderr, "lumivane-relay: %s\n", written.error().c_str());
            // Only files this run created are removed. A file whose own write failed was already
            // unlinked by write_new_file, and one that failed to open was never created.
            for (const auto& path : created) {
                ::unlink(path.c_str());
            }
            return 1;
        }
        created.push_back(dir / name);
    }
    // The fingerprint is the only output on standard output, so a script can capture it directly.
    std::printf("%s\n", to_hex(*fingerprint).c_str());
    return 0;
}

// All four steps share one error_code, so the first failure skips the rest and its message is
// returned. reuse_address lets a restarted relay bind the port while old connections on it are
// still closing.
Result<asio::ip::tcp::acceptor> open_acceptor(asio::io_context& io,
                                              const asio::ip::tcp::endpoint& at) {
    asio::ip::tcp::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(at, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail(ec.message());
    }
    return acceptor;
}

std::string fingerprint_text(const quic::CertificateAndKey& identity) {
    auto fingerprint = quic::certificate_fingerprint(identity.certificate_pem);
    // "unknown" is only used in log lines, so a fingerprint failure never stops startup or a
    // reload.
    return fingerprint ? to_hex(*fingerprint) : "unknown";
}

// The certificate and its key, a key that every user can read refused.
Result<quic::CertificateAndKey> read_identity(const RelayOptions& options) {
    // The permission check runs before the files are read, so an exposed key is refused without
    // being loaded.
    if (auto exposed = relay::check_private_file(options.key_path, "key"); !exposed) {
        return fail(exposed.error());
    }
    return quic::read_certificate_files(options.cert_path, options.key_path);
}

// SIGHUP: new connections get the certificate and key now in the files; a pair that does not load
// leaves the running one in place.
void reload_certificate(Relay& relay, const RelayOptions& options) {
    // Readiness is withdrawn for the reload and restored afterwards, whether or not the new pair
    // loaded.
    notify_reloading();
    auto identity = read_identity(options);
    // A read failure is wrapped into a Status so that both failure paths, reading and installing,
    // share the one log line below.
    Status reloaded = identity ? relay.reload_identity(*identity) : Status(fail(identity.error()));
    if (reloaded) {
        log_event(LogLevel::Info, "certificate_reloaded",
                  {{"fingerprint", fingerprint_text(*identity)}});
    } else {
        log_event(LogLevel::Error, "certificate_reload_failed",
                  {{"error", reloaded.error()}, {"kept", "the running certificate"}});
    }
    notify_ready();
}

// The directory, the link's listening socket and the secrets a cluster node needs; the error says
// what is missing.
Result<ClusterSetup> make_cluster_setup(asio::io_context& io, const RelayOptions& options,
                                        const quic::CertificateAndKey& identity) {
    const ClusterOptions& cluster = *options.cluster;
    // A wildcard address cannot be handed to other nodes as a place to connect, and the advertised
    // link address is built from the bound address below.
    if (cluster.node_link.host.is_unspecified()) {
        return fail("--node-link needs the address the other nodes reach, not " +
                    cluster.node_link.host.to_string());
    }
    auto secret = relay::cluster::read_secret_file(cluster.cluster_secret_path, "cluster secret");
    if (!secret) {
        return fail(secret.error());
    }
    relay::cluster::DirectoryConfig directory;
    directory.redis_host = cluster.redis.host.to_string();
    directory.redis_port = cluster.redis.port;
    if (cluster.redis_password_path) {
        auto password =
            relay::cluster::read_secret_file(*cluster.redis_password_path, "Redis password");
        if (!password) {
            return fail(password.error());
        }
        directory.redis_password = std::move(*password);
    }
    directory.node_id = cluster.node_id;
    directory.cluster_secret = *secret;
    // A Session's entry outlives its origin by the grace period: the Host may resume elsewhere.
    directory.session_ttl = options.relay.registry.grace_period;
    // The secret is copied into the directory config above and moved into the setup below. Both
    // hold it.
    auto created = relay::cluster::Directory::create(std::move(directory));
    if (!created) {
        return fail(created.error());
    }
    auto fingerprint = quic::certificate_fingerprint(identity.certificate_pem);
    if (!fingerprint) {
        return fail(fingerprint.error());
    }
    quic::TransportConfig transport = options.transport;
    // The node link uses its own ALPN, so its connections are told apart from clients' on the same
    // transport settings.
    transport.alpn = NODE_LINK_ALPN;
    // One link carries the items of many Sessions at once.
    transport.max_streams_uni = 1000;
    auto server = quic::Server::listen(
        io.get_executor(), {cluster.node_link.host, cluster.node_link.port}, identity, transport);
    if (!server) {
        return fail("cannot listen on the node link: " + server.error().text);
    }
    // The bound endpoint supplies the actual port when port 0 was asked. IPv6 addresses are
    // bracketed so that HOST:PORT stays parseable, e.g. "[::1]:4433".
    const auto bound = server->local_endpoint();
    const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                     : bound.address().to_string();
    ClusterSetup setup{std::move(*created),
                       cluster.node_id,
                       std::move(*server),
                       host + ":" + std::to_string(bound.port()),
                       std::move(*secret),
                       *fingerprint,
                       transport};
    return setup;
}

// Pings the service manager at once and then every `interval`. Timer errors are swallowed through
// redirect_error, so the loop never throws and runs until the io_context stops.
asio::awaitable<void> feed_watchdog(std::chrono::microseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        notify_watchdog();
        timer.expires_after(interval);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Startup order matters: options, then logging, then identity, then UDP, TCP greeting and admin
// listeners, then the cluster, the relay and the signal handlers. Readiness is signalled last. Any
// startup failure logs start_failed and returns 1 before the io_context runs.
int serve(const std::vector<std::string>& args) {
    auto parsed = parse_relay_options(args);
    if (!parsed) {
        return usage_error(parsed.error());
    }
    const RelayOptions options = std::move(*parsed);
    // Logging is configured before the first log_event, so even start_failed lines use the chosen
    // level and format.
    set_log_level(options.log_level);
    set_log_format(options.log_format);

    auto identity = read_identity(options);
    if (!identity) {
        log_event(LogLevel::Error, "start_failed", {{"error", identity.error()}});
        return 1;
    }

    asio::io_context io;
    const auto [address, port] = options.listen;
    quic::TransportConfig client_transport = options.transport;
    if (options.cluster) {
        // So that any node can pass a client's packet to the node that holds its connection.
        client_transport.server_id = relay::cluster::node_server_id(options.cluster->node_id);
    }
    auto server =
        quic::Server::listen(io.get_executor(), {address, port}, *identity, client_transport);
    if (!server) {
        log_event(LogLevel::Error, "start_failed",
                  {{"error", "cannot listen on UDP: " + server.error().text}});
        return 1;
    }
    const unsigned short bound_port = server->local_endpoint().port();
    // The TCP greeting listens on the same number as the UDP port actually bound, so a client
    // needs only one port.
    auto greeting = open_acceptor(io, {address, bound_port});
    if (!greeting) {
        log_event(LogLevel::Error, "start_failed",
                  {{"error", "cannot listen on TCP: " + greeting.error()}});
        return 1;
    }
    std::optional<asio::ip::tcp::acceptor> admin;
    if (options.admin) {
        auto opened = open_acceptor(io, {options.admin->host, options.admin->port});
        if (!opened) {
            log_event(LogLevel::Error, "start_failed",
                      {{"error", "cannot listen on the admin address: " + opened.error()}});
            return 1;
        }
        admin = std::move(*opened);
    }

    // A relay that can no longer receive must not look alive: it exits so that its supervisor
    // restarts it. Transient errors are only logged, summed up once a second.
    std::atomic<int> exit_code{0};
    // exit_code is atomic because the callback sets it while the io_context runs, and `serve`
    // reads it after the run returns. io.stop ends every thread's run call.
    server->on_socket_trouble([&](const quic::SocketTrouble& trouble) {
        if (!trouble.fatal) {
            log_event(LogLevel::Warning, "udp_receive_errors",
                      {{"error", trouble.text}, {"count", trouble.count}});
            return;
        }
        log_event(LogLevel::Error, "udp_socket_failed",
                  {{"error", trouble.text}, {"action", "exiting"}});
        exit_code = 1;
        io.stop();
    });
    std::optional<ClusterSetup> cluster;
    if (options.cluster) {
        auto setup = make_cluster_setup(io, options, *identity);
        if (!setup) {
            log_event(LogLevel::Error, "start_failed", {{"error", setup.error()}});
            return 1;
        }
        cluster = std::move(*setup);
    }
    // The QUIC server is moved into the Relay. Cluster setup has already succeeded, so a failed
    // cluster start never creates a Relay.
    Relay relay(io.get_executor(), std::move(*server), options.relay);
    if (cluster) {
        log_event(LogLevel::Info, "cluster_node",
                  {{"node", cluster->node_id}, {"link", cluster->link_address}});
        relay.join_cluster(std::move(*cluster));
    }
    // The coroutines are detached and live until the io_context stops.
    asio::co_spawn(io, relay.run(), asio::detached);
    asio::co_spawn(io, serve_greeting(*greeting), asio::detached);
    if (admin) {
        ReadinessLimits limits{options.relay.registry.max_sessions, options.max_resident_bytes};
        asio::co_spawn(io, serve_admin(*admin, relay_admin_handler(relay, limits)), asio::detached);
    }

    // SIGTERM and SIGINT drain: health checks see 503, every connection gets an application
    // close, and the process exits once they are gone (or the limit passes).
    asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    asio::steady_timer drain_timer(io);
    // ec is set when the wait is cancelled, for instance as the signal_set is destroyed, and then
    // nothing is done.
    stop_signals.async_wait([&](std::error_code ec, int signal) {
        if (ec) {
            return;
        }
        log_event(LogLevel::Info, "stopping",
                  {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
        // A second signal does not wait for the drain.
        stop_signals.async_wait([&](std::error_code again, int) {
            if (!again) {
                log_event(LogLevel::Warning, "stopping_now", {});
                io.stop();
            }
        });
        notify_stopping();
        // Draining is started before the relay stops and before the greeting acceptor closes, so
        // health checks report the drain while connections are being closed.
        relay.start_draining();
        relay.stop();
        std::error_code ignored;
        greeting->close(ignored);
        const auto give_up = std::chrono::steady_clock::now() + DRAIN_LIMIT;
        // Polls every 20ms until no connection is open or the deadline passes. With the 1500ms
        // limit, that is at most about 75 polls before io.stop.
        std::function<void(std::error_code)> check = [&, give_up](std::error_code) {
            if (relay.metrics().connections_open == 0 ||
                std::chrono::steady_clock::now() >= give_up) {
                io.stop();
                return;
            }
            drain_timer.expires_after(20ms);
            drain_timer.async_wait(check);
        };
        // The first check runs at once, so a relay with no open connections stops without waiting.
        check({});
    });
    asio::signal_set reload_signals(io, SIGHUP);
    // The handler re-arms itself after each reload, so every SIGHUP triggers one reload.
    std::function<void(std::error_code, int)> on_reload = [&](std::error_code ec, int) {
        if (ec) {
            return;
        }
        reload_certificate(relay, options);
        reload_signals.async_wait(on_reload);
    };
    reload_signals.async_wait(on_reload);
    // The watchdog is only fed when watchdog_interval returns a value.
    if (const auto interval = watchdog_interval()) {
        asio::co_spawn(io, feed_watchdog(*interval), asio::detached);
    }

    log_event(LogLevel::Info, "certificate", {{"fingerprint", fingerprint_text(*identity)}});
    log_event(LogLevel::Info, "listening",
              {{"address", address.to_string()},
               {"port", bound_port},
               {"quic", "udp"},
               {"greeting", "tcp"}});
    if (admin) {
        log_event(LogLevel::Info, "admin_listening",
                  {{"address", options.admin->host.to_string()},
                   {"port", admin->local_endpoint().port()}});
        // The warning is logged only for an admin address that relay::private_address does not
        // accept.
        if (!relay::private_address(options.admin->host)) {
            // It has no authentication: anyone who reaches it reads the relay's figures and can
            // keep its probes waiting.
            log_event(LogLevel::Warning, "admin_public",
                      {{"address", options.admin->host.to_string()},
                       {"advice", "bind the admin port to loopback or a private address"}});
        }
    }
    // Readiness is announced only after every listener is open and every handler is armed.
    notify_ready();

    // hardware_concurrency may return 0, hence the floor of 1. The main thread is one of the
    // runners, so the workers start at 1. For example, 8 cores gives 7 workers plus main.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&] { io.run(); });
    }
    // Returns once io.stop is called by a finished drain, a second signal or a fatal socket error.
    // Every worker's run returns too, so all the joins below complete.
    io.run();
    for (auto& t : workers) {
        t.join();
    }
    log_event(LogLevel::Info, "stopped");
    // This is 1 only after a fatal UDP socket error. A signalled stop returns 0.
    return exit_code;
}

}  // namespace
}  // namespace lumivane::relay

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // generate-cert is checked first, so its own arguments never reach the relay's option parser.
    if (!args.empty() && args[0] == "generate-cert") {
        return lumivane::relay::generate_cert({args.begin() + 1, args.end()});
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        // With no arguments, the usage goes to standard error with status 2. With --help or -h, it
        // goes to standard output with status 0.
        std::fputs(lumivane::relay::RELAY_USAGE, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    return lumivane::relay::serve(args);
}
