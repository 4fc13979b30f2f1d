#include "client/capture/linux/xcb_handles.h"

#include <cstring>

#include "protocol/text.h"

namespace lumivane::x11 {

Result<Display> connect(const std::string& name) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    if (!shown || !*shown) {
        return fail("No X display is set (DISPLAY is empty)");
    }
    int screen_number = 0;
    Connection c(xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number));
    if (const int code = xcb_connection_has_error(c.get())) {
        return fail("Cannot connect to the X display " + quoted(shown) + ": " +
                    connection_error_text(code));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen_number && it.rem; ++i) {
        xcb_screen_next(&it);
    }
    if (!it.rem) {
        return fail("The X display " + quoted(shown) + " has no screen " +
                    std::to_string(screen_number));
    }
    return Display{std::move(c), it.data};
}

std::string error_text(const xcb_generic_error_t* error) {
    if (!error) {
        return "the connection to the X server broke";
    }
    // Xlib's texts for the core protocol's errors.
    static constexpr const char* kCore[] = {
        nullptr,
        "BadRequest (invalid request code or no such operation)",
        "BadValue (integer parameter out of range for operation)",
        "BadWindow (invalid Window parameter)",
        "BadPixmap (invalid Pixmap parameter)",
        "BadAtom (invalid Atom parameter)",
        "BadCursor (invalid Cursor parameter)",
        "BadFont (invalid Font parameter)",
        "BadMatch (invalid parameter attributes)",
        "BadDrawable (invalid Pixmap or Window parameter)",
        "BadAccess (attempt to access private resource denied)",
        "BadAlloc (insufficient resources for operation)",
        "BadColor (invalid Colormap parameter)",
        "BadGC (invalid GC parameter)",
        "BadIDChoice (invalid resource ID chosen for this connection)",
        "BadName (named color or font does not exist)",
        "BadLength (poly request too large or internal Xlib length error)",
        "BadImplementation (server does not implement operation)",
    };
    if (error->error_code > 0 && error->error_code < std::size(kCore)) {
        return kCore[error->error_code];
    }
    return "X error " + std::to_string(error->error_code) + " (request " +
           std::to_string(error->major_code) + "." + std::to_string(error->minor_code) + ")";
}

std::string connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "an extension is not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "a request was too long";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "the display name is not valid";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the display has no such screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "passing a file descriptor failed";
        default:
            return "the connection failed";
    }
}

std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, std::span<const char* const> names,
                                     bool only_if_exists) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (const char* name : names) {
        cookies.push_back(
            xcb_intern_atom(c, only_if_exists, static_cast<uint16_t>(strlen(name)), name));
    }
    std::vector<xcb_atom_t> atoms;
    atoms.reserve(names.size());
    for (const xcb_intern_atom_cookie_t cookie : cookies) {
        const Answer<xcb_intern_atom_reply_t> a = wait(xcb_intern_atom_reply, c, cookie);
        atoms.push_back(a.reply ? a.reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    return atoms;
}

xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type,
                                           uint32_t max_bytes) {
    return xcb_get_property(c, 0, window, property, type, 0, (max_bytes + 3) / 4);
}

Result<Property> read_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    const Answer<xcb_get_property_reply_t> a = wait(xcb_get_property_reply, c, cookie);
    if (!a.reply) {
        return fail(error_text(a.error.get()));
    }
    Property p;
    p.type = a.reply->type;
    p.format = a.reply->format;
    const auto* data = static_cast<const uint8_t*>(xcb_get_property_value(a.reply.get()));
    const int length = xcb_get_property_value_length(a.reply.get());  // in bytes
    if (p.format == 8) {
        p.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    } else if (p.format == 32) {
        p.values.resize(static_cast<size_t>(length) / 4);
        if (!p.values.empty()) {  // an empty vector's data() may be null, which memcpy forbids
            std::memcpy(p.values.data(), data, p.values.size() * 4);
        }
    }
    return p;
}

}  // namespace lumivane::x11
