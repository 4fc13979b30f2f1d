/*
 * Tells whether an X window is minimised by reading its window-manager properties. Each call opens
 * its own xcb connection to the default display, and the connection is closed on return. The atom
 * helper interns property names, and the property helper fetches values whose replies are freed
 * automatically. The EWMH hidden flag is checked first, then the older ICCCM state.
 */
#include "client/app/window_state.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace lumivane {
namespace {

// xcb replies are malloc'd buffers that the caller owns, so they are released with std::free.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// only_if_exists is set, so a name the server does not know comes back as XCB_ATOM_NONE rather
// than being created; a failed request also gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.data()),
            nullptr),
        std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// long_length counts 32-bit units, so at most 256 bytes of any type are read and the property is
// not deleted. The result is null when the request fails.
Reply<xcb_get_property_reply_t> property(xcb_connection_t* connection, xcb_window_t window,
                                         xcb_atom_t name) {
    return {xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, window, name, XCB_ATOM_ANY, 0, 64),
                nullptr),
            std::free};
}

constexpr uint32_t ICONIC_STATE = 3;  // ICCCM WM_STATE

}  // namespace

// A failed connection or read gives false, so a window is reported minimised only on a positive
// sign.
bool window_minimised(uint64_t window) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (xcb_connection_has_error(connection.get())) {
        return false;
    }
    xcb_connection_t* c = connection.get();
    const auto id = static_cast<xcb_window_t>(window);
    // An EWMH window manager says _NET_WM_STATE_HIDDEN; an older one only sets WM_STATE.
    const xcb_atom_t hidden = atom(c, "_NET_WM_STATE_HIDDEN");
    if (auto state = property(c, id, atom(c, "_NET_WM_STATE"));
        state && state->format == 32 && hidden != XCB_ATOM_NONE) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
        // The value length is in bytes; with format 32 each atom takes four.
        const int count = xcb_get_property_value_length(state.get()) / 4;
        for (int i = 0; i < count; ++i) {
            if (atoms[i] == hidden) {
                return true;
            }
        }
    }
    // ICCCM WM_STATE's first 32-bit field is the state, and only 3 (iconic) counts as minimised.
    if (auto wm_state = property(c, id, atom(c, "WM_STATE"));
        wm_state && wm_state->format == 32 && xcb_get_property_value_length(wm_state.get()) >= 4) {
        return *static_cast<const uint32_t*>(xcb_get_property_value(wm_state.get())) ==
               ICONIC_STATE;
    }
    return false;
}

}  // namespace lumivane
