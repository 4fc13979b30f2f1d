// What the main window asks the desktop about a shared window.
#pragma once

#include <cstdint>

namespace lumivane {

// Whether the top-level window is minimised; false when that cannot be told.
bool window_minimised(uint64_t window);

}  // namespace lumivane
