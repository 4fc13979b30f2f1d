/*
 * Implements MainView with Qt widgets: one widget per entry of the shared control table, all
 * hidden, with only the current screen's range shown, while MainController holds every rule.
 * Button clicks, Enter, drop-down picks and queued drains go to the controller through guarded, so
 * each handler finishes before the next starts even when a nested event loop runs. If the options
 * can list playing programs, a timer refreshes the Audio box while the share screen shows. The
 * waker turns wakes from any thread into queued drain_posted calls on this window's thread.
 * Destruction clears the waker and box callbacks before the session ends.
 */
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
#include <QTimer>
#include <algorithm>

#include "client/app/screen_texts.h"
#include "client/encode/encoder.h"

namespace lumivane {
namespace {

// Qt's fromStdString reads the bytes as UTF-8; every text given to a widget passes through here.
QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// A drop-down list that says when its list opens and closes: the list is refreshed as it opens,
// and closing it is when a choice counts.
class SourceBox final : public QComboBox {
  public:
    using QComboBox::QComboBox;
    // Either callback may be empty, and an empty one is skipped; the destructor empties them on
    // purpose.
    std::function<void()> about_to_open;
    std::function<void()> closed;

    // The refill runs before the base class shows the list, so the entries the user sees are
    // already current.
    void showPopup() override {
        if (about_to_open) {
            about_to_open();
        }
        QComboBox::showPopup();
    }
    // The callback fires only after the list has gone.
    void hidePopup() override {
        QComboBox::hidePopup();
        if (closed) {
            closed();
        }
    }
};

// With this interval the playing programs are re-read at most every two seconds, and only while
// the share screen shows.
constexpr std::chrono::seconds AUDIO_REFRESH_INTERVAL{2};

}  // namespace

// The controls are built before the controller exists, because its constructor fills the fixed
// boxes and the version line through this view.
MainWindow::MainWindow(AppRuntime& runtime, ServerSetting server, AppOptions options) {
    setWindowTitle("Lumivane");
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
    build_controls();
    controller_ = std::make_unique<MainController>(static_cast<MainView&>(*this), runtime,
                                                   std::move(server), std::move(options));
    // Without a playing_applications function no timer is made, and show_controls then neither
    // starts nor stops one.
    if (controller_->options().playing_applications) {
        audio_refresh_ = new QTimer(this);
        audio_refresh_->setInterval(AUDIO_REFRESH_INTERVAL);
        connect(audio_refresh_, &QTimer::timeout, this, [this] {
            // Not under the user's pointer while the list is open.
            if (screen() == Screen::Share &&
                !static_cast<QComboBox*>(controls_[AUDIO])->view()->isVisible()) {
                controller_->refresh_audio_applications();
            }
        });
    }
    // Each wake posts one queued drain; a drain may find the queue already empty.
    controller_->waker().set(
        [this] { QMetaObject::invokeMethod(this, "drain_posted", Qt::QueuedConnection); });
    // Every control was hidden in build_controls; this shows the Start screen's range.
    controller_->show_screen(Screen::Start);
}

MainWindow::~MainWindow() {
    // Cleared first, so no thread can post a drain into a window that is being destroyed.
    controller_->waker().clear();
    // The boxes outlive this object's own part and may close their lists while they go.
    for (size_t box : {SHARE_SOURCES, LIVE_SOURCES, AUDIO}) {
        static_cast<SourceBox*>(controls_[box])->about_to_open = nullptr;
        static_cast<SourceBox*>(controls_[box])->closed = nullptr;
    }
    // The session ends while the whole window is still here for anything its end calls.
    controller_->end_session();
    // Reset explicitly so the controller, which holds this view by reference, goes while the
    // widgets still exist.
    controller_.reset();
}

void MainWindow::warm_up_viewer() {
    // The controller runs ViewerWindow::warm_up once on its own thread; a Viewer window opened
    // meanwhile waits for it.
    controller_->warm_up_viewer(&ViewerWindow::warm_up);
}

QWidget* MainWindow::viewer_window() const {
    // Every surface this window's controller holds is one of its own Viewer windows.
    auto* viewer = static_cast<ViewerWindow*>(controller_->viewer());
    // Null when no Viewer window is open.
    return viewer ? viewer->widget() : nullptr;
}

void MainWindow::build_controls() {
    // Three fonts: 10 point body text, 16 point for the typed Join Code and 26 point for the shown
    // code.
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
                // The designed height sets how many rows the open list shows: height 200 gives 10
                // rows, and anything under 40 gives 1, never 0.
                box->setMaxVisibleItems(std::max(1, spec.height / 20));
                // The closed box takes its natural one-line height in place of the designed one.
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
        // Built from data and size, so the table's name needs no terminating null.
        control->setObjectName(
            QString::fromUtf8(spec.name.data(), static_cast<qsizetype>(spec.name.size())));
        control->setGeometry(spec.x, spec.y, spec.width, height);
        // Each control stays hidden until show_controls shows the range of a screen that contains
        // it.
        control->hide();
        controls_[i] = control;
    }
    // The prompt names the software encoder in its text.
    static_cast<QLabel*>(controls_[PROMPT_TEXT])
        ->setText(qt(software_prompt_text("the " + std::string(software_encoder_name()))));
    auto* join_code = static_cast<QLineEdit*>(controls_[JOIN_CODE]);
    join_code->setFont(entry);
    controls_[CODE]->setFont(code);
    join_code->setMaxLength(JOIN_CODE_MAX_CHARACTERS);
    // Typed text shows in upper case, as Join Codes are written.
    connect(join_code, &QLineEdit::textEdited, this, [join_code](const QString& text) {
        const QString upper = text.toUpper();
        if (upper != text) {
            // The cursor is put back where it was, clamped to the new length, so replacing the
            // text does not send it to the end.
            const int cursor = join_code->cursorPosition();
            join_code->setText(upper);
            join_code->setCursorPosition(
                std::min(cursor, static_cast<int>(join_code->text().size())));
        }
    });
    for (size_t box : {SHARE_SOURCES, LIVE_SOURCES}) {
        // The open list may be wider than the closed box, so long source names fit.
        static_cast<QComboBox*>(controls_[box])->view()->setMinimumWidth(SOURCE_LIST_WIDTH);
    }

