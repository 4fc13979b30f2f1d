// What the main window needs of the Viewer window: open it on Joined, show the Host's
// reconnecting state, and tear it down by destroying it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/watch/viewer_session.h"

class QWidget;

namespace lumivane {

class ViewerScreen {
  public:
    struct Callbacks {
        std::function<void()> leave;                       // the user left
        std::function<void(std::string)> ended_with_text;  // the video thread failed
    };
    virtual ~ViewerScreen() = default;  // stops the media threads and closes the window
    virtual void set_reconnecting(bool reconnecting) = 0;
    virtual QWidget* widget() = 0;
};

// Opens the window and starts its media threads. Main thread. The error is the text for
// "Cannot open the Viewer window: {}".
Result<std::unique_ptr<ViewerScreen>> open_viewer_screen(
    ViewerJoined joined, ViewerScreen::Callbacks callbacks,
    std::optional<std::string> statistics_folder);

}  // namespace lumivane
