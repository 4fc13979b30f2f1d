// The one place where the Linux build chooses its encoder.
#include <utility>

#include "client/encode/encoder.h"
#include "client/encode/hardware_probe.h"
#include "client/encode/linux/ffmpeg_encoder.h"

namespace lumivane {

std::string_view software_encoder_name() {
    return "x264 software encoder";
}

Result<std::unique_ptr<Encoder>> start_encoder(const EncoderConfig& config, bool software,
                                               uint64_t generation, EncoderEventSink sink) {
    auto created = software ? FfmpegEncoder::create({EncoderKind::X264, {}}, config)
                            : create_hardware_encoder(config);
    if (!created) {
        return fail(std::move(created).error());
    }
    (*created)->start_events(generation, std::move(sink));
    return std::unique_ptr<Encoder>(std::move(*created));
}

bool hardware_encoder_available() {
    return hardware_encoder_available_with([] {
        return create_hardware_encoder({1280, 720, 30, 2'500'000, 30}).has_value();
    });
}

}  // namespace lumivane
