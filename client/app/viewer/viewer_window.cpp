#include "client/app/viewer/viewer_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <array>
#include <cmath>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "client/app/viewer/viewer_controls.h"
#include "client/app/viewer/viewer_sound.h"
#include "client/audio_out/audio_output.h"
#include "client/watch/linux/gl_presenter.h"
#include "client/watch/linux/software_presenter.h"
#include "client/watch/video_thread.h"

namespace lumivane {
namespace {

QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QString TITLE = qt(VIEWER_TITLE);
const QString WAITING_TEXT = qt(VIEWER_WAITING_TEXT);
const QString RECONNECTING_TEXT = qt(VIEWER_RECONNECTING_TEXT);

// Whether the statistics overlay is shown: off at first, then as the last window left it. Main
// thread only.
bool& statistics_shown() {
    static bool shown = false;
    return shown;
}

// The client area: paints the waiting text and holds the video surface's container and the
// banner. The container stays hidden until the first picture is drawn, so the text shows until
// a picture covers it.
class ClientArea final : public QWidget {
  public:
    explicit ClientArea(QWidget* parent) : QWidget(parent) {}

    std::function<void()> resized;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QFont font = painter.font();
        font.setPointSize(14);
        font.setWeight(QFont::Normal);
        painter.setFont(font);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, WAITING_TEXT);
    }

    void resizeEvent(QResizeEvent*) override {
        if (resized) {
            resized();
        }
    }
};

// The top-level window; its input goes to the handlers the Viewer window sets.
class MainWindow final : public QMainWindow {
  public:
    std::function<bool(const QKeyEvent& event)> key_pressed;
    std::function<void()> double_clicked;
    std::function<void(QPoint global)> context_menu;
    std::function<void()> close_requested;
    std::function<void()> moved;

  protected:
    void moveEvent(QMoveEvent* event) override {
        QMainWindow::moveEvent(event);
        if (moved) {
            moved();
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (key_pressed && key_pressed(*event)) {
            event->accept();
            return;
        }
        QMainWindow::keyPressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && centralWidget() &&
            centralWidget()->geometry().contains(event->position().toPoint()) && double_clicked) {
            double_clicked();
            return;
        }
        QMainWindow::mouseDoubleClickEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (context_menu) {
            context_menu(event->globalPos());
        }
    }
    // The close box and Alt+F4 mean leaving; the owner destroys the window when the session ends.
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (close_requested) {
            close_requested();
        }
    }
};

// The video surface is a native window of its own, so the input over the picture reaches it and
// not the widgets; this hands that input to the same handlers.
class SurfaceInput final : public QObject {
  public:
    explicit SurfaceInput(MainWindow& window) : QObject(&window), window_(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
                return window_.key_pressed && window_.key_pressed(*static_cast<QKeyEvent*>(event));
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
                    window_.double_clicked) {
                    window_.double_clicked();
                    return true;
                }
                break;
            case QEvent::MouseButtonPress: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                if (mouse->button() == Qt::RightButton && window_.context_menu) {
                    window_.context_menu(mouse->globalPosition().toPoint());
                    return true;
                }
                break;
            }
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    MainWindow& window_;
};

// Runs work on the main thread that any thread hands in. Qt's own queued calls would do, but their
// locks are invisible to ThreadSanitizer; this mutex makes the hand-over visible to it as well.
class MainThreadMailbox final : public QObject {
  public:
    explicit MainThreadMailbox(QObject* parent) : QObject(parent) {}

    // Any thread, as long as the mailbox lives.
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        QCoreApplication::postEvent(this, new QEvent(WAKE));
    }

  protected:
    // One piece of work per wake-up, and nothing of this object is touched after it: the work may
    // end the window and with it this mailbox.
    bool event(QEvent* event) override {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (event->type() != WAKE) {
                return QObject::event(event);
            }
            if (work_.empty()) {
                return true;
            }
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
        return true;
    }

  private:
    static constexpr QEvent::Type WAKE = QEvent::User;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

// Tells the window when the first picture has been drawn, from the video thread.
class FirstPictureSignal final : public ForwardingPresenter {
  public:
    FirstPictureSignal(std::unique_ptr<Presenter> inner, std::function<void()> first_picture)
        : ForwardingPresenter(std::move(inner)), first_picture_(std::move(first_picture)) {}

    Status present(const DecodedPicture& picture) override {
        Status presented = ForwardingPresenter::present(picture);
        if (presented && first_picture_) {
            std::exchange(first_picture_, nullptr)();
        }
        return presented;
    }

  private:
    std::function<void()> first_picture_;
};

}  // namespace

