// A headless Wayland desktop for tests: a private session bus, PipeWire with WirePlumber, and a
// compositor with one monitor, all in a runtime folder of their own.
// - mutter: its own screen cast service gives a PipeWire node of the monitor without any dialog,
//   so the stream path of the capture is tested against a real compositor and a real PipeWire.
// - sway (run as the unprivileged user "nobody", since it refuses root) with xdg-desktop-portal
//   and its wlroots backend, set to pick the one output without a dialog: the whole portal flow.
//   That backend insists on a DMA-BUF format, which needs a GPU; a preloaded shim stands in for
//   it (see screencopy_shm_shim.c), while the pictures still travel in shared memory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/capture/linux/pipewire_capture.h"
#include "client/pacing/pacer.h"  // PixelSize

struct sd_bus;

namespace lumivane::test {

class WaylandSession;

// One cast of the monitor, from mutter's org.gnome.Mutter.ScreenCast. Stopping it (or dropping
// it) ends the PipeWire node, as a user stopping a share from the desktop's indicator does.
class MutterCast {
  public:
    ~MutterCast();
    MutterCast(const MutterCast&) = delete;
    MutterCast& operator=(const MutterCast&) = delete;

    // The node, with a fresh connection to the session's PipeWire daemon; each call opens one.
    Result<PipeWireNode> node() const;
    Status stop();

  private:
    friend class WaylandSession;
    MutterCast(const WaylandSession& session, std::string path, uint32_t node_id)
        : session_(session), path_(std::move(path)), node_id_(node_id) {}
    const WaylandSession& session_;
    std::string path_;  // the screen cast session's object
    uint32_t node_id_;
    bool stopped_ = false;
};

enum class CursorMode : uint32_t { Hidden = 0, Embedded = 1, Metadata = 2 };

enum class Compositor { Mutter, SwayWithPortal };

class WaylandSession {
  public:
    // The error says why it cannot start (tests then skip): a program missing, or one that did
    // not come up within its time. `portal_shim` is the preloaded stand-in's path (sway only).
    static Result<std::unique_ptr<WaylandSession>> start(Compositor compositor,
                                                         const std::string& portal_shim = "",
                                                         PixelSize monitor = {1280, 720});
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;
    ~WaylandSession();  // ends every program and removes the folder

    const std::string& runtime_dir() const { return folder_; }
    const std::string& bus_address() const { return bus_address_; }
    pid_t compositor_pid() const { return compositor_pid_; }  // for a benchmark's CPU count
    Compositor compositor() const { return compositor_; }
    // "NAME=value" entries that put a child on this desktop: its runtime folder, bus and Wayland
    // display, Qt's Wayland platform, a home and state folder of the desktop's own.
    std::vector<std::string> environment() const;

    // Mutter only.
    Result<std::unique_ptr<MutterCast>> cast_monitor(CursorMode cursor = CursorMode::Embedded);
    // What the monitor shows now, without the pointer, from a cast of its own: the way a test
    // sees a Wayland client's pixels, which no client may read from the compositor itself.
    Result<CapturedFrame> grab_monitor();

  private:
    friend class MutterCast;
    WaylandSession() = default;
    // `extra` environment entries apply to this program only; `as_nobody` drops root first.
    Status launch(const std::string& name, std::vector<std::string> args,
                  std::vector<std::string> extra = {}, bool as_nobody = false);
    Status start_mutter(PixelSize monitor);
    Status start_sway_with_portal(const std::string& portal_shim, PixelSize monitor);
    Status call(const char* path, const char* interface, const char* method) const;
    bool has_bus_name(const char* name) const;

    std::string folder_;
    std::string wayland_display_ = "wayland-0";
    pid_t compositor_pid_ = -1;
    Compositor compositor_ = Compositor::Mutter;
    std::string bus_address_;
    std::vector<pid_t> children_;
    sd_bus* bus_ = nullptr;
};

// For the Qt window tests: starts, once, a headless mutter with a 1920 × 1200 monitor and points
// this process's Qt at it (XDG_RUNTIME_DIR, WAYLAND_DISPLAY, QT_QPA_PLATFORM=wayland). Returns
// that desktop, which lives as long as the process; the error says why not.
Result<WaylandSession*> put_qt_on_headless_wayland();

// One desktop of each kind for the whole test program, started on first use and stopped at
// exit. Null, with the reason in `why_not`, when it cannot start.
WaylandSession* shared_wayland_session(Compositor compositor, std::string* why_not,
                                       const std::string& portal_shim = "");

}  // namespace lumivane::test
