#include "connection/pinning/server_setting.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivane {
namespace {

const std::string kFingerprintHex =
    "4f1c9a7e2b6d3085e7a1c4f29b0d6e3a8c5f7b1e9d2a4c6f8b0e3d5a7c9e1f24";

std::string label(size_t length) {
    return std::string(length, 'a');
}

// Four labels of 63 and a dot between: 4 * 63 + 3 = 255; trimmed down to `length` characters.
std::string host_of_length(size_t length) {
    std::string host = label(63) + '.' + label(63) + '.' + label(63) + '.' + label(63);
    return host.substr(host.size() - length);
}

struct AddressCase {
    std::string text;
    std::string address;
};

class AcceptedAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(AcceptedAddress, GivesCanonicalAddress) {
    const auto setting = parse_server_setting(GetParam().text, kFingerprintHex);
    ASSERT_TRUE(setting) << setting.error();
    EXPECT_EQ(setting->address, GetParam().address);
    EXPECT_EQ(setting->connect_timeout, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedAddress,
    testing::Values(
        // IPv4, bare or with a port
        AddressCase{"203.0.113.7", "203.0.113.7:443"},
        AddressCase{"203.0.113.7:9000", "203.0.113.7:9000"},
        AddressCase{"203.0.113.7:0", "203.0.113.7:0"},
        AddressCase{"203.0.113.7:65535", "203.0.113.7:65535"},
        AddressCase{"203.0.113.7:0080", "203.0.113.7:80"},
        // IPv6, bare or in brackets with a port, written back in RFC 5952 form
        AddressCase{"::1", "[::1]:443"}, AddressCase{"[::1]:8443", "[::1]:8443"},
        AddressCase{"2001:0DB8:0000:0000:0000:0000:0000:0001", "[2001:db8::1]:443"},
        AddressCase{"[2001:db8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},  // first run wins
        AddressCase{"1:0:0:2:0:0:0:3", "[1:0:0:2::3]:443"},                  // longest run wins
        AddressCase{"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:443"},   // one zero stays
        AddressCase{"1::", "[1::]:443"}, AddressCase{"::", "[::]:443"},
        AddressCase{"::FFFF:c000:0201", "[::ffff:192.0.2.1]:443"},  // IPv4-mapped keeps dots
        AddressCase{"::1.2.3.4", "[::102:304]:443"},                // IPv4-compatible is plain hex
        AddressCase{"::1:80", "[::1:80]:443"},  // a bare IPv6 address has no port
        // domain names, kept as written
        AddressCase{"example.com", "example.com:443"}, AddressCase{"localhost", "localhost:443"},
        AddressCase{"Relay-1.Example.COM.:+80", "Relay-1.Example.COM.:80"},
        AddressCase{"example.com:+0008443", "example.com:8443"},
        AddressCase{"example.com:0", "example.com:0"}, AddressCase{"1.2.3.4x", "1.2.3.4x:443"},
        AddressCase{label(63) + ".com", label(63) + ".com:443"},
        AddressCase{host_of_length(253), host_of_length(253) + ":443"},
        AddressCase{host_of_length(252) + ".", host_of_length(252) + ".:443"}));

class RejectedAddress : public testing::TestWithParam<std::string> {};

TEST_P(RejectedAddress, QuotesTheWholeText) {
    const auto setting = parse_server_setting(GetParam(), kFingerprintHex);
    ASSERT_FALSE(setting) << setting->address;
    EXPECT_EQ(
        setting.error().rfind("not an IP address or a domain name, with or without a port: \"", 0),
        0u)
        << setting.error();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RejectedAddress,
    testing::Values("", "[::1]", "[::1]:", "[::1]:+80", "[::1]80", "[fe80::1%eth0]:80",
                    "[1.2.3.4]:80", "1.2.3.4:+80", "01.2.3.4", "1.2.3.400", "123", "1.2.3.4:65536",
                    std::string("1.2.3.4\0", 8), "example.com:65536", "example.com:-1",
                    "example.com:", "example.com:+", "example.com:8 0", "example.com:80:90",
                    "example.com:99999999999999999999", " example.com", "under_score.com", "-a.com",
                    "a-.com", "1.2.3.4.", "a..com", ".", "a.com..", "é.com", label(64) + ".com",
                    host_of_length(254), host_of_length(253) + "."));

TEST(ParseServerSetting, AddressErrorQuotesInput) {
    const auto setting = parse_server_setting("a b\t\"c\"", kFingerprintHex);
    ASSERT_FALSE(setting);
    EXPECT_EQ(setting.error(),
              "not an IP address or a domain name, with or without a port: \"a b\\t\\\"c\\\"\"");
}

TEST(ParseServerSetting, FingerprintIsTrimmedAndDecoded) {
    std::string upper = kFingerprintHex;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // U+3000 and U+00A0 count as white space, not only ASCII.
    const auto setting = parse_server_setting("example.com", " \t\u3000" + upper + "\u00a0\r\n");
    ASSERT_TRUE(setting) << setting.error();
    EXPECT_EQ(setting->fingerprint[0], 0x4f);
    EXPECT_EQ(setting->fingerprint[31], 0x24);
    EXPECT_EQ(to_hex(setting->fingerprint), kFingerprintHex);
}

TEST(ParseServerSetting, FingerprintErrors) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {kFingerprintHex.substr(1), '"' + kFingerprintHex.substr(1) + '"'},  // 63 digits
        {kFingerprintHex + "0", '"' + kFingerprintHex + "0\""},              // 65 digits
        {"g" + kFingerprintHex.substr(1), "\"g" + kFingerprintHex.substr(1) + '"'},
        {"  ", "\"\""},
        {kFingerprintHex.substr(0, 32) + " " + kFingerprintHex.substr(33),
         '"' + kFingerprintHex.substr(0, 32) + " " + kFingerprintHex.substr(33) + '"'},
    };
    for (const auto& c : cases) {
        const auto setting = parse_server_setting("example.com", c.text);
        ASSERT_FALSE(setting) << c.text;
        EXPECT_EQ(setting.error(), "not a SHA-256 fingerprint in hex: " + c.shown);
    }
}

TEST(ParseServerSetting, FingerprintIsCheckedBeforeAddress) {
    const auto setting = parse_server_setting("not an address", "xyz");
    ASSERT_FALSE(setting);
    EXPECT_EQ(setting.error(), "not a SHA-256 fingerprint in hex: \"xyz\"");
}

}  // namespace
}  // namespace lumivane
