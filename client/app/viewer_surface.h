// What the main window needs of an open Viewer window, whatever the toolkit draws it with.
#pragma once

#include <functional>
#include <string>

namespace lumivane {

struct ViewerCallbacks {
    // The user left (menu, close box, Alt+F4): the main window sends Ended. The window stays
    // until its owner destroys it. Called on the main thread.
    std::function<void()> leave;
    // The video thread's failure text, for the start screen; may be called on the video thread
    // and must not block.
    std::function<void(std::string)> ended_with_text;
};

class ViewerSurface {
  public:
    virtual ~ViewerSurface() = default;
    // Shows or hides the "Host reconnecting…" banner and puts the state in the title.
    virtual void set_reconnecting(bool reconnecting) = 0;
};

}  // namespace lumivane
