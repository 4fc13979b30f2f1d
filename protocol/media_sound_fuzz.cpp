// Reads arbitrary datagrams; whatever decodes must write back to the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "protocol/media.h"

using namespace lumivane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    auto sound = read_sound(bytes);
    if (!sound) {
        return 0;
    }
    // read_timestamp multiplies a bounded unsigned count or saturates, so a decoded time below
    // zero would mean a decoding bug.
    if (sound->timestamp < std::chrono::nanoseconds::zero()) {
        std::abort();
    }
    // A saturated time does not write back to the bytes it came from, so the round trip is checked
    // only below the maximum.
    if (sound->timestamp != std::chrono::nanoseconds::max()) {
        const Bytes written = write_sound(sound->timestamp, sound->packet);
        if (!std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) {
            std::abort();
        }
    }
    return 0;
}
