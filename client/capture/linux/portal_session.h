// The ScreenCast portal's D-Bus flow (org.freedesktop.portal.ScreenCast): CreateSession,
// SelectSources, Start (where the desktop may show its dialog), OpenPipeWireRemote. A session
// lives as long as this object; closing it ends the cast. Restore tokens (portal version 4 and
// later) are kept in $XDG_STATE_HOME/lumivane/, so that sharing the same thing again needs no
// dialog. Blocking; called on whichever thread opens the capture.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/capture/linux/pipewire_capture.h"

struct sd_bus;

namespace lumivane {

struct PortalError {
    bool cancelled = false;  // the user closed the dialog: not worth an error box
    std::string text;
};

class PortalSession {
  public:
    // `use_token` asks to share what was shared last without a dialog, where a token is stored; a
    // refused or stale token falls back to the dialog.
    static Result<std::unique_ptr<PortalSession>, PortalError> start(bool use_token);
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;
    ~PortalSession();

    // The stream's node and a fresh connection to the PipeWire daemon serving it.
    Result<PipeWireNode> open_remote();

  private:
    PortalSession(sd_bus* bus, std::string session, uint32_t node)
        : bus_(bus), session_(std::move(session)), node_(node) {}
    sd_bus* bus_;
    std::string session_;
    uint32_t node_;
};

// The file a restore token is kept in; none when no state folder can be named.
std::optional<std::string> restore_token_path();
bool has_restore_token();

}  // namespace lumivane
