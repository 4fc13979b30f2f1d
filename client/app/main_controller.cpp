/*
 * Drives the main window by turning the view's presses and box events into screen changes and into
 * at most one session: a Host share or a Viewer watch, spawned as a coroutine on the runtime. The
 * session lives in slot_ with a generation number and a stop sender. Its task reports through
 * queue_ with senders tagged by that generation, and drain gives the queue the current slot's
 * generation with the handler. Host notices and Viewer events then update the screens. The options
 * get desktop defaults at construction, and box_items_ remembers the values behind each box's
 * texts.
 */
#include "client/app/main_controller.h"

#include <algorithm>
#include <system_error>

#include "client/app/build_info.h"
#include "client/app/settings_file.h"
#include "client/app/window_state.h"
#include "client/capture/platform.h"
#include "client/encode/encoder.h"
#include "client/recorder/sound_starter.h"
#include "client/stats/statistics.h"
#include "client/watch/viewer_session.h"

namespace lumivane {
namespace {

std::optional<SourceId> id_of(const std::optional<Source>& source) {
    return source ? std::optional(source->id()) : std::nullopt;
}

}  // namespace

// Fills only the hooks the caller left empty, so tests can replace any one of them. The
// playing-applications hook is only defaulted for the portal capture backend. The statistics
// folder is read from the environment only when asked.
MainOptions with_desktop_defaults(MainOptions options) {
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
    if (!options.start_encoder) {
        options.start_encoder = start_encoder;
    }
    if (!options.sound) {
        options.sound = platform_sound_starter();
    }
    if (!options.is_minimised) {
        options.is_minimised = [](SourceId source) { return window_minimised(source.handle); };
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

// sources_ is built by calling options_.make_sources, so it relies on options_ being initialised
// first, with the defaults applied.
MainController::MainController(MainView& view, AppRuntime& runtime, ServerSetting server,
                               MainOptions options)
    : view_(view),
      runtime_(runtime),
      server_(std::move(server)),
      options_(with_desktop_defaults(std::move(options))),
      sources_(options_.make_sources()) {
    view_.set_text(VERSION, version_text(server_));
    // The boxes start with the lists for the hardware encoder (false);
    // use_software_encoder_pressed refills them with the software ones.
    fill(QUALITY, quality_box(false));
    fill(FRAME_RATE, frame_rate_box(false));
}

MainController::~MainController() {
    queue_.waker().clear();
    end_session();
}

// Runs the work once, on its own thread; while a future is held, later calls do nothing. joined
// waits on this future before opening the window, so the work and the first window's opening never
// overlap.
void MainController::warm_up_viewer(std::function<void()> work) {
    if (viewer_warm_up_.valid()) {
        return;
    }
    try {
        viewer_warm_up_ = std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        // Without a thread for it, the first Viewer window pays the work as it opens.
    }
}

// Null when idle, during a Host session, or while a Viewer's window has not opened yet.
ViewerSurface* MainController::viewer() const {
    if (!slot_) {
        return nullptr;
    }
    const auto* viewer = std::get_if<ViewerPart>(&slot_->part);
    return viewer ? viewer->window.get() : nullptr;
}

void MainController::show_screen(Screen screen, const std::string& message) {
    view_.show_controls(screen);
    screen_ = screen;
    switch (screen) {
        case Screen::Start: {
            view_.set_text(START_MESSAGE, message);
            // While a session is connecting, the Start screen shows its message but keeps start
            // and join disabled and does not move the focus.
            const bool idle = !slot_;
            for (size_t control : {START_SESSION, JOIN_CODE, JOIN_BUTTON}) {
                view_.set_enabled(control, idle);
            }
            view_.show_window();
            if (idle) {
                view_.focus(JOIN_CODE);
            }
            break;
        }
        case Screen::Prompt:
            view_.set_text(START_MESSAGE, {});
            view_.focus(USE_SOFTWARE);
            break;
        case Screen::Share:
            refresh_sources(SHARE_SOURCES, id_of(selected_source(SHARE_SOURCES)));
            // When the kept Source is gone or nothing was selected, the first entry is taken.
            if (!view_.selected(SHARE_SOURCES) && !source_list_.empty()) {
                view_.select(SHARE_SOURCES, 0);
            }
            // Forces a fresh audio list even for the same Source, so entering Share always resets
            // the audio choice.
            audio_built_ = false;
            rebuild_audio_box();
            view_.set_checked(MIC, false);
            view_.set_checked(DISCORD, false);
            view_.set_text(START_MESSAGE, {});
            view_.focus(GO_LIVE);
            break;
        case Screen::Live:
            view_.focus(COPY);
            break;
    }
}

// --- commands ---

void MainController::pressed(size_t control) {
    // Dispatches by the control's id, so control indices can change without touching this switch.
    switch (MAIN_WINDOW_CONTROLS.at(control).id) {
        case ID_START_SESSION:
            start_session_pressed();
            break;
        case ID_USE_SOFTWARE:
            use_software_encoder_pressed();
            break;
        case ID_BACK:
            // Back does nothing while a session exists.
            if (!slot_) {
                show_screen(Screen::Start);
            }
            break;
        case ID_GO_LIVE:
            go_live();
            break;
        case ID_JOIN:
            enter_pressed();
            break;
        case ID_COPY:
            copy_code();
            break;
        case ID_STOP:
            stop_pressed();
            break;
        default:
            break;
    }
}

// Enter joins on the Start screen and goes live on Share. On other screens, or with a session, it
// does nothing.
void MainController::enter_pressed() {
    if (slot_) {
        return;
    }
    if (screen_ == Screen::Start) {
        join();
    } else if (screen_ == Screen::Share) {
        go_live();
    }
}

void MainController::start_session_pressed() {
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

void MainController::use_software_encoder_pressed() {
    // Only from the Prompt screen. The boxes are refilled with the software lists before Share is
    // shown, so Share shows them.
    if (slot_ || screen_ != Screen::Prompt) {
        return;
    }
    software_chosen_ = true;
    fill(QUALITY, quality_box(true));
    fill(FRAME_RATE, frame_rate_box(true));
    show_screen(Screen::Share);
}

// A new generation is taken and its task spawned before any old slot is stopped and replaced, so
// the new slot carries the generation its task's sender was tagged with. For example, generation_
// 4 becomes 5 for both. The Start screen then shows the connecting text.
template <typename Part>
void MainController::start(const std::function<asio::awaitable<void>(UiSender, StopReceiver)>& task,
                           Part part) {
    const uint64_t generation = ++generation_;
    auto [stop_sender, stop_receiver] = make_stop_signal(runtime_.executor());
    // The factory runs here, while the caller's locals it captures by reference (go_live's
    // request, join's code_text) are still alive.
    runtime_.spawn(task(queue_.sender(generation), std::move(stop_receiver)));
    end_session();
    slot_.emplace();
    slot_->generation = generation;
    slot_->stop = std::move(stop_sender);
    slot_->part.template emplace<Part>(std::move(part));
    show_screen(Screen::Start, std::string(CONNECTING_TEXT));
}

void MainController::go_live() {
    if (slot_) {
        return;
    }
    const std::optional<Source> source = selected_source(SHARE_SOURCES);
    // Without a selected Source nothing starts.
    if (!source) {
        return;
    }
    HostStartRequest request;
    request.server = server_;
    request.source = source->id();
    request.sound = sound_choices(selected_value(AUDIO), view_.checked(MIC), view_.checked(DISCORD),
                                  audio_applications_);
    request.picture =
        chosen_picture(selected_value(QUALITY), selected_value(FRAME_RATE), software_chosen_);
    request.statistics_folder = options_.statistics_folder;
    request.session.link = options_.link;
    request.capturer = options_.make_capturer();
    request.start_encoder = options_.start_encoder;
    request.sound_starter = options_.sound;
    // The inbox is shared by the task and the slot's HostPart, so live_box_chosen can ask the
    // running Host to switch Source.
    auto inbox = std::make_shared<HostInbox>(runtime_.executor());
    start(
        [&](UiSender sender, StopReceiver receiver) {
            return run_host_session(std::move(request), host_notices_to(std::move(sender)),
                                    std::move(receiver), inbox);
        },
        HostPart{source->id(), std::nullopt, inbox});
}

void MainController::join() {
    if (slot_) {
        return;
    }
    std::string code_text = view_.text(JOIN_CODE);
    start(
        [&](UiSender sender, StopReceiver receiver) {
            return watch(std::move(code_text), server_, options_.link,
                         viewer_events_to(std::move(sender)), std::move(receiver));
        },
        ViewerPart{});
}

void MainController::copy_code() {
    // Acts only for a live Host with a code. The button's text tells whether the clipboard took
    // the code.
    if (!slot_ || !slot_->live) {
        return;
    }
    const auto* host = std::get_if<HostPart>(&slot_->part);
    if (!host || !host->code) {
        return;
    }
    view_.set_text(COPY, view_.copy_to_clipboard(display(*host->code)) ? "Copied" : "Copy failed");
}

void MainController::stop_pressed() {
    // Stop acts only on a live Host session.
    if (!slot_ || !slot_->live || !std::holds_alternative<HostPart>(slot_->part)) {
        return;
    }
    end_session();
    show_screen(Screen::Start);
}

// Does nothing without a slot, so the destructor, start and ended may all call it. The stop signal
// goes out before the Viewer window is dropped and the slot cleared.
void MainController::end_session() {
    if (!slot_) {
        return;
    }
    slot_->stop.send();
    if (auto* viewer = std::get_if<ViewerPart>(&slot_->part)) {
        viewer->window.reset();
    }
    slot_.reset();
}

// --- boxes ---

void MainController::fill(size_t box, BoxContents contents) {
    std::vector<std::string> texts;
    texts.reserve(contents.items.size());
    for (const BoxItem& item : contents.items) {
        texts.push_back(item.text);
    }
    // Keeps the items behind the shown texts, so a selected index maps back to its value and text.
    box_items_.at(box) = std::move(contents.items);
    view_.fill(box, texts, contents.selected);
}

const BoxItem* MainController::selected_item(size_t box) const {
    const std::optional<size_t> index = view_.selected(box);
    const std::vector<BoxItem>& items = box_items_.at(box);
    // An index past the items, such as 3 of 3, gives null.
    return index && *index < items.size() ? &items[*index] : nullptr;
}

std::optional<uint32_t> MainController::selected_value(size_t box) const {
    const BoxItem* item = selected_item(box);
    return item ? std::optional(item->value) : std::nullopt;
}

std::optional<std::string> MainController::selected_text(size_t box) const {
    const BoxItem* item = selected_item(box);
    return item ? std::optional(item->text) : std::nullopt;
}

void MainController::refresh_sources(size_t box, std::optional<SourceId> keep) {
    // The free function updates source_list_ and gives the position to select, which keep is
    // passed for; the names shown follow the updated list.
    const std::optional<size_t> index = lumivane::refresh_sources(*sources_, source_list_, keep);
    std::vector<std::string> names;
    names.reserve(source_list_.size());
    for (const Source& source : source_list_) {
        names.push_back(source.name);
    }
    view_.fill(box, names, index);
}

std::optional<Source> MainController::selected_source(size_t box) const {
    const std::optional<size_t> index = view_.selected(box);
    // The same range check as selected_item, made against source_list_.
    if (!index || *index >= source_list_.size()) {
        return std::nullopt;
    }
    return source_list_[*index];
}

void MainController::rebuild_audio_box() {
    const std::optional<Source> source = selected_source(SHARE_SOURCES);
    // Without the hook the previous application list is kept.
    if (options_.playing_applications) {
        audio_applications_ = options_.playing_applications();
    }
    fill(AUDIO,
         audio_box(source ? std::optional(source->kind) : std::nullopt, audio_applications_));
    // Recording the Source lets share_box_chosen tell whether a new pick needs a rebuild.
    audio_built_for_ = id_of(source);
    audio_built_ = true;
}

void MainController::refresh_audio_applications() {
    if (!options_.playing_applications) {
        return;
    }
    std::vector<std::string> playing = options_.playing_applications();
    // The chosen program stays offered while it is quiet for a moment.
    const std::optional<uint32_t> value = selected_value(AUDIO);
    std::optional<std::string> chosen;
    // Application entries have values from FIRST_APPLICATION_VALUE upward, indexing
    // audio_applications_. For example, FIRST_APPLICATION_VALUE + 2 names audio_applications_[2].
    // upper_bound keeps the list in order, which needs playing to come sorted.
    if (value && *value >= FIRST_APPLICATION_VALUE &&
        *value - FIRST_APPLICATION_VALUE < audio_applications_.size()) {
        chosen = audio_applications_[*value - FIRST_APPLICATION_VALUE];
        if (std::find(playing.begin(), playing.end(), *chosen) == playing.end()) {
            playing.insert(std::upper_bound(playing.begin(), playing.end(), *chosen), *chosen);
        }
    }
    // With an unchanged list the box is left alone, keeping its selection.
    if (playing == audio_applications_) {
        return;
    }
    audio_applications_ = std::move(playing);
    const std::optional<Source> source = selected_source(SHARE_SOURCES);
    BoxContents contents =
        audio_box(source ? std::optional(source->kind) : std::nullopt, audio_applications_);
    // An application is reselected by its name, since its index may have moved; any other entry is
    // reselected by its value. When nothing matches, nothing is selected.
    contents.selected.reset();
    for (size_t i = 0; i < contents.items.size(); ++i) {
        const BoxItem& item = contents.items[i];
        if (chosen ? item.text == *chosen && item.value >= FIRST_APPLICATION_VALUE
                   : value == item.value) {
            contents.selected = i;
        }
    }
    fill(AUDIO, std::move(contents));
}

void MainController::box_opening(size_t box) {
    // Refreshed just before the box opens, keeping the current selection where it still exists.
    if (box == SHARE_SOURCES || box == LIVE_SOURCES) {
        refresh_sources(box, id_of(selected_source(box)));
    } else if (box == AUDIO) {
        refresh_audio_applications();
    }
}

void MainController::box_chosen(size_t box) {
    if (box == SHARE_SOURCES) {
        share_box_chosen();
    } else if (box == LIVE_SOURCES) {
        live_box_chosen();
    }
}

void MainController::share_box_chosen() {
    const std::optional<SourceId> id = id_of(selected_source(SHARE_SOURCES));
    // Re-picking the same Source keeps the user's audio choice.
    if (!audio_built_ || id != audio_built_for_) {
        rebuild_audio_box();
    }
}

std::string MainController::minimised_hint(std::optional<SourceId> source) const {
    // Only a window Source that the hook reports minimised gets the hint; otherwise the text is
    // empty.
    if (source && source->kind == SourceKind::Window && options_.is_minimised(*source)) {
        return std::string(MINIMISED_HINT);
    }
    return {};
}

void MainController::live_box_chosen() {
    const std::optional<Source> source = selected_source(LIVE_SOURCES);
    // Ignored with no session, in a Viewer session, or when the pick is the Source already shared.
    if (!source || !slot_) {
        return;
    }
    auto* host = std::get_if<HostPart>(&slot_->part);
    if (!host || host->source == source->id()) {
        return;
    }
    // The slot keeps the old Source until the Host reports the switch.
    host->inbox->switch_source(source->id());
    view_.set_text(LIVE_STATUS, minimised_hint(source->id()));
}

// --- events ---

void MainController::drain() {
    // The first callback gives the live slot's generation, and none while idle.
    queue_.drain(
        [this]() -> std::optional<uint64_t> {
            return slot_ ? std::optional(slot_->generation) : std::nullopt;
        },
        [this](UiEvent event) { handle(std::move(event)); });
}

// Reconnect events only touch an open Viewer window. Ended and every remaining event end the
// session, the latter with its text.
void MainController::handle(UiEvent event) {
    std::visit(
        [this](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ui_event::Host>) {
                handle_host(std::move(e.notice));
            } else if constexpr (std::is_same_v<E, ui_event::Joined>) {
                joined(std::move(e.joined));
            } else if constexpr (std::is_same_v<E, ui_event::HostReconnecting> ||
                                 std::is_same_v<E, ui_event::HostReconnected>) {
                if (ViewerSurface* window = viewer()) {
                    window->set_reconnecting(std::is_same_v<E, ui_event::HostReconnecting>);
                }
            } else if constexpr (std::is_same_v<E, ui_event::Ended>) {
                ended({});
            } else {
                ended(e.text);
            }
        },
        event);
}

void MainController::ended(const std::string& text) {
    end_session();
    show_screen(Screen::Start, text);
}

void MainController::handle_host(HostNotice notice) {
    auto* host = std::get_if<HostPart>(&slot_->part);
    if (!host) {
        return;
    }
    std::visit(
        [&](auto& n) {
            using N = std::decay_t<decltype(n)>;
            // On Live, the slot is marked live, the code and texts are filled with a viewer count
            // of 0, and the live box shows the shared Source.
            if constexpr (std::is_same_v<N, host_notice::Live>) {
                slot_->live = true;
                host->code = n.code;
                refresh_sources(LIVE_SOURCES, host->source);
                view_.set_text(CODE, display(n.code));
                view_.set_text(COPY, "Copy");
                view_.set_text(LIVE_STATUS, minimised_hint(host->source));
                view_.set_text(VIEWERS, viewers_text(0));
                view_.set_text(LIVE_QUALITY,
                               quality_text(n.width, n.height, n.frame_rate, software_chosen_));
                view_.set_text(BITRATE, starting_bitrate_text(n.bitrate_bps));
                show_screen(Screen::Live);
            } else if constexpr (std::is_same_v<N, host_notice::Viewers>) {
                view_.set_text(VIEWERS, viewers_text(n.count));
            } else if constexpr (std::is_same_v<N, host_notice::Bitrate>) {
                view_.set_text(BITRATE, bitrate_text(n.current_bps, n.ceiling_bps));
            } else if constexpr (std::is_same_v<N, host_notice::Format>) {
                view_.set_text(LIVE_QUALITY,
                               quality_text(n.width, n.height, n.frame_rate, software_chosen_));
            } else if constexpr (std::is_same_v<N, host_notice::SourceSwitched>) {
                // This is the only place where the slot's Source changes after a switch.
                host->source = n.source;
            } else if constexpr (std::is_same_v<N, host_notice::SourceClosed>) {
                // Without a known Source (already closed once) there is nothing new to say.
                const SourceKind lost = host->source ? host->source->kind : SourceKind::Window;
                host->source.reset();
                view_.select(LIVE_SOURCES, std::nullopt);
                view_.set_text(LIVE_STATUS, source_closed_text(lost));
            } else if constexpr (std::is_same_v<N, host_notice::Warning>) {
                // Reselects the Source the Host still shares, undoing the pick it could not switch
                // to.
                view_.select(LIVE_SOURCES, find_source(source_list_, host->source));
                view_.set_text(LIVE_STATUS, cannot_share_text(n.text));
            } else if (n.cancelled) {
                // The desktop's own dialog was cancelled: the share screen comes back as it was,
                // sound choices included (entering it anew would reset them).
                const std::optional<std::string> audio = selected_text(AUDIO);
                const bool mic = view_.checked(MIC), discord = view_.checked(DISCORD);
                end_session();
                show_screen(Screen::Share);
                // By its text: the programs playing sound may have changed places meanwhile.
                const std::vector<BoxItem>& items = box_items_[AUDIO];
                const auto same =
                    std::find_if(items.begin(), items.end(),
                                 [&](const BoxItem& item) { return item.text == audio; });
                if (same != items.end()) {
                    view_.select(AUDIO, static_cast<size_t>(same - items.begin()));
                }
                view_.set_checked(MIC, mic);
                view_.set_checked(DISCORD, discord);
            } else {
                // Any other ending shows its text, or none, on the Start screen.
                ended(n.text.value_or(""));
            }
        },
        notice);
}

void MainController::joined(ViewerJoined joined) {
    // Acts only while the current slot is a Viewer session still waiting for its window.
    if (!slot_ || !std::holds_alternative<ViewerPart>(slot_->part)) {
        return;
    }
    // The window's callbacks may run on its media threads: they report through the queue.
    const UiSender sender = queue_.sender(slot_->generation);
    ViewerCallbacks callbacks{
        [sender] { sender.send(ui_event::Ended{}); },
        [sender](std::string text) { sender.send(ui_event::EndedWithText{std::move(text)}); }};
    // Waits for the warm-up work, so the window does not open while it runs.
    if (viewer_warm_up_.valid()) {
        viewer_warm_up_.wait();
    }
    auto window =
        view_.open_viewer(std::move(joined), std::move(callbacks), options_.statistics_folder);
    if (!window) {
        // A failed open ends the session and shows the error on the Start screen.
        ended("Cannot open the Viewer window: " + window.error());
        return;
    }
    // Commands that arrive while the window opens wait for this one; should the session have
    // gone all the same, so does its window.
    if (!slot_ || !std::holds_alternative<ViewerPart>(slot_->part)) {
        return;
    }
    std::get<ViewerPart>(slot_->part).window = std::move(*window);
    slot_->live = true;
    // The main window stays hidden while the Viewer window is open; ended's show_screen(Start)
    // shows it again.
    view_.hide_window();
}

}  // namespace lumivane
