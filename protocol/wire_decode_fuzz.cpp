// Decodes arbitrary message bodies in both directions; whatever decodes must encode back to the
// same bytes (PleaseUpdate and Hello may drop trailing bytes).
#include <algorithm>
#include <cstdlib>

#include "protocol/wire.h"

namespace {

using namespace lumivane;

void check_reencoding(ByteView body, const Bytes& frame, bool may_drop_trailing) {
    const ByteView reencoded = ByteView(frame).subspan(4);
    const bool same =
        may_drop_trailing
            ? reencoded.size() <= body.size() &&
                  std::equal(reencoded.begin(), reencoded.end(), body.begin())
            : std::equal(reencoded.begin(), reencoded.end(), body.begin(), body.end());
    if (!same) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView body(data, size);
    if (auto message = decode(body)) {
        (void)describe(*message);
        check_reencoding(body, encode(*message),
                         std::holds_alternative<server_message::PleaseUpdate>(*message));
    }
    if (auto message = decode_client(body)) {
        check_reencoding(body, encode(*message),
                         std::holds_alternative<client_message::Hello>(*message));
    }
    return 0;
}
