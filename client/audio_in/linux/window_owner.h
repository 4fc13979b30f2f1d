// The process that owns a shared window, for the sound that follows it.
#pragma once

#include <cstdint>
#include <optional>

namespace lumivane {

// The window's _NET_WM_PID on the display named by $DISPLAY; none when the window or the
// property is missing or the display cannot be reached.
std::optional<uint32_t> x11_window_owner(uint64_t window);

}  // namespace lumivane
