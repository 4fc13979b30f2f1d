/*
 * Tests parse_relay_options and config_file_words. The tests check that every option reaches its
 * field, that the cluster options are read only together and with their required companions, and
 * that bad input is refused with a message naming the option at fault. They also check that a
 * configuration file yields the same words as the command line and that options after --config
 * win. with() appends extra words to REQUIRED, the three options that every successful parse
 * needs.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lumivane::relay {
namespace {

const std::vector<std::string> REQUIRED = {"--listen", "127.0.0.1:4433", "--cert",
                                           "c.pem",    "--key",          "k.pem"};

std::vector<std::string> with(std::vector<std::string> more) {
    auto args = REQUIRED;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(RelayOptions, ReadsEveryOption) {
    auto options = parse_relay_options(with({"--admin",
                                             "[::1]:9477",
                                             "--log-format",
                                             "json",
                                             "--log-level",
                                             "debug",
                                             "--max-resident-mb",
                                             "512",
                                             "--grace-period",
                                             "5",
                                             "--max-viewers",
                                             "3",
                                             "--max-connections-per-address",
                                             "8",
                                             "--max-handshakes",
                                             "200",
                                             "--retry-from-handshakes",
                                             "0",
                                             "--keyframe-cache-kb",
                                             "512"}));
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->listen.port, 4433);
    ASSERT_TRUE(options->admin);
    EXPECT_EQ(options->admin->host.to_string(), "::1");
    EXPECT_EQ(options->admin->port, 9477);
    EXPECT_EQ(options->log_format, LogFormat::Json);
    EXPECT_EQ(options->log_level, LogLevel::Debug);
    // 512 MB shifted by 20 gives 536,870,912 bytes.
    EXPECT_EQ(options->max_resident_bytes, 512u << 20);
    EXPECT_EQ(options->relay.registry.grace_period, std::chrono::seconds(5));
    EXPECT_EQ(options->relay.registry.max_viewers, 3u);
    EXPECT_EQ(options->transport.max_connections_per_address, 8u);
    EXPECT_EQ(options->transport.max_handshakes, 200u);
    EXPECT_EQ(options->transport.retry_from_handshakes, 0u);
    EXPECT_EQ(options->relay.budgets.keyframe_cache_bytes, 512u << 10);
    // A nonzero kilobyte count leaves the item count at its starting value, which is expected to
    // be positive.
    EXPECT_GT(options->relay.budgets.keyframe_cache_items, 0u);
    auto no_cache = parse_relay_options(with({"--keyframe-cache-kb", "0"}));
    ASSERT_TRUE(no_cache) << no_cache.error();
    EXPECT_EQ(no_cache->relay.budgets.keyframe_cache_items, 0u) << "0 turns the cache off";
    // Dereferencing here relies on REQUIRED alone parsing successfully.
    EXPECT_FALSE(parse_relay_options(REQUIRED)->admin) << "the admin port is off by default";
}

TEST(RelayOptions, ClusterOptionsJoinACluster) {
    EXPECT_FALSE(parse_relay_options(REQUIRED)->cluster) << "a relay of its own by default";
    auto options = parse_relay_options(
        with({"--redis", "10.0.0.9:6379", "--node-link", "10.0.0.1:4434", "--cluster-secret-file",
              "/etc/lumivane/cluster-secret", "--redis-password-file", "/etc/lumivane/redis"}));
    ASSERT_TRUE(options) << options.error();
    ASSERT_TRUE(options->cluster);
    EXPECT_EQ(options->cluster->redis.host.to_string(), "10.0.0.9");
    EXPECT_EQ(options->cluster->node_link.port, 4434);
    EXPECT_EQ(options->cluster->redis_password_path, "/etc/lumivane/redis");
    // With no --node-id, node_id comes from gethostname, which is expected to give a name on a
    // test machine.
    EXPECT_FALSE(options->cluster->node_id.empty()) << "the host name by default";
}

TEST(RelayOptions, RefusesBadOnesWithTheirName) {
    // Each case pairs the arguments with a substring expected in the error. "nowhere" has no
    // colon, so it fails as "takes HOST:PORT". "-1" fails because an unsigned from_chars rejects
    // the sign. Among the cluster cases, --node-link is checked before --cluster-secret-file, and
    // the Redis address is parsed only after both are present.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--listen", "127.0.0.1:1"}, "--cert is required"},
        {with({"--admin", "nowhere"}), "--admin"},
        {with({"--admin", "example.org:80"}), "--admin needs an IP address"},
        {with({"--log-format", "xml"}), "--log-format"},
        {with({"--max-resident-mb", "-1"}), "--max-resident-mb"},
        {with({"--bogus", "1"}), "unknown option --bogus"},
        {with({"--config", "/nonexistent/relay.conf"}), "cannot read"},
        {with({"--node-id", "a"}), "--node-id needs --redis"},
        {with({"--redis", "127.0.0.1:6379", "--cluster-secret-file", "s"}),
         "--redis needs --node-link"},
        {with({"--redis", "127.0.0.1:6379", "--node-link", "10.0.0.1:4434"}),
         "--redis needs --cluster-secret-file"},
        {with({"--redis", "redis.example:6379", "--node-link", "10.0.0.1:4434",
               "--cluster-secret-file", "s"}),
         "--redis needs an IP address"},
    };
    for (const auto& [args, reason] : cases) {
        auto options = parse_relay_options(args);
        ASSERT_FALSE(options) << reason;
        EXPECT_NE(options.error().find(reason), std::string::npos) << options.error();
    }
}

TEST(RelayOptions, ConfigFileHoldsTheSameOptionsAndTheCommandLineWins) {
    // This text covers a comment line, an empty line, a CRLF ending, leading and trailing blanks
    // with the dashes left out, and a tab as the separator.
    auto words = config_file_words(
        "# the relay\n\n--listen 0.0.0.0:443\r\n  cert /etc/lumivane/cert.pem  \n"
        "--key\t/etc/lumivane/key.pem\n--min-version 2026.10.26-5\n");
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(*words, (std::vector<std::string>{
                          "--listen", "0.0.0.0:443", "--cert", "/etc/lumivane/cert.pem", "--key",
                          "/etc/lumivane/key.pem", "--min-version", "2026.10.26-5"}));
    // A name with no value on its line fails the whole file.
    EXPECT_FALSE(config_file_words("--listen\n"));

    // The process id keeps the file name distinct per process.
    const auto path = std::filesystem::temp_directory_path() /
                      ("relay-options-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(path) << "--listen 0.0.0.0:443\n--cert c.pem\n--key k.pem\n";
    // --listen comes after --config, so it overrides the file's port 443 with 9, while --cert
    // comes from the file alone.
    auto options = parse_relay_options({"--config", path.string(), "--listen", "127.0.0.1:9"});
    // The file is removed before the assertions, so a failed one does not leave it behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->listen.port, 9);
    EXPECT_EQ(options->cert_path, "c.pem");
}

}  // namespace
}  // namespace lumivane::relay
