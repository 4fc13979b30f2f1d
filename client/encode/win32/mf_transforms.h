// Finding the Windows encoder's transform: the first hardware H.264 encoder of the GPU (in the
// system's order of merit), or the system's software encoder.
#pragma once

#include <functional>
#include <memory>

#include "client/encode/win32/mf_encoder.h"

namespace lumivane {

// The first hardware H.264 encoder (NV12 in) of the adapter; NO_HARDWARE_ENCODER_TEXT when it has
// none. Media Foundation must be started.
Result<MfTransform> find_hardware_transform(const LUID& adapter);

// The system's software H.264 encoder.
Result<MfTransform> make_software_transform();

// Where transforms come from; tests pass their own.
struct TransformFinder {
    std::function<Result<MfTransform>(const LUID& adapter)> hardware = find_hardware_transform;
    std::function<Result<MfTransform>()> software = make_software_transform;
};

// The software encoder, or a hardware one on this PC's GPU device (made here) through its device
// manager. No events until start_events.
Result<std::unique_ptr<MfEncoder>> create_mf_encoder(const EncoderConfig& config, bool software,
                                                     const TransformFinder& finder = {});

}  // namespace lumivane
