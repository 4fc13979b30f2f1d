/*
 * Reads the user's server text and fingerprint into a ServerSetting whose address is always
 * "host:port". The fingerprint must be only hex digits, two per byte, after trimming. The server
 * text is first tried as an IP address: bracketed IPv6 with a port, IPv4 with a port, bare IPv4,
 * then bare IPv6. A matching address is rewritten in one canonical form. Only if none match is the
 * text taken as a domain name, kept as written. Both kinds get port 443 when none is given.
 */
#include "connection/pinning/server_setting.h"

#include <algorithm>
#include <optional>

// The platform folder's, chosen by CMake: <arpa/inet.h> or <ws2tcpip.h>.
#include "platform_inet.h"
#include "protocol/text.h"

namespace lumivane {
namespace {

constexpr uint16_t kDefaultPort = 443;
constexpr size_t kMaxHostLength = 253;  // the whole host part, a trailing dot included
constexpr size_t kMaxLabelLength = 63;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint8_t hex_value(char c) {
    if (is_digit(c)) {
        return static_cast<uint8_t>(c - '0');
    }
    // Called only on characters that is_hex_digit accepted. OR with 0x20 folds 'A'-'F' onto
    // 'a'-'f', so 'C' becomes 'c' and gives 12.
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
}

// One or more decimal digits, at most 65535; leading zeros are harmless.
std::optional<uint16_t> parse_port_digits(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        // Checking after each digit keeps value at most 655359, far inside uint32_t. "65536" fails
        // at its last digit.
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

// inet_pton reads up to a NUL, so the text is checked for stray characters before it is copied.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || c == '.'; })) {
        return std::nullopt;
    }
    std::array<uint8_t, 4> bytes{};
    if (inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
    constexpr size_t kMaxText = 45;  // eight groups of four, or six and a dotted IPv4 address
    if (text.empty() || text.size() > kMaxText ||
        !std::all_of(text.begin(), text.end(),
                     [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; })) {
        return std::nullopt;
    }
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

std::string format_ipv4(const std::array<uint8_t, 4>& b) {
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
}

// RFC 5952: lowercase, no leading zeros, the longest run (first on a tie) of two or more zero
// groups as "::", and the dotted tail only for IPv4-mapped addresses. glibc's inet_ntop also writes
// the deprecated IPv4-compatible form (::1.2.3.4), hence our own.
std::string format_ipv6(const std::array<uint8_t, 16>& b) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), b.begin())) {
        return "::ffff:" + format_ipv4({b[12], b[13], b[14], b[15]});
    }
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    }
    int best_start = -1;
    int best_length = 1;  // a single zero group is never shortened
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0) {
            ++end;
        }
        // Strict > keeps the earliest of equal runs. For 2001:db8:0:0:1:0:0:1 both zero runs have
        // length two, and the output is "2001:db8::1:0:0:1".
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the rest of the run, and the loop's ++i lands on the group after it. That
            // group gets no extra colon because out already ends in ':'.
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int nibble = (groups[i] >> shift) & 0xF;
            // Leading zero nibbles are dropped, but the last nibble is always written, so a zero
            // group prints as "0".
            if (nibble != 0 || started || shift == 0) {
                out += kHex[nibble];
                started = true;
            }
        }
    }
    return out;
}

std::string socket_address(const std::string& host, uint16_t port) {
    return host + ':' + std::to_string(port);
}

// Forms a and b: a socket address, or a bare IP address that gets the default port.
std::optional<std::string> parse_ip_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // A bracketed address must be followed by ':' and a port. "[::1]" alone fails here, and
        // since '[' cannot start a domain label, it fails overall.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        const auto ip = parse_ipv6(text.substr(1, close - 1));
        const auto port = parse_port_digits(text.substr(close + 2));
        if (!ip || !port) {
            return std::nullopt;
        }
        // The IPv6 text is rewritten, so "[2001:DB8:0::1]:8443" is stored as "[2001:db8::1]:8443".
        return socket_address('[' + format_ipv6(*ip) + ']', *port);
    }
    // A colon after valid IPv4 with a valid port is form a. Any other colon, as in a bare IPv6
    // address, falls through to the bare forms.
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        const auto ip = parse_ipv4(text.substr(0, colon));
        const auto port = parse_port_digits(text.substr(colon + 1));
        if (ip && port) {
            return socket_address(format_ipv4(*ip), *port);
        }
    }
    if (const auto ip = parse_ipv4(text)) {
        return socket_address(format_ipv4(*ip), kDefaultPort);
    }
    if (const auto ip = parse_ipv6(text)) {
        return socket_address('[' + format_ipv6(*ip) + ']', kDefaultPort);
    }
    return std::nullopt;
}

bool is_domain_name(std::string_view host) {
    if (host.size() > kMaxHostLength) {
        return false;
    }
    std::string_view rest = host;
    // One trailing dot is allowed and does not count as an empty label. The length limit above
    // still includes it.
    if (!rest.empty() && rest.back() == '.') {
        rest.remove_suffix(1);
    }
    std::string_view label;
    while (true) {
        const size_t dot = rest.find('.');
        label = rest.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
            label.back() == '-' || !std::all_of(label.begin(), label.end(), [](char c) {
                return is_letter(c) || is_digit(c) || c == '-';
            })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    return !std::all_of(label.begin(), label.end(), is_digit);
}

// Form c: a domain name kept as written, then an optional port that may carry a leading '+'.
std::optional<std::string> parse_domain_address(std::string_view text) {
    const size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (!is_domain_name(host)) {
        return std::nullopt;
    }
    uint16_t port = kDefaultPort;
    if (colon != std::string_view::npos) {
        std::string_view port_text = text.substr(colon + 1);
        // An empty port fails in parse_port_digits, so "relay.example:" is refused, while
        // "relay.example:+8443" gives port 8443.
        if (!port_text.empty() && port_text.front() == '+') {
            port_text.remove_prefix(1);
        }
        const auto parsed = parse_port_digits(port_text);
        if (!parsed) {
            return std::nullopt;
        }
        port = *parsed;
    }
    return socket_address(std::string(host), port);
}

}  // namespace

Result<ServerSetting> parse_server_setting(std::string_view server_text,
                                           std::string_view fingerprint_text) {
    // Only a text of exactly two hex digits per fingerprint byte passes, so hex_value below sees
    // valid characters only.
    const std::string_view hex = trim_white_space(fingerprint_text);
    if (hex.size() != 2 * Fingerprint{}.size() ||
        !std::all_of(hex.begin(), hex.end(), is_hex_digit)) {
        return fail("not a SHA-256 fingerprint in hex: " + quoted(hex));
    }
    ServerSetting setting;
    for (size_t i = 0; i < setting.fingerprint.size(); ++i) {
        setting.fingerprint[i] =
            static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    }

    // IP forms are tried first, so text that reads as an address is never kept as a domain.
    std::optional<std::string> address = parse_ip_address(server_text);
    if (!address) {
        address = parse_domain_address(server_text);
    }
    if (!address) {
        return fail("not an IP address or a domain name, with or without a port: " +
                    quoted(server_text));
    }
    setting.address = std::move(*address);
    return setting;
}

std::string to_hex(const Fingerprint& fingerprint) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * fingerprint.size());
    for (const uint8_t byte : fingerprint) {
        // High nibble first, in lowercase: byte 0xA5 gives "a5".
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

}  // namespace lumivane
