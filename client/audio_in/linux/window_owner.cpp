/*
 * Reads the process ID that an X11 window stores in its _NET_WM_PID property, over a short-lived
 * xcb connection to the default display. The connection and both replies are held by unique_ptrs,
 * so they are released on every return path.
 */
#include "client/audio_in/linux/window_owner.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace lumivane {

std::optional<uint32_t> x11_window_owner(uint64_t window) {
    // xcb_window_t is 32 bits wide, so a larger value cannot name a window, and 0 is no window.
    if (window == 0 || window > UINT32_MAX) {
        return std::nullopt;
    }
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (xcb_connection_has_error(connection.get())) {
        return std::nullopt;
    }
    xcb_connection_t* c = connection.get();
    constexpr const char* kName = "_NET_WM_PID";
    // only_if_exists is 1, so an atom nobody has interned comes back as XCB_ATOM_NONE, and then no
    // window can carry the property.
    std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> atom(
        xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(kName)), kName), nullptr),
        std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    // Asks for one 32-bit CARDINAL item from offset 0 and does not delete the property.
    std::unique_ptr<xcb_get_property_reply_t, void (*)(void*)> property(
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, static_cast<xcb_window_t>(window), atom->atom,
                                                XCB_ATOM_CARDINAL, 0, 1),
                               nullptr),
        std::free);
    // The value length is in bytes, so at least 4 bytes of format 32 means at least one whole
    // 32-bit item to copy.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4) {
        return std::nullopt;
    }
    uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(property.get()), sizeof pid);
    return pid;
}

}  // namespace lumivane
