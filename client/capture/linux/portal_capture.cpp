/*
 * Screen capture through the ScreenCast portal. open_capture runs in a fixed order: start a portal
 * session, ask it for a PipeWire remote and node, open the PipeWire stream on it, and then bundle
 * the session with the stream into one Capture so that both live and end together. The monitor
 * list always offers a choice entry and offers a last-shared entry only when a restore token
 * exists.
 */
#include "client/capture/linux/portal_capture.h"

#include "client/capture/linux/pipewire_capture.h"
#include "client/capture/linux/portal_session.h"

namespace lumivane {
namespace {

// The stream goes first: the portal session ends the cast when it closes.
class PortalCapture final : public Capture {
  public:
    PortalCapture(std::unique_ptr<PortalSession> session, std::unique_ptr<Capture> stream)
        : session_(std::move(session)), stream_(std::move(stream)) {}

  private:
    // Members are destroyed in reverse order of declaration, so declaring session_ first makes
    // stream_ go away before it.
    std::unique_ptr<PortalSession> session_;
    std::unique_ptr<Capture> stream_;
};

}  // namespace

std::vector<Source> PortalSourceEnumerator::list_monitors() {
    std::vector<Source> list{{SourceKind::Monitor, PORTAL_CHOOSE, "Choose what to share\u2026"}};
    if (has_restore_token()) {
        list.push_back({SourceKind::Monitor, PORTAL_LAST_SHARED, "What you shared last"});
    }
    return list;
}

Result<OpenedCapture> PortalScreenCapturer::open_capture(SourceId source, uint32_t frame_rate,
                                                         uint64_t generation,
                                                         CaptureCallback callback) {
    // Only the PORTAL_LAST_SHARED handle asks the portal to reuse the stored token. Every other
    // handle, PORTAL_CHOOSE included, starts a fresh choice.
    auto session = PortalSession::start(source.handle == PORTAL_LAST_SHARED);
    if (!session) {
        const PortalError& e = session.error();
        // A cancelled dialog turns into the fixed SHARING_CANCELLED_TEXT, and any other portal
        // error passes on its own text.
        return fail(e.cancelled ? std::string(SHARING_CANCELLED_TEXT) : e.text);
    }
    auto node = (*session)->open_remote();
    if (!node) {
        return fail(std::move(node).error());
    }
    // If this or open_remote fails, the session still owned here is released on return, which ends
    // the portal session.
    auto opened = open_pipewire_capture(*node, frame_rate, generation, std::move(callback));
    if (!opened) {
        return fail(std::move(opened).error());
    }
    opened->capture =
        std::make_unique<PortalCapture>(std::move(*session), std::move(opened->capture));
    return std::move(*opened);
}

}  // namespace lumivane
