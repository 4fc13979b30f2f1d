// Arbitrary bytes as the settings file's text, through parsing and the server choice.
#include <cstdlib>
#include <string_view>

#include "client/app/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumivane;
    const auto settings =
        parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!settings) {
        return 0;
    }
    const BuiltInServer built_in{
        "relay.example", "4f1c9a7e2b6d3085e7a1c4f29b0d6e3a8c5f7b1e9d2a4c6f8b0e3d5a7c9e1f24"};
    const auto setting = choose_server(*settings, built_in);
    // Without a server line the built-in server is the answer, and it is valid.
    if (!settings->server && !setting) {
        std::abort();
    }
    return 0;
}
