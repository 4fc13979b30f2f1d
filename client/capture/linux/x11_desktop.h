// Reads the desktop's monitors and top-level windows from an X server, private to the X11 backend.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <vector>

#include "client/capture/source.h"

namespace lumivane::x11 {

// RandR 1.5 monitors (handle: the monitor's name atom) with their EDID names. Without RandR 1.5
// the whole screen is one monitor whose handle is the root window.
std::vector<MonitorRecord> read_monitors(xcb_connection_t* c, const xcb_screen_t* screen);

// The managed windows from _NET_CLIENT_LIST_STACKING, top of the stack first. A window that
// vanishes while it is read is left out.
std::vector<WindowRecord> read_windows(xcb_connection_t* c, xcb_window_t root);

}  // namespace lumivane::x11
