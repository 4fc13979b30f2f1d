#include "client/encode/hardware_probe.h"

#include <cstdlib>
#include <thread>

#include "client/encode/encoder.h"

namespace lumivane {

bool hardware_encoder_available_with(const std::function<bool()>& probe) {
    if (std::getenv(NO_HARDWARE_ENCODER_VARIABLE) != nullptr) {
        return false;
    }
    // A thread of its own, as on every media thread: the probe opens GPU devices and must not
    // leave anything behind on the caller's thread.
    bool available = false;
    std::thread([&] {
        try {
            available = probe();
        } catch (...) {
            available = false;
        }
    }).join();
    return available;
}

}  // namespace lumivane
