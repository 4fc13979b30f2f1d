// The one place where the Windows build chooses its encoder. Media Foundation's encoders are not
// wired in yet: starting one fails with a clear text instead.
#include "client/encode/encoder.h"

namespace lumivane {

std::string_view software_encoder_name() {
    return "Windows software encoder";
}

Result<std::unique_ptr<Encoder>> start_encoder(const EncoderConfig&, bool, uint64_t,
                                               EncoderEventSink) {
    return fail("H.264 encoding is not available in this build for Windows");
}

bool hardware_encoder_available() {
    return false;
}

}  // namespace lumivane
