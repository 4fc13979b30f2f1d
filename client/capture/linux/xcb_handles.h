// Owning wrappers and small helpers around libxcb, private to the X11 backend.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivane::x11 {

struct FreeDelete {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDelete>;
using Error = Reply<xcb_generic_error_t>;

struct DisconnectDelete {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, DisconnectDelete>;

struct Display {
    Connection connection;
    xcb_screen_t* screen = nullptr;  // lives in the connection's setup data

    xcb_connection_t* get() const { return connection.get(); }
    xcb_window_t root() const { return screen->root; }
};

// Connects to `name` ("" means $DISPLAY) and its default screen.
Result<Display> connect(const std::string& name);

// The reply of a request, or the error the server sent instead. Both are empty when the
// connection broke.
template <class T>
struct Answer {
    Reply<T> reply;
    Error error;
};

template <class T, class Cookie>
Answer<T> wait(T* (*reply_fn)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
               xcb_connection_t* c, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    T* reply = reply_fn(c, cookie, &error);
    return {Reply<T>(reply), Error(error)};
}

// Waits for a checked request; empty when it succeeded.
inline Error check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    return Error(xcb_request_check(c, cookie));
}

// The server's error as Xlib names it, for example "BadWindow (invalid Window parameter)".
std::string error_text(const xcb_generic_error_t* error);

// The reason a connection broke, from xcb_connection_has_error.
std::string connection_error_text(int code);

// Interns all `names` in one round trip; XCB_ATOM_NONE for those the server does not know when
// `only_if_exists`.
std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, std::span<const char* const> names,
                                     bool only_if_exists);

// A property's bytes (format 8) or values (format 32). Empty when absent or not of `type`
// (XCB_ATOM_ANY accepts every type; the type found is in `type`).
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    std::string bytes;
    std::vector<uint32_t> values;
};
xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type,
                                           uint32_t max_bytes);
// Fails only when the window is gone (or the connection broke).
Result<Property> read_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie);

}  // namespace lumivane::x11
