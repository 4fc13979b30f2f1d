// The Viewer window: shows the Host's picture while the user watches a Session. It embeds the video
// surface that the video thread draws into, paints only a waiting text until the first picture
// covers it, and carries the Leave, Fullscreen, Mute and volume commands in its menu bar, its
// context menu and on the keys F11, M, Escape, Up and Down, and the statistics overlay's switch
// (Ctrl+Shift+S, remembered for the next window). It talks to the media threads only through their
// channels and to the main window only through its callbacks.
#pragma once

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
#include "client/player/audio_player.h"
#include "client/watch/audio_clock.h"
#include "client/watch/h264_decoder.h"
#include "client/watch/presenter.h"
#include "client/watch/viewer_session.h"

class QWidget;

namespace lumivane {

class ViewerWindow final : public ViewerSurface {
  public:
    using Callbacks = ViewerCallbacks;

    // Starts the Viewer's audio thread on the audio receiver; the thread ends on Stop or when the
    // channel closes, publishes what it plays into the clock and its buffer level into the status.
    using StartAudio =
        std::function<std::jthread(Channel<AudioMessage> receiver, std::shared_ptr<AudioClock>,
                                   std::shared_ptr<AudioOutputStatus>)>;

    // What the window uses besides the user interface; tests replace parts of it.
    struct Media {
        StartAudio start_audio = default_audio_start();
        // Wraps the video thread's presenter, e.g. to see when pictures are shown; none keeps it.
        std::function<std::unique_ptr<Presenter>(std::unique_ptr<Presenter>)> wrap_presenter;
        std::function<Result<std::unique_ptr<H264Decoder>>(uint16_t width, uint16_t height,
                                                           uint16_t frame_rate)>
            open_decoder = open_h264_decoder;
    };

    // The audio thread the app uses: the system's default output.
    static StartAudio default_audio_start();

    // The first window's one-time costs that need no window: loads the OpenGL driver and opens a
    // decoder once, so that the first join does not wait for them. On a thread of its own while
    // the app starts; no window may open before it has returned.
    static void warm_up();

    // Opens the window, starts the video thread and (with sound) the audio thread. Main thread
    // only, with a QApplication running. Both callbacks are called later on the main thread from
    // its event loop, never from inside open or the destructor. The error is the text for
    // "Cannot open the Viewer window: {}".
    static Result<std::unique_ptr<ViewerWindow>> open(ViewerJoined joined, Callbacks callbacks,
                                                      std::optional<std::string> statistics_folder);
    static Result<std::unique_ptr<ViewerWindow>> open(ViewerJoined joined, Callbacks callbacks,
                                                      std::optional<std::string> statistics_folder,
                                                      Media media);

    ViewerWindow(const ViewerWindow&) = delete;
    ViewerWindow& operator=(const ViewerWindow&) = delete;
    // Stop to both media threads, waits for them, then closes the window: the video thread draws
    // into the window's surface until it has ended.
    ~ViewerWindow() override;

    void set_reconnecting(bool reconnecting) override;

    // The top-level window, for tests and screenshots.
    QWidget* widget();

    struct Impl;

  private:
    explicit ViewerWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumivane
