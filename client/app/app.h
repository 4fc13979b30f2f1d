// One complete app instance: the runtime, the main window and its state. The program runs one;
// tests may run several side by side in one process (nothing here is global).
#pragma once

#include <memory>

#include "base/result.h"
#include "client/app/main_window.h"
#include "client/app/runtime.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

class App {
  public:
    // Builds the runtime, then the main window, shown on its start screen. The error is the
    // system's text when the runtime cannot be built. A QApplication must exist.
    static Result<std::unique_ptr<App>> create(const ServerSetting& server,
                                               AppOptions options = {});
    // Shuts down: ends the session, waits for the started tasks up to the options' limit (3 s),
    // stops the runtime, then drops the window.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    MainWindow& window() { return *window_; }
    AppRuntime& runtime() { return *runtime_; }

    // End session, then the bounded wait for the tasks; true when they all finished in time.
    // The destructor does it too; calling it first lets a caller see the outcome.
    bool shut_down();

  private:
    App() = default;
    std::unique_ptr<AppRuntime> runtime_;
    std::unique_ptr<MainWindow> window_;
    std::chrono::milliseconds shutdown_limit_{3000};
    bool shut_down_ = false;
};

// The application run: shows the main window and runs the event loop until the user closes it,
// then shuts down. Returns the error text that stops it, if any.
Status run_app(const ServerSetting& server, AppOptions options = {});

}  // namespace lumivane