struct ViewerWindow::Impl {
    Callbacks callbacks;
    Sender<VideoMessage> video_sender;
    ViewerSound sound;
    std::shared_ptr<AudioClock> clock = std::make_shared<AudioClock>();
    std::shared_ptr<AudioOutputStatus> audio_status = std::make_shared<AudioOutputStatus>();

    std::unique_ptr<MainWindow> window;
    MainThreadMailbox* mailbox = nullptr;  // owned by the window
    ClientArea* client = nullptr;
    QWidget* container = nullptr;
    QWindow* surface = nullptr;  // owned by the container
    QLabel* banner = nullptr;
    QMenu* context_menu = nullptr;
    QAction* mute_action = nullptr;
    QAction* statistics_action = nullptr;
    std::array<QAction*, VOLUME_STEPS.size()> volume_actions{};

    bool full_screen = false;
    bool saved_maximized = false;
    QRect saved_geometry;  // the windowed geometry, also of a maximised window

    std::jthread audio_thread;
    std::jthread video_thread;

    ~Impl() {
        // The video thread draws into the surface, which the window owns: both threads end first.
        video_sender.send({VideoMessage::Stop{}});
        sound.stop();
        if (video_thread.joinable()) {
            video_thread.join();
        }
        if (audio_thread.joinable()) {
            audio_thread.join();
        }
        window.reset();
    }

    // The client size in device pixels, as the video thread draws.
    std::pair<uint32_t, uint32_t> client_pixels() const {
        const double ratio = client->devicePixelRatioF();
        return {static_cast<uint32_t>(std::lround(client->width() * ratio)),
                static_cast<uint32_t>(std::lround(client->height() * ratio))};
    }

    void client_resized() {
        container->setGeometry(client->rect());
        place_banner();
        const auto [width, height] = client_pixels();
        video_sender.send({VideoMessage::Resize{width, height}});
    }

    QPoint banner_place() const {
        return client->mapToGlobal(QPoint((client->width() - BANNER_WIDTH) / 2, BANNER_TOP));
    }

    void place_banner() {
        const QPoint at = banner_place();
        if (!banner->isVisible() || banner->pos() == at) {
            return;
        }
        // A Wayland pop-up takes its place only as it appears.
        const bool popup = banner->windowType() == Qt::ToolTip;
        if (popup) {
            banner->hide();
        }
        banner->move(at);
        if (popup) {
            banner->show();
        }
    }

    void first_picture_shown() {
        container->show();
        // The picture was drawn while the surface was hidden; ask for it again.
        const auto [width, height] = client_pixels();
        video_sender.send({VideoMessage::Resize{width, height}});
    }

    void request_leave() {
        // Later, from the event loop: the owner may destroy this window in answer.
        mailbox->post([leave = callbacks.leave] { leave(); });
    }

    void toggle_full_screen() {
        if (!full_screen) {
            QScreen* screen = window->screen();
            if (!screen) {
                return;
            }
            full_screen = true;
            saved_maximized = window->isMaximized();
            saved_geometry = window->normalGeometry();
            window->menuBar()->hide();
            window->showFullScreen();
            // The whole monitor, not its work area; also where no window manager does it for us.
            window->setGeometry(screen->geometry());
        } else {
            full_screen = false;
            window->menuBar()->show();
            window->showNormal();
            window->setGeometry(saved_geometry);
            if (saved_maximized) {
                window->showMaximized();
            }
        }
    }

    void toggle_statistics() {
        statistics_shown() = !statistics_shown();
        update_marks();
        video_sender.send({VideoMessage::ShowStatistics{statistics_shown()}});
    }

    void update_marks() {
        statistics_action->setChecked(statistics_shown());
        mute_action->setChecked(sound.muted());
        for (size_t i = 0; i < VOLUME_STEPS.size(); ++i) {
            volume_actions[i]->setChecked(VOLUME_STEPS[i] == sound.volume());
        }
    }

    void toggle_muted() {
        sound.toggle_muted();
        update_marks();
    }

    void set_volume(uint8_t percent) {
        sound.set_volume(percent);
        update_marks();
    }

    bool key_pressed(const QKeyEvent& event) {
        const Qt::KeyboardModifiers modifiers =
            event.modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        if (event.key() == Qt::Key_S && modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
            toggle_statistics();
            return true;
        }
        switch (event.key()) {
            case Qt::Key_F11:
                toggle_full_screen();
                return true;
            case Qt::Key_M:
                toggle_muted();
                return true;
            case Qt::Key_Up:
                set_volume(step_volume(sound.volume(), -1));
                return true;
            case Qt::Key_Down:
                set_volume(step_volume(sound.volume(), +1));
                return true;
            case Qt::Key_Escape:
                if (full_screen) {
                    toggle_full_screen();
                }
                return true;
            default:
                return false;
        }
    }

