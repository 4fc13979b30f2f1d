// The policy around the platform's hardware-encoder probe, apart from the probe itself so that it
// can be tested without a GPU.
#pragma once

#include <functional>

namespace lumivane {

// False without calling `probe` when LUMIVANE_NO_HARDWARE_ENCODER is set. Otherwise runs `probe`
// on a thread of its own and waits for it; a probe that throws counts as false.
bool hardware_encoder_available_with(const std::function<bool()>& probe);

}  // namespace lumivane
