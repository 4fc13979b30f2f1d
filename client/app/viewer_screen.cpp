/*
 * Adapts the Viewer window to the ViewerScreen interface the main window holds. When
 * LUMIVANE_HAS_VIEWER_WINDOW is set, open_viewer_screen passes the callbacks on to the window,
 * opens it and wraps it in WindowScreen, which forwards the reconnecting state and the widget
 * lookup. Destroying the screen destroys the window. Otherwise open_viewer_screen always fails
 * with fixed text.
 */
#include "client/app/viewer_screen.h"

#if LUMIVANE_HAS_VIEWER_WINDOW
#include "client/app/viewer/viewer_window.h"
#endif

namespace lumivane {

#if LUMIVANE_HAS_VIEWER_WINDOW

namespace {

class WindowScreen final : public ViewerScreen {
  public:
    explicit WindowScreen(std::unique_ptr<ViewerWindow> window) : window_(std::move(window)) {}
    void set_reconnecting(bool reconnecting) override { window_->set_reconnecting(reconnecting); }
    QWidget* widget() override { return window_->widget(); }

  private:
    std::unique_ptr<ViewerWindow> window_;
};

}  // namespace

Result<std::unique_ptr<ViewerScreen>> open_viewer_screen(
    ViewerJoined joined, ViewerScreen::Callbacks callbacks,
    std::optional<std::string> statistics_folder) {
    // Brace initialization is positional, so leave and ended_with_text land in the first two
    // members of ViewerWindow::Callbacks in that order.
    ViewerWindow::Callbacks window_callbacks{std::move(callbacks.leave),
                                             std::move(callbacks.ended_with_text)};
    auto window = ViewerWindow::open(std::move(joined), std::move(window_callbacks),
                                     std::move(statistics_folder));
    if (!window) {
        return fail(std::move(window).error());
    }
    return std::unique_ptr<ViewerScreen>(std::make_unique<WindowScreen>(std::move(*window)));
}

#else

// Builds without the Viewer window (it lives in a folder of its own) cannot watch.
Result<std::unique_ptr<ViewerScreen>> open_viewer_screen(ViewerJoined, ViewerScreen::Callbacks,
                                                         std::optional<std::string>) {
    return fail("this build has no Viewer window");
}

#endif

}  // namespace lumivane
