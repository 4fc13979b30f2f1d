/*
 * Reads the list of monitors and the list of managed windows from an X server over xcb.
 * read_monitors uses RandR 1.5 monitors and falls back to one record for the whole root window
 * when RandR is absent, older or fails. It names each monitor from the EDID of its outputs.
 * read_windows takes the window manager's stacking list from the root, sends every per-window
 * request before reading any reply, and builds records with title, pid, type and visibility.
 * Windows with any failed reply are skipped.
 */
#include "client/capture/linux/x11_desktop.h"

#include <xcb/randr.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>

#include "client/capture/linux/xcb_handles.h"

namespace lumivane::x11 {
namespace {

// The property request counts in 4-byte units, so this is passed as 512 / 4 = 128.
constexpr uint32_t kEdidBytes = 512;  // base block and three extensions; the name is in the first
constexpr uint32_t kTitleBytes = 64 * 1024;
// Room for 64 atoms of four bytes each.
constexpr uint32_t kAtomListBytes = 64 * 4;

std::vector<MonitorRecord> whole_screen(const xcb_screen_t* screen) {
    // One record for the root window at (0, 0) with the screen's size, marked primary and with an
    // empty name.
    return {{screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, true, ""}};
}

// All output requests are sent before any reply is read. Every reply is still read after a name is
// found, so none stays queued on the connection. Replies whose format is not 8 bits are ignored.
std::string edid_name(xcb_connection_t* c, std::span<const xcb_randr_output_t> outputs,
                      xcb_atom_t edid) {
    // intern_atoms gave NONE because the server does not know "EDID", so no output can have it.
    if (edid == XCB_ATOM_NONE) {
        return {};
    }
    std::vector<xcb_randr_get_output_property_cookie_t> cookies;
    for (const xcb_randr_output_t output : outputs) {
        cookies.push_back(
            xcb_randr_get_output_property(c, output, edid, XCB_ATOM_ANY, 0, kEdidBytes / 4, 0, 0));
    }
    std::string name;
    for (const auto cookie : cookies) {
        const auto a = wait(xcb_randr_get_output_property_reply, c, cookie);
        if (!a.reply || a.reply->format != 8 || !name.empty()) {
            continue;  // the first output that names its display wins
        }
        name = edid_monitor_name(
            {xcb_randr_get_output_property_data(a.reply.get()),
             static_cast<size_t>(xcb_randr_get_output_property_data_length(a.reply.get()))});
    }
    return name;
}

// The order matters: the atom at kTypeFirst + i in read_windows belongs to kTypes[i].
constexpr std::array<std::pair<const char*, WindowType>, 14> kTypes = {{
    {"_NET_WM_WINDOW_TYPE_NORMAL", WindowType::Normal},
    {"_NET_WM_WINDOW_TYPE_DIALOG", WindowType::Dialog},
    {"_NET_WM_WINDOW_TYPE_DESKTOP", WindowType::Desktop},
    {"_NET_WM_WINDOW_TYPE_DOCK", WindowType::Dock},
    {"_NET_WM_WINDOW_TYPE_TOOLBAR", WindowType::Toolbar},
    {"_NET_WM_WINDOW_TYPE_MENU", WindowType::Menu},
    {"_NET_WM_WINDOW_TYPE_UTILITY", WindowType::Utility},
    {"_NET_WM_WINDOW_TYPE_SPLASH", WindowType::Splash},
    {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", WindowType::DropdownMenu},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", WindowType::PopupMenu},
    {"_NET_WM_WINDOW_TYPE_TOOLTIP", WindowType::Tooltip},
    {"_NET_WM_WINDOW_TYPE_NOTIFICATION", WindowType::Notification},
    {"_NET_WM_WINDOW_TYPE_COMBO", WindowType::Combo},
    {"_NET_WM_WINDOW_TYPE_DND", WindowType::Dnd},
}};

// Indexes into the atom vector of read_windows; these positions must match the order of `names`
// there.
enum AtomIndex {
    kClientListStacking,
    kNetWmName,
    kUtf8String,
    kNetWmPid,
    kNetWmWindowType,
    kNetWmState,
    kNetWmStateHidden,
    kTypeFirst,  // then kTypes in order
};

}  // namespace

std::vector<MonitorRecord> read_monitors(xcb_connection_t* c, const xcb_screen_t* screen) {
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) {
        return whole_screen(screen);
    }
    const auto version = wait(xcb_randr_query_version_reply, c, xcb_randr_query_version(c, 1, 5));
    // A server that answers with major version 1 and minor version below 5 lacks the monitor
    // request; a higher major version is accepted.
    if (!version.reply || (version.reply->major_version == 1 && version.reply->minor_version < 5)) {
        return whole_screen(screen);
    }
    const char* const edid_names[] = {"EDID"};
    const xcb_atom_t edid = intern_atoms(c, edid_names, true)[0];
    // The final 1 asks only for active monitors.
    const auto monitors =
        wait(xcb_randr_get_monitors_reply, c, xcb_randr_get_monitors(c, screen->root, 1));
    if (!monitors.reply) {
        return whole_screen(screen);
    }
    std::vector<MonitorRecord> records;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        // The outputs of this monitor, passed to edid_name for the display's name.
        const std::span<const xcb_randr_output_t> outputs(
            xcb_randr_monitor_info_outputs(m),
            static_cast<size_t>(xcb_randr_monitor_info_outputs_length(m)));
        records.push_back({m->name, m->x, m->y, m->width, m->height, m->primary != 0,
                           edid_name(c, outputs, edid)});
    }
    return records;
}

