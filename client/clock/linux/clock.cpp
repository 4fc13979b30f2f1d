#include "client/clock/clock.h"

#include <time.h>

namespace lumivane {

int64_t now_100ns() {
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid pointer; it is the counter X11 and PulseAudio
    // timestamps are compared against.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A 128-bit product keeps the conversion exact and overflow-free for any seconds value.
    const __int128 ns = static_cast<__int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    return static_cast<int64_t>(ns / 100);
}

}  // namespace lumivane
