#include "client/app/main_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <system_error>

#include "client/app/build_info.h"
#include "client/app/main_window_layout.h"
#include "client/app/screen_texts.h"
#include "client/app/settings_file.h"
#include "client/app/window_state.h"
#include "client/capture/platform.h"
#include "client/encode/encoder.h"
#include "client/host/host_session_driver.h"
#include "client/stats/statistics.h"
#include "client/watch/viewer_session.h"

#include "client/recorder/sound_starter.h"

namespace lumivane {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

std::optional<SourceId> id_of(const std::optional<Source>& source) {
    return source ? std::optional(source->id()) : std::nullopt;
}

// A Source box that says when its list opens and closes: the list is refreshed as it opens, and
// closing it is when a choice counts.
class SourceBox final : public QComboBox {
  public:
    using QComboBox::QComboBox;
    std::function<void()> about_to_open;
    std::function<void()> closed;

    void showPopup() override {
        if (about_to_open) {
            about_to_open();
        }
        QComboBox::showPopup();
    }
    void hidePopup() override {
        QComboBox::hidePopup();
        if (closed) {
            closed();
        }
    }
};

void fill(QComboBox* box, const BoxContents& contents) {
    box->clear();
    for (const BoxItem& item : contents.items) {
        box->addItem(qt(item.text), item.value);
    }
    box->setCurrentIndex(contents.selected ? static_cast<int>(*contents.selected) : -1);
}

std::optional<uint32_t> selected_value(const QComboBox* box) {
    if (box->currentIndex() < 0) {
        return std::nullopt;
    }
    return box->currentData().toUInt();
}

constexpr std::chrono::seconds AUDIO_REFRESH_INTERVAL{2};

}  // namespace

AppOptions with_desktop_defaults(AppOptions options) {
    if (!options.encoder_probe) {
        options.encoder_probe = [] { return hardware_encoder_available(); };
    }
    if (!options.make_sources) {
        options.make_sources = [] { return make_source_enumerator(); };
    }
    if (!options.make_capturer) {
        options.make_capturer = []() -> std::shared_ptr<ScreenCapturer> {
            return make_screen_capturer();
        };
    }
    if (!options.is_minimised) {
        options.is_minimised = [](SourceId source) { return window_minimised(source.handle); };
    }
    if (!options.sound) {
        options.sound = platform_sound_starter();
    }
    if (!options.playing_applications && capture_backend() == CaptureBackend::Portal) {
        options.playing_applications = [] { return playing_applications_now(); };
    }
    if (options.link.app_version.empty()) {
        options.link.app_version = std::string(APP_VERSION);
    }
    if (options.read_statistics_setting) {
        options.statistics_folder = statistics_folder_from_environment();
    }
    return options;
}

MainWindow::MainWindow(AppRuntime& runtime, ServerSetting server, AppOptions options)
    : runtime_(runtime),
      server_(std::move(server)),
      options_(with_desktop_defaults(std::move(options))) {
    sources_ = options_.make_sources();
    setWindowTitle("Lumivane");
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
    build_controls();
    // Each wake posts one queued drain; a drain may find the queue already empty.
    queue_.waker().set(
        [this] { QMetaObject::invokeMethod(this, "drain_posted", Qt::QueuedConnection); });
    show_screen(Screen::Start);
}

MainWindow::~MainWindow() {
    queue_.waker().clear();
    // The boxes outlive this object's own part and may close their lists while they go.
    for (QComboBox* box : {share_sources_, live_sources_, audio_}) {
        static_cast<SourceBox*>(box)->about_to_open = nullptr;
        static_cast<SourceBox*>(box)->closed = nullptr;
    }
    end_session();
}

void MainWindow::warm_up_viewer() {
    if (viewer_warm_up_.valid()) {
        return;
    }
    try {
        viewer_warm_up_ = std::async(std::launch::async, &ViewerWindow::warm_up);
    } catch (const std::system_error&) {
        // Without a thread for it, the first Viewer window pays the work as it opens.
    }
}

QWidget* MainWindow::viewer_window() const {
    if (!slot_) {
        return nullptr;
    }
    const auto* viewer = std::get_if<ViewerPart>(&slot_->part);
    return viewer && viewer->window ? viewer->window->widget() : nullptr;
}

