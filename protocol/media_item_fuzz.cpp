// Reads arbitrary media streams, whole and through MediaItemReader in chunks; both must agree, and
// whatever decodes must write back to the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "protocol/media.h"

using namespace lumivane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    auto item = read_item(bytes);

    MediaItemReader reader;
    const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 64;
    for (std::size_t at = 0; at < size; at += chunk) {
        if (!reader.append(bytes.subspan(at, std::min(chunk, size - at)))) {
            std::abort();  // far below the limit
        }
    }
    auto gathered = reader.finish();
    if (item.has_value() != gathered.has_value()) {
        std::abort();
    }
    if (!item) {
        if (item.error() != gathered.error()) {
            std::abort();
        }
        return 0;
    }
    if (!(*item == *gathered)) {
        std::abort();
    }
    const auto* frame = std::get_if<media_item::Frame>(&*item);
    const bool saturated = frame != nullptr && frame->timestamp == std::chrono::nanoseconds::max();
    const Bytes written = write_item(*item);
    if (!saturated && !std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) {
        std::abort();
    }
    return 0;
}
