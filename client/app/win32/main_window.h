// The main window on Win32: the app's only control surface, four screens of standard controls
// switched by showing and hiding them (main_window_layout.h); what they do is the portable
// MainController's, whose UI events are drained on WM_APP. Main thread only.
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/app/main_controller.h"
#include "client/app/main_window_layout.h"
#include "client/app/runtime.h"
#include "client/app/win32/viewer_window.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

// What the app is given besides the server; the defaults are the real desktop's.
struct AppOptions : MainOptions {
    ViewerWindow::Media viewer_media;
};

class MainWindow final : private MainView {
  public:
    // Registers the class and creates the window and its controls, hidden; the error is the
    // Windows error display text.
    static Result<std::unique_ptr<MainWindow>> create(AppRuntime& runtime, ServerSetting server,
                                                      AppOptions options);
    // Ends the session and destroys the window if it still exists.
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    HWND handle() const { return window_; }
    Screen screen() const { return controller_->screen(); }
    void show_start_screen() { controller_->show_screen(Screen::Start); }
    // Starts the first Viewer window's one-time work (ViewerWindow::warm_up) on a thread of its
    // own; a Viewer window opening meanwhile waits for it.
    void warm_up_viewer() { controller_->warm_up_viewer(&ViewerWindow::warm_up); }

    // Ends the running session, if any: its task sees its stop signal, a Viewer window closes.
    void end_session() { controller_->end_session(); }

  private:
    explicit MainWindow(ViewerWindow::Media viewer_media);
    Status build(AppRuntime& runtime, ServerSetting server, AppOptions options);

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
    void command(HWND from, uint16_t id, uint16_t code);

    HWND control(size_t index) const { return controls_[index]; }
    int scale(int value) const;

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

    ViewerWindow::Media viewer_media_;
    bool busy_ = false;  // a message is being handled: re-entrant commands are posted again
    HWND window_ = nullptr;
    UINT dpi_ = 96;
    std::array<HWND, MAIN_WINDOW_CONTROLS.size()> controls_{};
    HFONT body_font_ = nullptr;
    HFONT code_font_ = nullptr;
    HFONT entry_font_ = nullptr;
    std::unique_ptr<MainController> controller_;
};

// The application run: builds the runtime, shows the main window on its start screen and runs the
// message loop until the window closes, then shuts down. The error is the text to show.
Status run_app(const ServerSetting& server, AppOptions options = {});

}  // namespace lumivane
