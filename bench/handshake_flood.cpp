// A handshake flood against the relay: one process sends real Initial packets (each a fresh
// connection with its own key share, as a flooding tool would make them) and never answers, as a
// sender of spoofed addresses cannot. Printed per setting: the relay's CPU time and peak resident
// memory over the flood, and how long an honest client's handshake takes in the middle of it.
//
//   handshake_flood --relay build/server/lumivane-relay [--rate 2000] [--seconds 5]
//
// Every packet comes from 127.0.0.1, so the per-address cap is lifted here to stand for many
// spoofed addresses; the settings differ only in when a Retry is asked for.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "connection/pinning/pinning.h"
#include "connection/pinning/server_setting.h"
#include "connection/quic/connection.h"
#include "tests/support/relay_process.h"

namespace lumivane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

void random_bytes(std::uint8_t* data, std::size_t size) {
    gnutls_rnd(GNUTLS_RND_NONCE, data, size);
}

void rand_callback(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    random_bytes(dest, size);
}

int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

struct Maker {
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_conn* conn = nullptr;
};

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Maker*>(ref->user_data)->conn;
}

// One client's first Initial packet (1200 bytes, a ClientHello with a fresh key share).
Bytes make_initial(const asio::ip::udp::endpoint& to) {
    Maker maker;
    maker.ref = {conn_of, &maker};
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    ngtcp2_crypto_gnutls_configure_client_session(session);
    gnutls_session_set_ptr(session, &maker.ref);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("vorirozad")), 9};
    gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = rand_callback;
    callbacks.get_new_connection_id = new_cid;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    params.initial_max_data = 1 << 20;
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 16;
    random_bytes(dcid.data, dcid.datalen);
    random_bytes(scid.data, scid.datalen);
    const asio::ip::udp::endpoint from(asio::ip::address_v4::loopback(), 9);
    ngtcp2_path path{
        {const_cast<ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
        {const_cast<ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size())},
        nullptr};
    Bytes packet(1500);
    if (ngtcp2_conn_client_new(&maker.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, nullptr, &maker) == 0) {
        ngtcp2_conn_set_tls_native_handle(maker.conn, session);
        const ngtcp2_ssize n = ngtcp2_conn_write_pkt(maker.conn, nullptr, nullptr, packet.data(),
                                                     packet.size(), now_ns());
        packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        ngtcp2_conn_del(maker.conn);
    } else {
        packet.clear();
    }
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    return packet;
}

double peak_resident_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;  // kB
        }
    }
    return 0;
}

// How long an honest client's handshake takes; none when it fails.
std::optional<double> honest_handshake_ms(const asio::ip::udp::endpoint& relay,
                                          const Fingerprint& fingerprint) {
    asio::io_context io;
    const auto start = Clock::now();
    auto connection = quic::Connection::connect(io.get_executor(), relay,
                                                std::make_shared<PinnedCertificate>(fingerprint));
    if (!connection) {
        return std::nullopt;
    }
    std::optional<double> ms;
    auto wait = [&]() -> asio::awaitable<void> {
        auto handshake = co_await connection->handshake();
        if (handshake) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        io.stop();
    };
    asio::co_spawn(io, wait(), asio::detached);
    io.run_for(15s);
    connection->close(0);
    io.restart();
    io.run_for(100ms);
    return ms;
}

int run(const std::map<std::string, std::string>& options) {
    const auto option = [&](const char* name, const char* fallback) {
        auto it = options.find(name);
        return it == options.end() ? std::string(fallback) : it->second;
    };
    const std::string relay_path = option("--relay", "");
    if (relay_path.empty()) {
        std::fprintf(stderr, "usage: handshake_flood --relay PATH [--rate N] [--seconds S]\n");
        return 2;
    }
    const int rate = std::stoi(option("--rate", "2000"));
    const double seconds = std::stod(option("--seconds", "5"));
    const std::size_t count = static_cast<std::size_t>(rate * seconds);

    std::printf("handshake flood: %d Initial packets a second for %.0f s from one process\n", rate,
                seconds);
    std::printf("%-34s %10s %12s %14s\n", "relay setting", "CPU s", "peak RSS MB", "honest hs ms");
    const struct {
        const char* name;
        const char* retry_from;
    } settings[] = {
        {"no Retry", "1000000"},
        {"Retry from 64 handshakes (default)", "64"},
        {"Retry always", "0"},
    };
    for (const auto& setting : settings) {
        const auto folder = std::filesystem::temp_directory_path() /
                            ("handshake_flood." + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        auto relay = test::start_relay_process(
            relay_path, folder,
            {"--max-connections-per-address", "0", "--retry-from-handshakes", setting.retry_from});
        if (!relay) {
            std::fprintf(stderr, "%s\n", relay.error().c_str());
            return 1;
        }
        const auto colon = relay->server.rfind(':');
        const asio::ip::udp::endpoint target(
            asio::ip::make_address(relay->server.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(relay->server.substr(colon + 1))));
        const Fingerprint fingerprint =
            parse_server_setting(relay->server, relay->fingerprint)->fingerprint;

        std::vector<Bytes> initials;
        initials.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            initials.push_back(make_initial(target));
        }
        const int pid = relay->process->pid();
        const double cpu_before = process_cpu_seconds(pid);

        asio::io_context io;
        asio::ip::udp::socket flooder(io, {asio::ip::address_v4::loopback(), 0});
        std::optional<double> honest;
        std::thread sender([&] {
            const auto start = Clock::now();
            for (std::size_t i = 0; i < initials.size(); ++i) {
                std::this_thread::sleep_until(start +
                                              std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(double(i) / rate)));
                asio::error_code ignored;
                flooder.send_to(asio::buffer(initials[i]), target, 0, ignored);
            }
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
        honest = honest_handshake_ms(target, fingerprint);
        sender.join();
        std::this_thread::sleep_for(1s);  // what the last packets cause
        const double cpu = process_cpu_seconds(pid) - cpu_before;
        const double rss = peak_resident_mb(pid);
        char honest_text[32];
        std::snprintf(honest_text, sizeof honest_text, "%.1f", honest.value_or(0));
        std::printf("%-34s %10.2f %12.1f %14s\n", setting.name, cpu, rss,
                    honest ? honest_text : "failed");
        std::fflush(stdout);
        relay->process->signal(SIGTERM);
        relay->process->wait(5s);
        std::filesystem::remove_all(folder);
    }
    return 0;
}

}  // namespace
}  // namespace lumivane::bench

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    return lumivane::bench::run(options);
}
