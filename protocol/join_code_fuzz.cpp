// Parses arbitrary typed text; any code found must display as ABC-DEF and parse back to itself, and
// its wire form must read back to it.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "protocol/join_code.h"

using namespace lumivane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view typed(reinterpret_cast<const char*>(data), size);
    if (auto code = parse_join_code(typed)) {
        const std::string shown = display(*code);
        const auto again = parse_join_code(shown);
        if (shown.size() != 7 || shown[3] != '-' || !again || !(*again == *code)) {
            std::abort();
        }
        const auto wire = to_wire(*code);
        auto back = from_wire(wire);
        if (!back || !(*back == *code)) {
            std::abort();
        }
    }
    if (size >= JOIN_CODE_LENGTH) {
        const std::span<const std::uint8_t, JOIN_CODE_LENGTH> six(data, JOIN_CODE_LENGTH);
        const bool valid = from_wire(six).has_value();
        if (valid != JoinCode::from_chars(typed.substr(0, JOIN_CODE_LENGTH)).has_value()) {
            std::abort();
        }
    }
    return 0;
}
