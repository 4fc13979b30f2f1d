// The main window's behaviour, apart from the toolkit that draws it: the four screens' rules, the
// one running session in its slot, going live, joining, and what the sessions report through the
// UI event queue. Each platform's window implements MainView over the shared control table
// (main_window_layout.h) and forwards its controls' commands here. Main thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "client/app/main_window_layout.h"
#include "client/app/runtime.h"
#include "client/app/screen_texts.h"
#include "client/app/ui_events.h"
#include "client/app/viewer_surface.h"
#include "client/capture/capture.h"
#include "client/capture/source.h"
#include "client/host/host_session_driver.h"
#include "connection/link/link.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

class SoundStarter;

// What the app is given besides the server; what stays empty is filled with the real desktop's
// parts. Each platform's AppOptions adds what only its windows use.
struct MainOptions {
    unsigned workers = 0;  // runtime workers; 0 = one per logical processor
    std::chrono::milliseconds shutdown_limit{3000};
    std::function<bool()> encoder_probe;  // whether a hardware encoder exists
    std::function<std::unique_ptr<SourceEnumerator>()> make_sources;
    std::function<std::shared_ptr<ScreenCapturer>()> make_capturer;
    EncoderStarter start_encoder;
    std::shared_ptr<SoundStarter> sound;
    std::function<bool(SourceId)> is_minimised;  // a window Source that is minimised
    // The programs playing sound now, by name, offered in the Audio box; none where "This app
    // only" follows the shared window instead.
    std::function<std::vector<std::string>()> playing_applications;
    LinkOptions link;  // app_version is filled in when empty
    std::optional<std::string> statistics_folder;
    bool read_statistics_setting = true;  // take statistics_folder from the environment
};

MainOptions with_desktop_defaults(MainOptions options);

// The toolkit's side: controls are the indexes of MAIN_WINDOW_CONTROLS.
class MainView {
  public:
    virtual ~MainView() = default;

    // Shows the screen's controls and hides the others.
    virtual void show_controls(Screen screen) = 0;
    virtual void set_text(size_t control, const std::string& text) = 0;
    virtual std::string text(size_t control) const = 0;
    virtual void set_enabled(size_t control, bool enabled) = 0;
    virtual void focus(size_t control) = 0;
    virtual bool checked(size_t control) const = 0;
    virtual void set_checked(size_t control, bool checked) = 0;
    // A drop-down list's entries, and which one is chosen (none: nothing shown).
    virtual void fill(size_t box, const std::vector<std::string>& texts,
                      std::optional<size_t> selected) = 0;
    virtual std::optional<size_t> selected(size_t box) const = 0;
    virtual void select(size_t box, std::optional<size_t> index) = 0;
    // Whether the clipboard now holds `text`.
    virtual bool copy_to_clipboard(const std::string& text) = 0;
    // The main window brought to the front, or hidden while a Viewer window is open.
    virtual void show_window() = 0;
    virtual void hide_window() = 0;
    // Opens the Viewer window of a joined Session. The error is the text for "Cannot open the
    // Viewer window: {}".
    virtual Result<std::unique_ptr<ViewerSurface>> open_viewer(
        ViewerJoined joined, ViewerCallbacks callbacks,
        const std::optional<std::string>& statistics_folder) = 0;
};

class MainController {
  public:
    // Fills the fixed boxes and the version line; the view's controls must exist.
    MainController(MainView& view, AppRuntime& runtime, ServerSetting server, MainOptions options);
    ~MainController();
    MainController(const MainController&) = delete;
    MainController& operator=(const MainController&) = delete;

    // Any thread may wake the main thread to drain; the view sets the action and clears it
    // before it goes.
    UiWaker& waker() { return queue_.waker(); }

    Screen screen() const { return screen_; }
    bool session_running() const { return slot_.has_value(); }
    const MainOptions& options() const { return options_; }
    ViewerSurface* viewer() const;

    void show_screen(Screen screen, const std::string& message = {});

    // Starts the first Viewer window's one-time work on a thread of its own, once; a Viewer window
    // opening meanwhile waits for it.
    void warm_up_viewer(std::function<void()> work);

    // A button of the table was pressed (Enter counts as the screen's default button).
    void pressed(size_t control);
    void enter_pressed();
    // A drop-down list is about to open: its list is brought up to date.
    void box_opening(size_t box);
    // The user's pick in a drop-down list counts (the list has closed on it).
    void box_chosen(size_t box);
    // The playing programs in the Audio box, kept current while the share screen shows.
    void refresh_audio_applications();

    // Hands the waiting UI events of the running session to the screens.
    void drain();
    // Ends the running session, if any: its task sees its stop signal, a Viewer window closes.
    void end_session();

  private:
    struct HostPart {
        std::optional<SourceId> source;  // none once it closed
        std::optional<JoinCode> code;    // once live
        std::shared_ptr<HostInbox> inbox;
    };
    struct ViewerPart {
        std::unique_ptr<ViewerSurface> window;
    };
    struct Slot {
        uint64_t generation = 0;
        bool live = false;
        StopSender stop;
        std::variant<HostPart, ViewerPart> part;
    };

    void start_session_pressed();
    void use_software_encoder_pressed();
    void go_live();
    void join();
    void copy_code();
    void stop_pressed();

    void fill(size_t box, BoxContents contents);
    const BoxItem* selected_item(size_t box) const;
    std::optional<uint32_t> selected_value(size_t box) const;
    std::optional<std::string> selected_text(size_t box) const;
    void refresh_sources(size_t box, std::optional<SourceId> keep);
    std::optional<Source> selected_source(size_t box) const;
    void rebuild_audio_box();
    void share_box_chosen();
    void live_box_chosen();
    std::string minimised_hint(std::optional<SourceId> source) const;

    // Starts a task with a new generation in a fresh slot, ending the session before it.
    template <typename Part>
    void start(const std::function<asio::awaitable<void>(UiSender, StopReceiver)>& task, Part part);
    void handle(UiEvent event);
    void handle_host(HostNotice notice);
    void joined(ViewerJoined joined);
    void ended(const std::string& text);

    MainView& view_;
    std::future<void> viewer_warm_up_;
    AppRuntime& runtime_;
    ServerSetting server_;
    MainOptions options_;
    UiEventQueue queue_;
    uint64_t generation_ = 0;
    std::optional<Slot> slot_;
    bool software_chosen_ = false;
    Screen screen_ = Screen::Start;
    std::unique_ptr<SourceEnumerator> sources_;
    std::vector<Source> source_list_;
    std::optional<SourceId> audio_built_for_;
    bool audio_built_ = false;
    std::vector<std::string> audio_applications_;  // the Audio box's application entries
    std::array<std::vector<BoxItem>, MAIN_WINDOW_CONTROLS.size()> box_items_;
};

}  // namespace lumivane