    void build_menus() {
        auto* leave = new QAction(qt(VIEWER_LEAVE_ITEM), window.get());
        QObject::connect(leave, &QAction::triggered, window.get(), [this] { request_leave(); });
        auto* full = new QAction(qt(VIEWER_FULL_SCREEN_ITEM), window.get());
        QObject::connect(full, &QAction::triggered, window.get(), [this] { toggle_full_screen(); });
        mute_action = new QAction(qt(VIEWER_MUTE_ITEM), window.get());
        mute_action->setCheckable(true);
        QObject::connect(mute_action, &QAction::triggered, window.get(),
                         [this] { toggle_muted(); });
        statistics_action = new QAction(qt(VIEWER_STATISTICS_ITEM), window.get());
        statistics_action->setCheckable(true);
        QObject::connect(statistics_action, &QAction::triggered, window.get(),
                         [this] { toggle_statistics(); });
        auto* volumes = new QActionGroup(window.get());
        volumes->setExclusive(true);
        for (size_t i = 0; i < VOLUME_STEPS.size(); ++i) {
            const uint8_t percent = VOLUME_STEPS[i];
            auto* action = new QAction(qt(volume_item_text(percent)), volumes);
            action->setCheckable(true);
            QObject::connect(action, &QAction::triggered, window.get(),
                             [this, percent] { set_volume(percent); });
            volume_actions[i] = action;
        }

        // Both menus hold the same actions, so their marks can never disagree.
        QMenuBar* bar = window->menuBar();
        bar->addAction(leave);
        bar->addAction(full);
        QMenu* audio = bar->addMenu(qt(VIEWER_AUDIO_MENU));
        audio->setObjectName("viewer_audio_menu");
        audio->addAction(mute_action);
        audio->addSeparator();
        audio->addActions(volumes->actions());
        QMenu* view = bar->addMenu(qt(VIEWER_VIEW_MENU));
        view->setObjectName("viewer_view_menu");
        view->addAction(statistics_action);

        context_menu = new QMenu(window.get());
        context_menu->setObjectName("viewer_context_menu");
        context_menu->addAction(leave);
        context_menu->addAction(full);
        context_menu->addAction(statistics_action);
        context_menu->addSeparator();
        context_menu->addAction(mute_action);
        context_menu->addSeparator();
        context_menu->addActions(volumes->actions());
        update_marks();
    }
};

ViewerWindow::ViewerWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ViewerWindow::~ViewerWindow() = default;

QWidget* ViewerWindow::widget() {
    return impl_->window.get();
}

void ViewerWindow::set_reconnecting(bool reconnecting) {
    Impl& impl = *impl_;
    if (reconnecting) {
        impl.window->setWindowTitle(qt(viewer_reconnecting_title()));
        impl.banner->setText(RECONNECTING_TEXT);
        impl.banner->move(impl.banner_place());
        impl.banner->show();
        impl.banner->raise();
    } else {
        impl.window->setWindowTitle(TITLE);
        impl.banner->hide();
    }
}

ViewerWindow::StartAudio ViewerWindow::default_audio_start() {
    return [](Channel<AudioMessage> receiver, std::shared_ptr<AudioClock> clock,
              std::shared_ptr<AudioOutputStatus> status) {
        AudioOutputArguments arguments;
        arguments.receiver = std::move(receiver);
        arguments.clock = std::move(clock);
        arguments.status = std::move(status);
        return start_audio_output(std::move(arguments));
    };
}

void ViewerWindow::warm_up() {
    load_opengl_driver();
    // Decoders share tables set up on first use; the size is the commonest one.
    (void)open_h264_decoder(1280, 720, 30);
}

Result<std::unique_ptr<ViewerWindow>> ViewerWindow::open(
    ViewerJoined joined, Callbacks callbacks, std::optional<std::string> statistics_folder) {
    return open(std::move(joined), std::move(callbacks), std::move(statistics_folder), Media{});
}