void MainWindow::build_controls() {
    QFont body = QApplication::font();
    body.setPointSize(10);
    body.setWeight(QFont::Normal);
    setFont(body);
    QFont entry = body;
    entry.setPointSize(16);
    entry.setWeight(QFont::DemiBold);
    QFont code = body;
    code.setPointSize(26);
    code.setWeight(QFont::DemiBold);

    // The controls of the shared table, in its order; the designed height of a drop-down list
    // includes its open list, closed it is one line.
    for (size_t i = 0; i < MAIN_WINDOW_CONTROLS.size(); ++i) {
        const ControlSpec& spec = MAIN_WINDOW_CONTROLS[i];
        const QString text = qt(std::string(spec.text));
        QWidget* control = nullptr;
        int height = spec.height;
        switch (spec.kind) {
            case ControlKind::Button:
            case ControlKind::DefaultButton:
                control = new QPushButton(text, this);
                break;
            case ControlKind::CheckBox:
                control = new QCheckBox(text, this);
                break;
            case ControlKind::Edit:
                control = new QLineEdit(this);
                break;
            case ControlKind::Combo: {
                auto* box = new SourceBox(this);
                box->setMaxVisibleItems(std::max(1, spec.height / 20));
                height = box->sizeHint().height();
                control = box;
                break;
            }
            case ControlKind::Label: {
                auto* label = new QLabel(text, this);
                label->setWordWrap(true);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                control = label;
                break;
            }
        }
        control->setObjectName(
            QString::fromUtf8(spec.name.data(), static_cast<qsizetype>(spec.name.size())));
        control->setGeometry(spec.x, spec.y, spec.width, height);
        control->hide();
        controls_[i] = control;
    }
    auto* version = static_cast<QLabel*>(controls_[VERSION]);
    version->setText(qt(version_text(server_)));
    static_cast<QLabel*>(controls_[PROMPT_TEXT])
        ->setText(qt(software_prompt_text("the " + std::string(software_encoder_name()))));
    start_session_ = static_cast<QPushButton*>(controls_[START_SESSION]);
    join_code_ = static_cast<QLineEdit*>(controls_[JOIN_CODE]);
    join_ = static_cast<QPushButton*>(controls_[JOIN_BUTTON]);
    start_message_ = static_cast<QLabel*>(controls_[START_MESSAGE]);
    use_software_ = static_cast<QPushButton*>(controls_[USE_SOFTWARE]);
    auto* prompt_back = static_cast<QPushButton*>(controls_[USE_SOFTWARE + 1]);
    share_sources_ = static_cast<QComboBox*>(controls_[SHARE_SOURCES]);
    audio_ = static_cast<QComboBox*>(controls_[AUDIO]);
    mic_ = static_cast<QCheckBox*>(controls_[MIC]);
    discord_ = static_cast<QCheckBox*>(controls_[DISCORD]);
    quality_ = static_cast<QComboBox*>(controls_[QUALITY]);
    frame_rate_ = static_cast<QComboBox*>(controls_[FRAME_RATE]);
    go_live_ = static_cast<QPushButton*>(controls_[GO_LIVE]);
    auto* share_back = static_cast<QPushButton*>(controls_[GO_LIVE + 1]);
    code_ = static_cast<QLabel*>(controls_[CODE]);
    copy_ = static_cast<QPushButton*>(controls_[COPY]);
    live_sources_ = static_cast<QComboBox*>(controls_[LIVE_SOURCES]);
    live_status_ = static_cast<QLabel*>(controls_[LIVE_STATUS]);
    viewers_ = static_cast<QLabel*>(controls_[VIEWERS]);
    live_quality_ = static_cast<QLabel*>(controls_[LIVE_QUALITY]);
    bitrate_ = static_cast<QLabel*>(controls_[BITRATE]);
    auto* stop = static_cast<QPushButton*>(controls_[BITRATE + 1]);

    join_code_->setFont(entry);
    code_->setFont(code);
    join_code_->setMaxLength(JOIN_CODE_MAX_CHARACTERS);
    // Typed text shows in upper case, as Join Codes are written.
    connect(join_code_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const QString upper = text.toUpper();
        if (upper != text) {
            const int cursor = join_code_->cursorPosition();
            join_code_->setText(upper);
            join_code_->setCursorPosition(
                std::min(cursor, static_cast<int>(join_code_->text().size())));
        }
    });
    for (QComboBox* box : {share_sources_, live_sources_}) {
        box->view()->setMinimumWidth(SOURCE_LIST_WIDTH);
    }
    fill(quality_, quality_box(false));
    fill(frame_rate_, frame_rate_box(false));

    auto on_click = [this](QPushButton* b, void (MainWindow::*command)()) {
        connect(b, &QPushButton::clicked, this,
                [this, command] { guarded([this, command] { (this->*command)(); }); });
    };
    on_click(start_session_, &MainWindow::start_session_pressed);
    on_click(join_, &MainWindow::enter_pressed);
    on_click(use_software_, &MainWindow::use_software_encoder_pressed);
    on_click(prompt_back, &MainWindow::back_pressed);
    on_click(share_back, &MainWindow::back_pressed);
    on_click(go_live_, &MainWindow::go_live);
    on_click(copy_, &MainWindow::copy_code);
    on_click(stop, &MainWindow::stop_pressed);

    auto* share_box = static_cast<SourceBox*>(share_sources_);
    share_box->about_to_open = [this] {
        refresh_sources(share_sources_, id_of(selected_source(share_sources_)));
    };
    share_box->closed = [this] { guarded([this] { share_box_changed(); }); };
    connect(share_sources_, &QComboBox::activated, this,
            [this] { guarded([this] { share_box_changed(); }); });
    if (options_.playing_applications) {
        static_cast<SourceBox*>(audio_)->about_to_open = [this] { refresh_audio_applications(); };
        audio_refresh_ = new QTimer(this);
        audio_refresh_->setInterval(AUDIO_REFRESH_INTERVAL);
        connect(audio_refresh_, &QTimer::timeout, this, [this] {
            // Not under the user's pointer while the list is open.
            if (screen_ == Screen::Share && !audio_->view()->isVisible()) {
                refresh_audio_applications();
            }
        });
    }
    auto* live_box = static_cast<SourceBox*>(live_sources_);
    live_box->about_to_open = [this] {
        refresh_sources(live_sources_, id_of(selected_source(live_sources_)));
    };
    // A pick in the open list also closes it; it counts once, through `activated`.
    connect(live_sources_, &QComboBox::activated, this,
            [this] { guarded([this] { live_box_chosen(); }); });
}

