// A headless Wayland desktop for tests: a private session bus, PipeWire with WirePlumber, and
// mutter with one virtual monitor, all in a runtime folder of their own. Mutter's own screen cast
// service gives a PipeWire node of the monitor without any dialog, so the stream path of the
// capture is tested against a real compositor and a real PipeWire.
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

class WaylandSession {
  public:
    // The error says why it cannot start (tests then skip): a program missing, or one that did
    // not come up within its time.
    static Result<std::unique_ptr<WaylandSession>> start(PixelSize monitor = {1280, 720});
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;
    ~WaylandSession();  // ends every program and removes the folder

    const std::string& runtime_dir() const { return folder_; }
    // "NAME=value" entries that put a child on this desktop: its runtime folder, bus and Wayland
    // display, Qt's Wayland platform.
    std::vector<std::string> environment() const;

    Result<std::unique_ptr<MutterCast>> cast_monitor(CursorMode cursor = CursorMode::Embedded);

  private:
    friend class MutterCast;
    WaylandSession() = default;
    Status launch(const std::string& name, std::vector<std::string> args);
    Status call(const char* path, const char* interface, const char* method) const;

    std::string folder_;
    std::string bus_address_;
    std::vector<pid_t> children_;
    sd_bus* bus_ = nullptr;
};

// One desktop for the whole test program, started on first use and stopped at exit. Null, with
// the reason in `why_not`, when it cannot start.
WaylandSession* shared_wayland_session(std::string* why_not);

}  // namespace lumivane::test