    // Each Button and DefaultButton reports its own table index to pressed().
    for (size_t i = 0; i < MAIN_WINDOW_CONTROLS.size(); ++i) {
        const ControlKind kind = MAIN_WINDOW_CONTROLS[i].kind;
        if (kind == ControlKind::Button || kind == ControlKind::DefaultButton) {
            connect(static_cast<QPushButton*>(controls_[i]), &QPushButton::clicked, this,
                    [this, i] { guarded([this, i] { controller_->pressed(i); }); });
        }
    }
    // Called directly, not through guarded: guarded could queue the refill while busy, and the
    // list would then open on stale entries.
    for (size_t box : {SHARE_SOURCES, LIVE_SOURCES, AUDIO}) {
        static_cast<SourceBox*>(controls_[box])->about_to_open = [this, box] {
            controller_->box_opening(box);
        };
    }
    // A pick in the open list also closes it; it counts once, through `activated`. The share
    // list's choice counts as it closes too.
    static_cast<SourceBox*>(controls_[SHARE_SOURCES])->closed = [this] {
        guarded([this] { controller_->box_chosen(SHARE_SOURCES); });
    };
    // Only the two source boxes report activated; no handler forwards a pick in the Audio box to
    // box_chosen.
    for (size_t box : {SHARE_SOURCES, LIVE_SOURCES}) {
        connect(static_cast<QComboBox*>(controls_[box]), &QComboBox::activated, this,
                [this, box] { guarded([this, box] { controller_->box_chosen(box); }); });
    }
}

