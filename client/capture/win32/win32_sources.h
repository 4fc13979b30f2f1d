// Sources of a Windows desktop: the display monitors, with the friendly names the display
// configuration gives them, and the top-level windows worth sharing.
#pragma once

#include "client/capture/source.h"

namespace lumivane {

// Called on the thread that owns the app's windows. Monitor sizes are physical pixels only when
// the process is per-monitor DPI aware; otherwise Windows scales them to the process's DPI.
class Win32SourceEnumerator final : public SourceEnumerator {
  public:
    std::vector<Source> list_monitors() override;
    // Leaves out this process's own windows.
    std::vector<Source> list_windows() override;
};

}  // namespace lumivane
