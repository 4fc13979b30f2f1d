// The Host's media clock: a monotonic count of 100-nanosecond ticks. Capture times, pacing instants
// and media timestamps all share this time base.
#pragma once

#include <cstdint>

namespace lumivane {

// Monotonic time in 100-ns ticks since an arbitrary start (the system's boot on Linux). Never
// goes back; safe to call from any thread.
int64_t now_100ns();

}  // namespace lumivane