Result<std::unique_ptr<ViewerWindow>> ViewerWindow::open(
    ViewerJoined joined, Callbacks callbacks, std::optional<std::string> statistics_folder,
    Media media) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return fail("the user interface is not running");
    }
    auto impl = std::make_unique<Impl>();
    impl->callbacks = std::move(callbacks);
    impl->video_sender = std::move(joined.video_sender);

    impl->window = std::make_unique<MainWindow>();
    MainWindow& window = *impl->window;
    window.setObjectName("viewer_window");
    window.setWindowTitle(TITLE);
    window.setFocusPolicy(Qt::StrongFocus);
    impl->mailbox = new MainThreadMailbox(&window);
    impl->build_menus();

    impl->client = new ClientArea(&window);
    impl->client->setObjectName("viewer_client_area");
    window.setCentralWidget(impl->client);

    auto surface = create_video_surface();
    if (!surface || !surface->handle()) {
        return fail("the video surface cannot be created");
    }
    impl->surface = surface.get();
    impl->surface->installEventFilter(new SurfaceInput(window));
    impl->container = QWidget::createWindowContainer(surface.release(), impl->client);
    impl->container->setObjectName("viewer_video");
    impl->container->setFocusPolicy(Qt::NoFocus);
    impl->container->hide();

    // A frameless window of its own over the client area, like a status pop-up: a child widget
    // would be painted under the video surface's native window. Wayland lets a program place only
    // its pop-ups, so there it is one (a tooltip's, which takes no input).
    const Qt::WindowType kind = QGuiApplication::platformName().startsWith(QLatin1String("wayland"))
                                    ? Qt::ToolTip
                                    : Qt::Tool;
    impl->banner =
        new QLabel(&window, kind | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    impl->banner->setObjectName("viewer_banner");
    impl->banner->setAttribute(Qt::WA_ShowWithoutActivating);
    impl->banner->setFrameShape(QFrame::Box);
    impl->banner->setAlignment(Qt::AlignCenter);
    impl->banner->setAutoFillBackground(true);
    QFont banner_font = impl->banner->font();
    banner_font.setPointSize(14);
    banner_font.setWeight(QFont::DemiBold);
    impl->banner->setFont(banner_font);
    impl->banner->setFixedSize(BANNER_WIDTH, BANNER_HEIGHT);
    impl->banner->hide();

    Impl* state = impl.get();
    window.key_pressed = [state](const QKeyEvent& event) { return state->key_pressed(event); };
    window.double_clicked = [state] { state->toggle_full_screen(); };
    window.context_menu = [state](QPoint at) { state->context_menu->popup(at); };
    window.close_requested = [state] { state->request_leave(); };
    window.moved = [state] { state->place_banner(); };
    impl->client->resized = [state] { state->client_resized(); };

    // The client area keeps the stream's shape at 960 logical pixels wide.
    const int client_height = viewer_client_height(joined.format.width, joined.format.height);
    window.resize(VIEWER_CLIENT_WIDTH, client_height + window.menuBar()->sizeHint().height());
    window.show();
    const QSize want(VIEWER_CLIENT_WIDTH, client_height);
    if (impl->client->size() != want) {
        window.resize(window.size() + want - impl->client->size());
    }
    window.activateWindow();
    window.raise();

    try {
        if (joined.audio) {
            impl->sound.attach(std::move(joined.audio->sender));
            impl->audio_thread = media.start_audio(std::move(joined.audio->receiver), impl->clock,
                                                   impl->audio_status);
        }

        VideoThreadArguments arguments;
        arguments.receiver = std::move(joined.video_receiver);
        // The window outlives the video thread, so its mailbox can carry the thread's news to
        // the main thread.
        MainThreadMailbox* main_thread = impl->mailbox;
        arguments.report_failure = [main_thread,
                                    report = impl->callbacks.ended_with_text](std::string text) {
            main_thread->post([report, text = std::move(text)] { report(text); });
        };
        arguments.clock = impl->clock;
        arguments.statistics_shown = statistics_shown();
        if (joined.audio) {
            arguments.sound_status = [status = impl->audio_status] {
                OverlaySound sound;
                if (status->device_open.load()) {
                    sound.buffer_level_ms = status->buffer_level_ms.load();
                }
                return sound;
            };
        }
        arguments.open_presenter =
            [state, main_thread, surface = impl->surface, wrap = std::move(media.wrap_presenter)](
                uint32_t width, uint32_t height) -> Result<std::unique_ptr<Presenter>> {
            auto opened = open_video_presenter(*surface, width, height);
            if (!opened) {
                return opened;
            }
            std::unique_ptr<Presenter> presenter =
                std::make_unique<FirstPictureSignal>(std::move(*opened), [state, main_thread] {
                    main_thread->post([state] { state->first_picture_shown(); });
                });
            if (wrap) {
                presenter = wrap(std::move(presenter));
            }
            return presenter;
        };
        const auto [width, height] = impl->client_pixels();
        arguments.client_width = width;
        arguments.client_height = height;
        arguments.video_width = joined.format.width;
        arguments.video_height = joined.format.height;
        arguments.frame_rate = joined.format.frame_rate;
        arguments.open_decoder = std::move(media.open_decoder);
        arguments.statistics_folder = std::move(statistics_folder);
        impl->video_thread = start_video_thread(std::move(arguments));
    } catch (const std::exception& error) {
        // The system refused a thread: the window goes again, the audio thread is stopped.
        return fail(std::string(error.what()));
    }
    return std::unique_ptr<ViewerWindow>(new ViewerWindow(std::move(impl)));
}

}  // namespace lumivane