std::vector<WindowRecord> read_windows(xcb_connection_t* c, xcb_window_t root) {
    std::vector<const char*> names = {
        "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME",  "UTF8_STRING",         "_NET_WM_PID",
        "_NET_WM_WINDOW_TYPE",       "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"};
    for (const auto& [name, type] : kTypes) {
        names.push_back(name);
    }
    // Atoms the server does not know cannot be on any window; asking never creates them.
    const std::vector<xcb_atom_t> atoms = intern_atoms(c, names, true);
    // Without this atom the server knows no stacking list, so there are no managed windows to
    // report.
    if (atoms[kClientListStacking] == XCB_ATOM_NONE) {
        return {};
    }
    auto window_type = [&](const std::vector<uint32_t>& values) {
        // The first type we know decides; a window without one is normal.
        for (const uint32_t atom : values) {
            if (atom == XCB_ATOM_NONE) {
                continue;
            }
            for (size_t i = 0; i < kTypes.size(); ++i) {
                if (atom == atoms[kTypeFirst + i]) {
                    return kTypes[i].second;
                }
            }
        }
        return WindowType::Normal;
    };

    // The list is read from the root with a limit of 1u << 22.
    const Result<Property> list = read_property(
        c, request_property(c, root, atoms[kClientListStacking], XCB_ATOM_WINDOW, 1u << 22));
    // Window ids are 32-bit values; any other format is treated as no list.
    if (!list || list->format != 32) {
        return {};
    }
    // Bottom to top on the root; the list shows the top first.
    std::vector<xcb_window_t> windows(list->values.rbegin(), list->values.rend());

    // One set of cookies per window. Sending every request first lets the round trips overlap
    // instead of waiting once per request.
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t net_name, name, pid, type, state;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t w : windows) {
        cookies.push_back({
            xcb_get_window_attributes(c, w),
            request_property(c, w, atoms[kNetWmName], atoms[kUtf8String], kTitleBytes),
            request_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kTitleBytes),
            request_property(c, w, atoms[kNetWmPid], XCB_ATOM_CARDINAL, 4),
            request_property(c, w, atoms[kNetWmWindowType], XCB_ATOM_ATOM, kAtomListBytes),
            request_property(c, w, atoms[kNetWmState], XCB_ATOM_ATOM, kAtomListBytes),
        });
    }
    std::vector<WindowRecord> records;
    for (size_t i = 0; i < windows.size(); ++i) {
        // Every reply is collected, so none is left waiting in the connection.
        const auto attributes = wait(xcb_get_window_attributes_reply, c, cookies[i].attributes);
        const Result<Property> net_name = read_property(c, cookies[i].net_name);
        const Result<Property> name = read_property(c, cookies[i].name);
        const Result<Property> pid = read_property(c, cookies[i].pid);
        const Result<Property> type = read_property(c, cookies[i].type);
        const Result<Property> state = read_property(c, cookies[i].state);
        // A window that went away after the list was read makes its requests fail, and it is
        // skipped rather than reported half-filled.
        if (!attributes.reply || !net_name || !name || !pid || !type || !state) {
            continue;
        }
        WindowRecord r;
        r.handle = windows[i];
        // _NET_WM_NAME wins when it is 8-bit UTF8_STRING. Otherwise WM_NAME is read as UTF-8 if so
        // typed, or else as Latin-1. With neither, the title stays empty.
        if (net_name->type == atoms[kUtf8String] && net_name->format == 8) {
            r.title = to_valid_utf8(net_name->bytes);
        } else if (name->format == 8) {
            r.title = name->type == atoms[kUtf8String] ? to_valid_utf8(name->bytes)
                                                       : latin1_to_utf8(name->bytes);
        }
        // The pid is set only from a 32-bit value that is present.
        if (pid->format == 32 && !pid->values.empty()) {
            r.pid = pid->values[0];
        }
        r.type = window_type(type->values);
        // Viewable comes from the map state, and hidden only from _NET_WM_STATE_HIDDEN being in
        // the state list, so a window can be both.
        r.viewable = attributes.reply->map_state == XCB_MAP_STATE_VIEWABLE;
        // If the server does not know the hidden atom, no window can carry it, and the check is
        // skipped.
        r.hidden = atoms[kNetWmStateHidden] != XCB_ATOM_NONE &&
                   std::find(state->values.begin(), state->values.end(),
                             atoms[kNetWmStateHidden]) != state->values.end();
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace lumivane::x11
