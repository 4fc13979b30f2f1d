// Feeds a control stream to FrameReader in chunks of varying size (chosen by the first byte) and
// checks it delivers exactly what reading the whole stream at once gives.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "protocol/wire.h"

namespace {

using namespace lumivane;

// Splits the whole stream in one pass, as FrameReader should. It stops at an oversize length
// without needing its body, and it leaves an incomplete final frame undelivered.
struct Reference {
    std::vector<Bytes> bodies;
    bool too_long = false;
};

Reference split_at_once(ByteView stream) {
    Reference out;
    WireReader r(stream);
    while (r.remaining() >= 4) {
        const std::uint32_t length = r.u32();
        if (length > MAX_MESSAGE_BYTES) {
            out.too_long = true;
            break;
        }
        if (r.remaining() < length) {
            break;
        }
        const ByteView body = r.take(length);
        out.bodies.emplace_back(body.begin(), body.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte seeds the chunk generator, so mutating that one byte changes the whole chunk
    // schedule while the rest of the input stays the stream.
    std::uint32_t state = data[0] * 2654435761u + 1;
    const ByteView stream(data + 1, size - 1);
    const Reference expected = split_at_once(stream);

    FrameReader reader;
    std::vector<Bytes> bodies;
    bool too_long = false;
    std::size_t at = 0;
    while (!too_long) {
        state = state * 1103515245u + 12345u;
        // Mostly small chunks, sometimes large ones.
        const std::size_t want = (state >> 28) == 0 ? (state >> 8) % 70000 : (state >> 16) % 16;
        const std::size_t count = std::min(want, stream.size() - at);
        reader.append(stream.subspan(at, count));
        at += count;
        while (true) {
            auto next = reader.next();
            // An error, such as a length over the limit, ends the run; an empty optional only
            // means more bytes are needed.
            if (!next) {
                too_long = true;
                break;
            }
            if (!*next) {
                break;
            }
            bodies.push_back(std::move(**next));
        }
        if (at == stream.size()) {
            break;
        }
    }
    if (bodies != expected.bodies || too_long != expected.too_long) {
        std::abort();
    }
    return 0;
}