void MainWindow::guarded(std::function<void()> work) {
    // A message that arrives while another is being handled (a nested event loop) waits its turn.
    if (busy_) {
        QMetaObject::invokeMethod(
            this, [this, work = std::move(work)] { guarded(work); }, Qt::QueuedConnection);
        return;
    }
    busy_ = true;
    work();
    busy_ = false;
}

void MainWindow::show_screen(Screen screen, const std::string& message) {
    const auto [first, last] = screen_controls(screen);
    for (size_t i = 0; i < controls_.size(); ++i) {
        controls_[i]->setVisible(i >= first && i < last);
    }
    screen_ = screen;
    if (audio_refresh_) {
        if (screen == Screen::Share) {
            audio_refresh_->start();
        } else {
            audio_refresh_->stop();
        }
    }
    switch (screen) {
        case Screen::Start: {
            start_message_->setText(qt(message));
            const bool idle = !slot_;
            for (QWidget* control :
                 {static_cast<QWidget*>(start_session_), static_cast<QWidget*>(join_code_),
                  static_cast<QWidget*>(join_)}) {
                control->setEnabled(idle);
            }
            show();
            raise();
            activateWindow();
            if (idle) {
                join_code_->setFocus();
            }
            break;
        }
        case Screen::Prompt:
            start_message_->clear();
            use_software_->setFocus();
            break;
        case Screen::Share:
            refresh_sources(share_sources_, id_of(selected_source(share_sources_)));
            if (share_sources_->currentIndex() < 0 && share_sources_->count() > 0) {
                share_sources_->setCurrentIndex(0);
            }
            audio_built_ = false;
            rebuild_audio_box();
            mic_->setChecked(false);
            discord_->setChecked(false);
            start_message_->clear();
            go_live_->setFocus();
            break;
        case Screen::Live:
            copy_->setFocus();
            break;
    }
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        guarded([this] { enter_pressed(); });
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (on_closed) {
        on_closed();
    }
}

