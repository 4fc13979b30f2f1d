// What the recording thread hands to the upload side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace lumivane {

// One 10 ms Opus packet of the recording thread.
struct AudioPacket {
    std::vector<uint8_t> opus;
    std::chrono::nanoseconds timestamp{0};  // since the stream origin
    std::chrono::steady_clock::time_point made;
};

// Called on the recording thread; must not block.
using AudioPacketSink = std::function<void(AudioPacket)>;

}  // namespace lumivane
