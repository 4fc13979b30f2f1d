// The admin port's request line parser, fed arbitrary request heads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/admin_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto request = lumivane::relay::parse_admin_request(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (request && (request->path.empty() || request->path[0] != '/')) {
        __builtin_trap();
    }
    return 0;
}
