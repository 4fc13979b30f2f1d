// The main window in Qt: the app's only control surface. Four screens of fixed controls (start, the
// software-encoder prompt, share settings, live), switched by showing and hiding them; what they
// do is the portable MainController's. Main thread only.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/main_controller.h"
#include "client/app/main_window_layout.h"
#include "client/app/runtime.h"
#include "client/app/viewer/viewer_window.h"
#include "connection/pinning/server_setting.h"

class QTimer;

namespace lumivane {

// What the app is given besides the server; the defaults are the real desktop's.
struct AppOptions : MainOptions {
    // run_app starts the first Viewer window's one-time work as the main window shows.
    bool warm_up_viewer = true;
};

class MainWindow final : public QWidget, private MainView {
    Q_OBJECT

  public:
    using Screen = ::lumivane::Screen;

    MainWindow(AppRuntime& runtime, ServerSetting server, AppOptions options);
    ~MainWindow() override;

    // Ends the running session, if any: its task sees its stop signal, a Viewer window closes.
    void end_session() { controller_->end_session(); }

    Screen screen() const { return controller_->screen(); }
    bool session_running() const { return controller_->session_running(); }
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

    void build_controls();
    // Runs a command unless another is being handled (a nested event loop): then it waits its
    // turn.
    void guarded(std::function<void()> work);

    // MainView
    void show_controls(Screen screen) override;
    void set_text(size_t control, const std::string& text) override;
    std::string text(size_t control) const override;
    void set_enabled(size_t control, bool enabled) override;
    void focus(size_t control) override;
    bool checked(size_t control) const override;
    void set_checked(size_t control, bool checked) override;
    void fill(size_t box, const std::vector<std::string>& texts,
              std::optional<size_t> selected) override;
    std::optional<size_t> selected(size_t box) const override;
    void select(size_t box, std::optional<size_t> index) override;
    bool copy_to_clipboard(const std::string& text) override;
    void show_window() override;
    void hide_window() override;
    Result<std::unique_ptr<ViewerSurface>> open_viewer(
        ViewerJoined joined, ViewerCallbacks callbacks,
        const std::optional<std::string>& statistics_folder) override;

    std::array<QWidget*, MAIN_WINDOW_CONTROLS.size()> controls_{};
    QTimer* audio_refresh_ = nullptr;
    bool busy_ = false;
    std::unique_ptr<MainController> controller_;
};

}  // namespace lumivane
