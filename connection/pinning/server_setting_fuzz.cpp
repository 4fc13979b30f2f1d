// Server text and fingerprint text split at the first line feed; without one, the input is the
// server text and the fingerprint is a valid one, so that most runs reach the address parser.
#include <cstdlib>
#include <string_view>

#include "connection/pinning/server_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumivane;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view server = input;
    std::string_view fingerprint =
        "4f1c9a7e2b6d3085e7a1c4f29b0d6e3a8c5f7b1e9d2a4c6f8b0e3d5a7c9e1f24";
    if (const size_t newline = input.find('\n'); newline != std::string_view::npos) {
        server = input.substr(0, newline);
        fingerprint = input.substr(newline + 1);
    }
    const auto setting = parse_server_setting(server, fingerprint);
    if (!setting) {
        return 0;
    }
    // The canonical address is a fixed point, and the fingerprint survives the hex round trip.
    const auto again = parse_server_setting(setting->address, to_hex(setting->fingerprint));
    if (!again || *again != *setting) {
        std::abort();
    }
    return 0;
}
