// The main window: the app's only control surface. Four screens of fixed controls (start, the
// software-encoder prompt, share settings, live), switched by showing and hiding them. It starts
// the Host and Viewer session tasks on the runtime, keeps the one running session in its slot and
// shows what the sessions report through the UI event queue. Main thread only.
//
// Controls by Qt objectName, screen by screen (tests find them with findChild):
//   start:  "start_session" (QPushButton "Start Session"), "join_prompt" (QLabel),
//           "join_code" (QLineEdit, upper case, at most 16 characters), "join" (QPushButton "Join
//           with code"), "start_message" (QLabel, empty or the last error/"Connecting…"),
//           "version" (QLabel, server and version lines)
//   prompt: "prompt_text" (QLabel), "use_software_encoder", "prompt_back" (QPushButtons)
//   share:  "share_label", "sources" (QComboBox of Sources), "audio_label", "audio" (QComboBox;
//           with the portal also the programs playing sound, refreshed every 2 s and as its list
//           opens), "mic", "discord" (QCheckBoxes), "quality_label", "quality" (QComboBox),
//           "frame_rate_label", "frame_rate" (QComboBox), "go_live", "share_back" (QPushButtons)
//   live:   "code_label", "code" (QLabel, the Join Code as ABC-DEF), "copy" (QPushButton),
//           "sharing_label", "live_sources" (QComboBox), "live_status", "viewers",
//           "live_quality", "bitrate" (QLabels), "stop" (QPushButton)
// Enter in the window is "Join with code" on the start screen and "Go live" on the share screen.
#pragma once

#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/stop_signal.h"
#include "client/app/main_window_layout.h"
#include "client/app/runtime.h"
#include "client/app/ui_events.h"
#include "client/app/viewer/viewer_window.h"
#include "client/capture/capture.h"
#include "client/capture/source.h"
#include "connection/link/link.h"
#include "connection/pinning/server_setting.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QCheckBox;
class QTimer;

namespace lumivane {

class SoundStarter;

// What the window is given besides the server; the defaults are the real desktop's.
struct AppOptions {
    unsigned workers = 0;  // runtime workers; 0 = one per logical processor
    std::chrono::milliseconds shutdown_limit{3000};
    std::function<bool()> encoder_probe;  // whether a hardware encoder exists
    std::function<std::unique_ptr<SourceEnumerator>()> make_sources;
    std::function<std::shared_ptr<ScreenCapturer>()> make_capturer;
    std::function<bool(SourceId)> is_minimised;  // a window Source that is minimised
    std::shared_ptr<SoundStarter> sound;
    // The programs playing sound now, by name, offered in the Audio box; none on X11, where
    // "This app only" follows the shared window.
    std::function<std::vector<std::string>()> playing_applications;
    LinkOptions link;  // app_version is filled in when empty
    std::optional<std::string> statistics_folder;
    bool read_statistics_setting = true;  // take statistics_folder from the environment
    // run_app starts the first Viewer window's one-time work as the main window shows.
    bool warm_up_viewer = true;
};

// Fills what `options` leaves empty with the real desktop's parts.
AppOptions with_desktop_defaults(AppOptions options);

class MainWindow final : public QWidget {
    Q_OBJECT

  public:
    using Screen = ::lumivane::Screen;

    MainWindow(AppRuntime& runtime, ServerSetting server, AppOptions options);
    ~MainWindow() override;

    // Ends the running session, if any: its task sees its stop signal, a Viewer window closes.
    void end_session();

    Screen screen() const { return screen_; }
    bool session_running() const { return slot_.has_value(); }
    // The open Viewer window, if any (for tests and screenshots).
    QWidget* viewer_window() const;

    // Called when the user closes the window (the app's run ends then).
    std::function<void()> on_closed;

    // Starts the first Viewer window's one-time work (ViewerWindow::warm_up) on a thread of its
    // own, once; a Viewer window opening meanwhile waits for it. Call it with the window shown
    // and the event loop running: the work loads drivers the user interface must not load at
    // the same time.
    void warm_up_viewer();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // The queued drain a wake asks for. Invoked by name, so nothing made on the waking thread
    // travels with it: the event queue's own lock is the only hand-over.
    Q_INVOKABLE void drain_posted();

    struct HostPart {
        std::optional<SourceId> source;  // none once it closed
        std::optional<JoinCode> code;    // once live
        std::shared_ptr<HostInbox> inbox;
    };
    struct ViewerPart {
        std::unique_ptr<ViewerWindow> window;
    };
    struct Slot {
        uint64_t generation = 0;
        bool live = false;
        StopSender stop;
        std::variant<HostPart, ViewerPart> part;
    };

    void build_controls();
    void show_screen(Screen screen, const std::string& message = {});
    void guarded(std::function<void()> work);

    void start_session_pressed();
    void use_software_encoder_pressed();
    void back_pressed();
    void enter_pressed();
    void go_live();
    void join();
    void copy_code();
    void stop_pressed();

    void refresh_sources(QComboBox* box, std::optional<SourceId> keep);
    std::optional<Source> selected_source(QComboBox* box) const;
    void rebuild_audio_box();
    void refresh_audio_applications();
    void share_box_changed();
    void live_box_chosen();
    std::string minimised_hint(std::optional<SourceId> source) const;

    // Starts a task with a new generation; its UiSender and stop receiver come from here.
    uint64_t spawn(const std::function<asio::awaitable<void>(UiSender, StopReceiver)>& task,
                   StopSender& stop);
    void drain();
    void handle(UiEvent event);
    void handle_host(HostNotice notice);
    void joined(ViewerJoined joined);
    void ended(const std::string& text);

    AppRuntime& runtime_;
    ServerSetting server_;
    AppOptions options_;
    std::future<void> viewer_warm_up_;
    UiEventQueue queue_;
    uint64_t generation_ = 0;
    std::optional<Slot> slot_;
    bool software_chosen_ = false;
    bool busy_ = false;
    Screen screen_ = Screen::Start;
    std::unique_ptr<SourceEnumerator> sources_;
    std::vector<Source> source_list_;
    std::optional<SourceId> audio_built_for_;
    bool audio_built_ = false;
    std::vector<std::string> audio_applications_;  // the Audio box's application entries
    QTimer* audio_refresh_ = nullptr;

    std::array<QWidget*, 31> controls_{};
    QPushButton* start_session_ = nullptr;
    QLineEdit* join_code_ = nullptr;
    QPushButton* join_ = nullptr;
    QLabel* start_message_ = nullptr;
    QPushButton* use_software_ = nullptr;
    QComboBox* share_sources_ = nullptr;
    QComboBox* audio_ = nullptr;
    QCheckBox* mic_ = nullptr;
    QCheckBox* discord_ = nullptr;
    QComboBox* quality_ = nullptr;
    QComboBox* frame_rate_ = nullptr;
    QPushButton* go_live_ = nullptr;
    QLabel* code_ = nullptr;
    QPushButton* copy_ = nullptr;
    QComboBox* live_sources_ = nullptr;
    QLabel* live_status_ = nullptr;
    QLabel* viewers_ = nullptr;
    QLabel* live_quality_ = nullptr;
    QLabel* bitrate_ = nullptr;
};

}  // namespace lumivane