// --- commands ---

void MainWindow::start_session_pressed() {
    if (slot_) {
        return;
    }
    // Asked on every press until the software encoder is chosen: a GPU may come and go.
    if (software_chosen_ || options_.encoder_probe()) {
        show_screen(Screen::Share);
    } else {
        show_screen(Screen::Prompt);
    }
}

void MainWindow::use_software_encoder_pressed() {
    if (slot_ || screen_ != Screen::Prompt) {
        return;
    }
    software_chosen_ = true;
    fill(quality_, quality_box(true));
    fill(frame_rate_, frame_rate_box(true));
    show_screen(Screen::Share);
}

void MainWindow::back_pressed() {
    if (slot_) {
        return;
    }
    show_screen(Screen::Start);
}

void MainWindow::enter_pressed() {
    if (slot_) {
        return;
    }
    if (screen_ == Screen::Start) {
        join();
    } else if (screen_ == Screen::Share) {
        go_live();
    }
}

uint64_t MainWindow::spawn(const std::function<asio::awaitable<void>(UiSender, StopReceiver)>& task,
                           StopSender& stop) {
    const uint64_t generation = ++generation_;
    auto [stop_sender, stop_receiver] = make_stop_signal(runtime_.executor());
    stop = std::move(stop_sender);
    runtime_.spawn(task(queue_.sender(generation), std::move(stop_receiver)));
    return generation;
}

void MainWindow::go_live() {
    if (slot_) {
        return;
    }
    const std::optional<Source> source = selected_source(share_sources_);
    if (!source) {
        return;
    }
    HostStartRequest request;
    request.server = server_;
    request.source = source->id();
    request.sound = sound_choices(selected_value(audio_), mic_->isChecked(), discord_->isChecked(),
                                  audio_applications_);
    request.picture =
        chosen_picture(selected_value(quality_), selected_value(frame_rate_), software_chosen_);
    request.statistics_folder = options_.statistics_folder;
    request.session.link = options_.link;
    request.capturer = options_.make_capturer();
    request.start_encoder = start_encoder;
    request.sound_starter = options_.sound;
    auto inbox = std::make_shared<HostInbox>(runtime_.executor());

    StopSender stop;
    const uint64_t generation = spawn(
        [&](UiSender sender, StopReceiver receiver) {
            return run_host_session(std::move(request), host_notices_to(std::move(sender)),
                                    std::move(receiver), inbox);
        },
        stop);
    end_session();
    slot_.emplace();
    slot_->generation = generation;
    slot_->stop = std::move(stop);
    slot_->part.emplace<HostPart>(HostPart{source->id(), std::nullopt, std::move(inbox)});
    show_screen(Screen::Start, std::string(CONNECTING_TEXT));
}

void MainWindow::join() {
    if (slot_) {
        return;
    }
    std::string code_text = join_code_->text().toStdString();
    StopSender stop;
    const uint64_t generation = spawn(
        [&](UiSender sender, StopReceiver receiver) {
            return watch(std::move(code_text), server_, options_.link,
                         viewer_events_to(std::move(sender)), std::move(receiver));
        },
        stop);
    end_session();
    slot_.emplace();
    slot_->generation = generation;
    slot_->stop = std::move(stop);
    slot_->part.emplace<ViewerPart>();
    show_screen(Screen::Start, std::string(CONNECTING_TEXT));
}

void MainWindow::copy_code() {
    if (!slot_ || !slot_->live) {
        return;
    }
    const auto* host = std::get_if<HostPart>(&slot_->part);
    if (!host || !host->code) {
        return;
    }
    const QString text = qt(display(*host->code));
    QClipboard* clipboard = QGuiApplication::clipboard();
    bool copied = false;
    if (clipboard) {
        clipboard->setText(text);
        copied = clipboard->text() == text;
    }
    copy_->setText(copied ? "Copied" : "Copy failed");
}

void MainWindow::stop_pressed() {
    if (!slot_ || !slot_->live || !std::holds_alternative<HostPart>(slot_->part)) {
        return;
    }
    end_session();
    show_screen(Screen::Start);
}

