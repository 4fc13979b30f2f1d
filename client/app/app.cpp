#include "client/app/app.h"

#include <QApplication>
#include <QTimer>
#include <system_error>

namespace lumivane {

Result<std::unique_ptr<App>> App::create(const ServerSetting& server, AppOptions options) {
    std::unique_ptr<App> app(new App());
    app->shutdown_limit_ = options.shutdown_limit;
    try {
        app->runtime_ = std::make_unique<AppRuntime>(options.workers);
    } catch (const std::system_error& error) {
        return fail(error.code().message() + " (os error " + std::to_string(error.code().value()) +
                    ")");
    }
    app->window_ = std::make_unique<MainWindow>(*app->runtime_, server, std::move(options));
    return app;
}

bool App::shut_down() {
    if (shut_down_) {
        return true;
    }
    shut_down_ = true;
    window_->end_session();
    return runtime_->wait_for_tasks(shutdown_limit_);
}

App::~App() {
    shut_down();
    // The runtime goes before the window: a task cancelled with it may still report, and its
    // events must find the queue open or closed, never half destroyed.
    runtime_.reset();
    window_.reset();
}

Status run_app(const ServerSetting& server, AppOptions options) {
    const bool warm_up = options.warm_up_viewer;
    auto app = App::create(server, std::move(options));
    if (!app) {
        return fail(std::move(app).error());
    }
    // The main window hides while a Viewer window is open; closing that one must not end the run.
    QApplication::setQuitOnLastWindowClosed(false);
    (*app)->window().on_closed = [] { QApplication::quit(); };
    (*app)->window().show();
    if (warm_up) {
        // The first Viewer window's one-time work, while the user reads the start screen.
        QTimer::singleShot(0, &(*app)->window(), &MainWindow::warm_up_viewer);
    }
    QApplication::exec();
    return {};
}

}  // namespace lumivane
