// The main window on Win32: the app's only control surface, four screens of standard controls
// switched by showing and hiding them (main_window_layout.h). It starts the Host and Viewer session
// tasks on the runtime, keeps the one running session in its slot and shows what the sessions
// report through the UI event queue, drained on WM_APP. Main thread only.
#pragma once

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "client/app/win32/viewer_window.h"
#include "client/capture/capture.h"
#include "client/capture/source.h"
#include "client/host/host_media.h"
#include "client/host/host_session_driver.h"
#include "connection/link/link.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

// What the window is given besides the server; the defaults are the real desktop's.
struct AppOptions {
    unsigned workers = 0;  // runtime workers; 0 = one per logical processor
    std::chrono::milliseconds shutdown_limit{3000};
    std::function<bool()> encoder_probe;  // whether a hardware encoder exists
    std::function<std::unique_ptr<SourceEnumerator>()> make_sources;
    std::function<std::shared_ptr<ScreenCapturer>()> make_capturer;
    EncoderStarter start_encoder;
    std::shared_ptr<SoundStarter> sound;
    std::function<bool(SourceId)> is_minimised;  // a window Source that is minimised
    LinkOptions link;                            // app_version is filled in when empty
    std::optional<std::string> statistics_folder;
    bool read_statistics_setting = true;  // take statistics_folder from the environment
    ViewerWindow::Media viewer_media;
};

// Fills what `options` leaves empty with the real desktop's parts.
AppOptions with_desktop_defaults(AppOptions options);

class MainWindow {
  public:
    // Registers the class and creates the window and its controls, hidden; the error is the
    // Windows error display text.
    static Result<std::unique_ptr<MainWindow>> create(AppRuntime& runtime, ServerSetting server,
                                                      AppOptions options);
    // Ends the session and destroys the window if it still exists.
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    HWND handle() const { return window_; }
    Screen screen() const { return screen_; }
    void show_start_screen() { show_screen(Screen::Start); }

    // Ends the running session, if any: its task sees its stop signal, a Viewer window closes.
    void end_session();

  private:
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

    MainWindow(AppRuntime& runtime, ServerSetting server, AppOptions options);
    Status build();

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
    void command(uint16_t id, uint16_t code);

    HWND control(size_t index) const { return controls_[index]; }
    void set_text(size_t index, const std::string& text);
    int scale(int value) const;

    void show_screen(Screen screen, const std::string& message = {});
    void start_session_pressed();
    void use_software_encoder_pressed();
    void enter_pressed();
    void go_live();
    void join();
    void copy_code();

    void fill(size_t box, const BoxContents& contents);
    std::optional<uint32_t> selected_value(size_t box) const;
    void refresh_sources(size_t box, std::optional<SourceId> keep);
    std::optional<Source> selected_source(size_t box) const;
    void rebuild_audio_box();
    void live_box_chosen();
    std::string minimised_hint(std::optional<SourceId> source) const;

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
    UiEventQueue queue_;
    uint64_t generation_ = 0;
    std::optional<Slot> slot_;
    bool software_chosen_ = false;
    bool busy_ = false;  // a message is being handled: re-entrant commands are posted again
    Screen screen_ = Screen::Start;
    std::unique_ptr<SourceEnumerator> sources_;
    std::vector<Source> source_list_;
    std::optional<SourceId> audio_built_for_;
    std::vector<BoxItem> box_values_[MAIN_WINDOW_CONTROLS.size()];

    HWND window_ = nullptr;
    UINT dpi_ = 96;
    std::array<HWND, MAIN_WINDOW_CONTROLS.size()> controls_{};
    HFONT body_font_ = nullptr;
    HFONT code_font_ = nullptr;
    HFONT entry_font_ = nullptr;
};

// The application run: builds the runtime, shows the main window on its start screen and runs the
// message loop until the window closes, then shuts down. The error is the text to show.
Status run_app(const ServerSetting& server, AppOptions options = {});

}  // namespace lumivane