void MainWindow::end_session() {
    if (!slot_) {
        return;
    }
    slot_->stop.send();
    if (auto* viewer = std::get_if<ViewerPart>(&slot_->part)) {
        viewer->window.reset();
    }
    slot_.reset();
}

// --- Source boxes ---

void MainWindow::refresh_sources(QComboBox* box, std::optional<SourceId> keep) {
    const std::optional<size_t> index = lumivane::refresh_sources(*sources_, source_list_, keep);
    box->clear();
    for (const Source& source : source_list_) {
        box->addItem(qt(source.name));
    }
    box->setCurrentIndex(index ? static_cast<int>(*index) : -1);
}

std::optional<Source> MainWindow::selected_source(QComboBox* box) const {
    const int index = box->currentIndex();
    if (index < 0 || static_cast<size_t>(index) >= source_list_.size()) {
        return std::nullopt;
    }
    return source_list_[static_cast<size_t>(index)];
}

void MainWindow::rebuild_audio_box() {
    const std::optional<Source> source = selected_source(share_sources_);
    const std::optional<SourceId> id = id_of(source);
    if (options_.playing_applications) {
        audio_applications_ = options_.playing_applications();
    }
    fill(audio_,
         audio_box(source ? std::optional(source->kind) : std::nullopt, audio_applications_));
    audio_built_for_ = id;
    audio_built_ = true;
}

void MainWindow::refresh_audio_applications() {
    if (!options_.playing_applications) {
        return;
    }
    std::vector<std::string> playing = options_.playing_applications();
    // The chosen program stays offered while it is quiet for a moment.
    const std::optional<uint32_t> value = selected_value(audio_);
    std::optional<std::string> chosen;
    if (value && *value >= FIRST_APPLICATION_VALUE &&
        *value - FIRST_APPLICATION_VALUE < audio_applications_.size()) {
        chosen = audio_applications_[*value - FIRST_APPLICATION_VALUE];
        if (std::find(playing.begin(), playing.end(), *chosen) == playing.end()) {
            playing.insert(std::upper_bound(playing.begin(), playing.end(), *chosen), *chosen);
        }
    }
    if (playing == audio_applications_) {
        return;
    }
    audio_applications_ = std::move(playing);
    const std::optional<Source> source = selected_source(share_sources_);
    BoxContents contents =
        audio_box(source ? std::optional(source->kind) : std::nullopt, audio_applications_);
    contents.selected.reset();
    for (size_t i = 0; i < contents.items.size(); ++i) {
        const BoxItem& item = contents.items[i];
        if (chosen ? item.text == *chosen && item.value >= FIRST_APPLICATION_VALUE
                   : value == item.value) {
            contents.selected = i;
        }
    }
    fill(audio_, contents);
}

void MainWindow::share_box_changed() {
    const std::optional<SourceId> id = id_of(selected_source(share_sources_));
    // Re-picking the same Source keeps the user's audio choice.
    if (!audio_built_ || id != audio_built_for_) {
        rebuild_audio_box();
    }
}

std::string MainWindow::minimised_hint(std::optional<SourceId> source) const {
    if (source && source->kind == SourceKind::Window && options_.is_minimised(*source)) {
        return std::string(MINIMISED_HINT);
    }
    return {};
}

void MainWindow::live_box_chosen() {
    const std::optional<Source> source = selected_source(live_sources_);
    if (!source || !slot_) {
        return;
    }
    auto* host = std::get_if<HostPart>(&slot_->part);
    if (!host || host->source == source->id()) {
        return;
    }
    // The slot keeps the old Source until the Host reports the switch.
    host->inbox->switch_source(source->id());
    live_status_->setText(qt(minimised_hint(source->id())));
}

// --- events ---

void MainWindow::drain_posted() {
    guarded([this] { drain(); });
}

void MainWindow::drain() {
    queue_.drain(
        [this]() -> std::optional<uint64_t> {
            return slot_ ? std::optional(slot_->generation) : std::nullopt;
        },
        [this](UiEvent event) { handle(std::move(event)); });
}

