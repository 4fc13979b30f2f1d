// How long the companion tool waits for the relay's goodbye after Ctrl-C, SIGTERM or the end of a
// Session before it exits anyway: a relay that is gone never answers.
#pragma once

#include <chrono>

namespace lumivane {

inline constexpr std::chrono::milliseconds GOODBYE_DEADLINE{2500};

}  // namespace lumivane