// Example: a drain opens a nested event loop and a click arrives meanwhile; busy_ is set, so the
// click is posted again and retried after the drain returns, re-checking busy_ each time.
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

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Both the main Return key and the keypad Enter key count as the screen's default button;
    // other keys go to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        guarded([this] { controller_->enter_pressed(); });
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close is always accepted; what follows, if anything, is left to the on_closed callback.
    event->accept();
    if (on_closed) {
        on_closed();
    }
}

// Reached by name through the meta-object system from the waker's queued call, once per wake.
void MainWindow::drain_posted() {
    guarded([this] { controller_->drain(); });
}

// --- the controller's view ---

void MainWindow::show_controls(Screen screen) {
    // The range is half-open: first 3 and last 7 show controls 3 to 6 and hide all others.
    const auto [first, last] = screen_controls(screen);
    for (size_t i = 0; i < controls_.size(); ++i) {
        controls_[i]->setVisible(i >= first && i < last);
    }
    // The Audio refresh timer runs only on the Share screen.
    if (audio_refresh_) {
        if (screen == Screen::Share) {
            audio_refresh_->start();
        } else {
            audio_refresh_->stop();
        }
    }
}

void MainWindow::set_text(size_t control, const std::string& text) {
    // at() rejects an index outside the table; a check box is an abstract button, so its label
    // changes, and a drop-down box is left untouched.
    QWidget* widget = controls_.at(control);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(qt(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(qt(text));
    } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        field->setText(qt(text));
    }
}

std::string MainWindow::text(size_t control) const {
    // Only line edits have readable text; any other control gives an empty string.
    if (auto* field = qobject_cast<QLineEdit*>(controls_.at(control))) {
        return field->text().toStdString();
    }
    return {};
}

void MainWindow::set_enabled(size_t control, bool enabled) {
    controls_.at(control)->setEnabled(enabled);
}

void MainWindow::focus(size_t control) {
    controls_.at(control)->setFocus();
}

bool MainWindow::checked(size_t control) const {
    // The control must be a check box in the table, as the cast assumes it.
    return static_cast<QCheckBox*>(controls_.at(control))->isChecked();
}

void MainWindow::set_checked(size_t control, bool checked) {
    static_cast<QCheckBox*>(controls_.at(control))->setChecked(checked);
}

void MainWindow::fill(size_t box, const std::vector<std::string>& texts,
                      std::optional<size_t> selected) {
    auto* combo = static_cast<QComboBox*>(controls_.at(box));
    // The old entries are cleared first; a selected of none becomes index -1, so nothing shows.
    combo->clear();
    for (const std::string& text : texts) {
        combo->addItem(qt(text));
    }
    select(box, selected);
}

std::optional<size_t> MainWindow::selected(size_t box) const {
    const int index = static_cast<QComboBox*>(controls_.at(box))->currentIndex();
    // Qt gives -1 when no entry is current, reported here as none.
    return index < 0 ? std::nullopt : std::optional(static_cast<size_t>(index));
}

void MainWindow::select(size_t box, std::optional<size_t> index) {
    static_cast<QComboBox*>(controls_.at(box))
        ->setCurrentIndex(index ? static_cast<int>(*index) : -1);
}

bool MainWindow::copy_to_clipboard(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        return false;
    }
    clipboard->setText(qt(text));
    // Success is judged by reading the clipboard back, so a refused write gives false.
    return clipboard->text() == qt(text);
}

void MainWindow::show_window() {
    // raise and activateWindow bring the window to the front and give it focus, not only make it
    // visible.
    show();
    raise();
    activateWindow();
}

void MainWindow::hide_window() {
    hide();
}

Result<std::unique_ptr<ViewerSurface>> MainWindow::open_viewer(
    ViewerJoined joined, ViewerCallbacks callbacks,
    const std::optional<std::string>& statistics_folder) {
    // An open failure's error is passed through unchanged, to become the text of the controller's
    // message.
    auto window = ViewerWindow::open(std::move(joined), std::move(callbacks), statistics_folder);
    if (!window) {
        return fail(std::move(window).error());
    }
    return std::unique_ptr<ViewerSurface>(std::move(*window));
}

}  // namespace lumivane
