// Sources: the monitors and windows a Host can share, named and ordered the way the "Share:" list
// shows them. The rules here are pure functions over records that a platform backend reads from
// the desktop (linux/ from X11, win32/ from Win32), so they are tested without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

enum class SourceKind : uint8_t { Monitor = 0, Window = 1 };

// What other stages are given: two Sources are the same Source when kind and handle are equal.
// On X11 a monitor's handle is its RandR monitor name atom and a window's its window id; on
// Windows they are the HMONITOR and the HWND.
struct SourceId {
    SourceKind kind = SourceKind::Monitor;
    uint64_t handle = 0;
    bool operator==(const SourceId&) const = default;
};

struct Source {
    SourceKind kind = SourceKind::Monitor;
    uint64_t handle = 0;
    std::string name;  // UTF-8, as the list shows it

    SourceId id() const { return {kind, handle}; }
};

// A monitor as the desktop reports it, in enumeration order.
struct MonitorRecord {
    uint64_t handle = 0;
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 0;  // physical pixels
    uint32_t height = 0;
    bool primary = false;
    std::string friendly_name;  // from the display's EDID; empty when it has none
};

// _NET_WM_WINDOW_TYPE; a window without the property is Normal.
enum class WindowType : uint8_t {
    Normal,
    Dialog,
    Desktop,
    Dock,
    Toolbar,
    Menu,
    Utility,
    Splash,
    DropdownMenu,
    PopupMenu,
    Tooltip,
    Notification,
    Combo,
    Dnd,
};

// A top-level window as the desktop reports it.
struct WindowRecord {
    uint64_t handle = 0;
    std::string title;  // valid UTF-8, untrimmed
    std::optional<uint32_t> pid;
    WindowType type = WindowType::Normal;
    bool viewable = false;  // mapped, with every ancestor mapped
    bool hidden = false;    // minimised (_NET_WM_STATE_HIDDEN)
};

// Orders monitors (the main one first, then by left edge, then by top edge, stably) and names them
// "Monitor 1 · P27 · 3840 × 2160 (main)". The main monitor is the primary one or, when none is
// marked primary, the first one at the origin.
std::vector<Source> monitor_sources(std::vector<MonitorRecord> monitors);

// Keeps the windows worth sharing, in the given order (top of the stack first): not a desktop,
// dock, tool or pop-up kind, viewable, not minimised, not one of `own_pid`'s, and with a title
// that is not empty after trimming white space. The name is the trimmed title.
std::vector<Source> window_sources(std::span<const WindowRecord> windows, uint32_t own_pid);

// A window that passed the desktop's other tests, named by its title (valid UTF-8) with white
// space trimmed from both ends; none when nothing is left to show. Every backend's last test.
std::optional<Source> titled_window_source(uint64_t handle, std::string_view title);

// The monitor-name descriptor (tag 0xFC) of an EDID base block; empty when the block is not a
// valid EDID or has no name. Bytes outside printable ASCII become U+FFFD.
std::string edid_monitor_name(std::span<const uint8_t> edid);

// Title texts as X11 stores them: Latin-1 (WM_NAME) and possibly malformed UTF-8 (_NET_WM_NAME).
// Both return valid UTF-8; malformed sequences become U+FFFD.
std::string latin1_to_utf8(std::string_view latin1);
std::string to_valid_utf8(std::string_view bytes);

// The desktop's Sources; the platform backend implements it. Called on the main thread. Listing
// never fails as a whole: what cannot be read is left out.
class SourceEnumerator {
  public:
    virtual ~SourceEnumerator() = default;
    virtual std::vector<Source> list_monitors() = 0;
    virtual std::vector<Source> list_windows() = 0;
};

// Index of the first entry that is the same Source as `previous`; none when there was no previous
// selection or it is gone.
std::optional<size_t> find_source(std::span<const Source> sources,
                                  std::optional<SourceId> previous);

// Replaces `stored` with the monitors followed by the windows and returns the index the list
// should select: `previous` if it is still there, otherwise nothing (nothing is selected by
// default).
std::optional<size_t> refresh_sources(SourceEnumerator& enumerator, std::vector<Source>& stored,
                                      std::optional<SourceId> previous);

}  // namespace lumivane