void MainWindow::handle(UiEvent event) {
    std::visit(
        [this](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ui_event::Host>) {
                handle_host(std::move(e.notice));
            } else if constexpr (std::is_same_v<E, ui_event::Joined>) {
                joined(std::move(e.joined));
            } else if constexpr (std::is_same_v<E, ui_event::HostReconnecting> ||
                                 std::is_same_v<E, ui_event::HostReconnected>) {
                auto* viewer = std::get_if<ViewerPart>(&slot_->part);
                if (viewer && viewer->window) {
                    viewer->window->set_reconnecting(std::is_same_v<E, ui_event::HostReconnecting>);
                }
            } else if constexpr (std::is_same_v<E, ui_event::Ended>) {
                ended({});
            } else {
                ended(e.text);
            }
        },
        event);
}

void MainWindow::ended(const std::string& text) {
    end_session();
    show_screen(Screen::Start, text);
}

void MainWindow::handle_host(HostNotice notice) {
    auto* host = std::get_if<HostPart>(&slot_->part);
    if (!host) {
        return;
    }
    std::visit(
        [&](auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, host_notice::Live>) {
                slot_->live = true;
                host->code = n.code;
                refresh_sources(live_sources_, host->source);
                code_->setText(qt(display(n.code)));
                copy_->setText("Copy");
                live_status_->setText(qt(minimised_hint(host->source)));
                viewers_->setText(qt(viewers_text(0)));
                live_quality_->setText(
                    qt(quality_text(n.width, n.height, n.frame_rate, software_chosen_)));
                bitrate_->setText(qt(starting_bitrate_text(n.bitrate_bps)));
                show_screen(Screen::Live);
            } else if constexpr (std::is_same_v<N, host_notice::Viewers>) {
                viewers_->setText(qt(viewers_text(n.count)));
            } else if constexpr (std::is_same_v<N, host_notice::Bitrate>) {
                bitrate_->setText(qt(bitrate_text(n.current_bps, n.ceiling_bps)));
            } else if constexpr (std::is_same_v<N, host_notice::Format>) {
                live_quality_->setText(
                    qt(quality_text(n.width, n.height, n.frame_rate, software_chosen_)));
            } else if constexpr (std::is_same_v<N, host_notice::SourceSwitched>) {
                host->source = n.source;
            } else if constexpr (std::is_same_v<N, host_notice::SourceClosed>) {
                // Without a known Source (already closed once) there is nothing new to say.
                const SourceKind lost = host->source ? host->source->kind : SourceKind::Window;
                host->source.reset();
                live_sources_->setCurrentIndex(-1);
                live_status_->setText(qt(source_closed_text(lost)));
            } else if constexpr (std::is_same_v<N, host_notice::Warning>) {
                const std::optional<size_t> index = find_source(source_list_, host->source);
                live_sources_->setCurrentIndex(index ? static_cast<int>(*index) : -1);
                live_status_->setText(qt(cannot_share_text(n.text)));
            } else if (n.cancelled) {
                // The desktop's own dialog was cancelled: the share screen comes back as it was,
                // sound choices included (entering it anew would reset them).
                const int audio = audio_->currentIndex();
                const bool mic = mic_->isChecked(), discord = discord_->isChecked();
                end_session();
                show_screen(Screen::Share);
                audio_->setCurrentIndex(audio);
                mic_->setChecked(mic);
                discord_->setChecked(discord);
            } else {
                ended(n.text.value_or(""));
            }
        },
        notice);
}

void MainWindow::joined(ViewerJoined joined) {
    auto* viewer = std::get_if<ViewerPart>(&slot_->part);
    if (!viewer) {
        return;
    }
    // The window's callbacks may run on its media threads: they report through the queue.
    const UiSender sender = queue_.sender(slot_->generation);
    ViewerWindow::Callbacks callbacks{
        [sender] { sender.send(ui_event::Ended{}); },
        [sender](std::string text) { sender.send(ui_event::EndedWithText{std::move(text)}); }};
    if (viewer_warm_up_.valid()) {
        viewer_warm_up_.wait();
    }
    auto window =
        ViewerWindow::open(std::move(joined), std::move(callbacks), options_.statistics_folder);
    if (!window) {
        ended("Cannot open the Viewer window: " + window.error());
        return;
    }
    viewer->window = std::move(*window);
    slot_->live = true;
    hide();
}

}  // namespace lumivane
