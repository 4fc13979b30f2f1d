// The Viewer window on Win32: shows the Host's picture while the user watches a Session. The video
// thread draws into its client area through a Direct3D 11 swap chain; the window paints only a
// waiting text until the first picture covers it, carries the Leave, Fullscreen, Mute, volume and
// statistics commands in its menu bar, its context menu and on the keys F11, M, Escape, Up, Down
// and Ctrl+Shift+S, and shows a banner while the Host is reconnecting. It talks to the media
// threads only through their channels and to the main window only through its callbacks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/result.h"
#include "client/app/viewer_surface.h"
#include "client/audio_out/audio_output.h"
#include "client/watch/audio_clock.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/presenter.h"
#include "client/watch/viewer_session.h"

namespace lumivane {

class ViewerWindow final : public ViewerSurface {
  public:
    using Callbacks = ViewerCallbacks;

    // What the window uses besides the user interface; tests replace parts of it.
    struct Media {
        // The audio thread on the system's default output.
        OpenOutputDevice open_output = open_default_output_device;
        // Wraps the video thread's presenter, e.g. to see when pictures are shown; none keeps it.
        std::function<std::unique_ptr<Presenter>(std::unique_ptr<Presenter>)> wrap_presenter;
    };

    // The first window's one-time costs, paid on a thread of its own while the app starts: the
    // GPU device, which the first window then takes, a decoder's first picture, which loads the
    // system's decoding libraries, and one present on the device from a hidden window.
    static void warm_up();

    // Opens the window, starts the video thread and (with sound) the audio thread. Main thread.
    // The error is the text for "Cannot open the Viewer window: {}".
    static Result<std::unique_ptr<ViewerWindow>> open(ViewerJoined joined, Callbacks callbacks,
                                                      std::optional<std::string> statistics_folder,
                                                      Media media);

    ViewerWindow(const ViewerWindow&) = delete;
    ViewerWindow& operator=(const ViewerWindow&) = delete;
    // Stop to both media threads, waits for them while handling the window's messages (the swap
    // chain's presents may need them), then destroys the window.
    ~ViewerWindow() override;

    void set_reconnecting(bool reconnecting) override;

    HWND handle() const;

    struct State;

  private:
    explicit ViewerWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace lumivane
