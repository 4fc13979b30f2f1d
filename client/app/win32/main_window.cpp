#include "client/app/win32/main_window.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/win32/hresult.h"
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

constexpr wchar_t CLASS_NAME[] = L"Lumivane";

// How the prompt names the encoder Windows ships.
constexpr std::string_view SOFTWARE_ENCODER = "Windows' software encoder";

// The Windows error display text of the last error: the message, then the HRESULT.
std::string last_error_display_text() {
    const HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string message = hresult_text(hr);
    return message.empty() ? std::string(code) : message + " (" + code + ")";
}

HFONT segoe_font(UINT dpi, int points, int weight) {
    return ::CreateFontW(-(points * static_cast<int>(dpi) / 72), 0, 0, 0, weight, FALSE, FALSE,
                         FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                         DEFAULT_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

std::optional<SourceId> id_of(const std::optional<Source>& source) {
    return source ? std::optional(source->id()) : std::nullopt;
}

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
    if (!options.start_encoder) {
        options.start_encoder = start_encoder;
    }
    if (!options.sound) {
        options.sound = platform_sound_starter();
    }
    if (!options.is_minimised) {
        options.is_minimised = [](SourceId source) { return window_minimised(source.handle); };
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
      options_(with_desktop_defaults(std::move(options))) {}

Result<std::unique_ptr<MainWindow>> MainWindow::create(AppRuntime& runtime, ServerSetting server,
                                                       AppOptions options) {
    std::unique_ptr<MainWindow> window(
        new MainWindow(runtime, std::move(server), std::move(options)));
    if (Status built = window->build(); !built) {
        return fail(std::move(built).error());
    }
    return window;
}

MainWindow::~MainWindow() {
    queue_.waker().clear();
    end_session();
    if (window_) {
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        ::DestroyWindow(window_);
    }
    for (HFONT font : {body_font_, code_font_, entry_font_}) {
        if (font) {
            ::DeleteObject(font);
        }
    }
}

int MainWindow::scale(int value) const {
    return value * static_cast<int>(dpi_) / 96;
}

Status MainWindow::build() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = CLASS_NAME;
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail(last_error_display_text());
    }

    const int system_dpi = static_cast<int>(::GetDpiForSystem());
    constexpr DWORD STYLE = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, MAIN_WINDOW_WIDTH * system_dpi / 96, MAIN_WINDOW_HEIGHT * system_dpi / 96};
    if (!::AdjustWindowRectEx(&frame, STYLE, FALSE, 0)) {
        return fail(last_error_display_text());
    }
    window_ = ::CreateWindowExW(0, CLASS_NAME, L"Lumivane", STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, nullptr);
    if (!window_) {
        return fail(last_error_display_text());
    }
    dpi_ = ::GetDpiForWindow(window_);
    if (dpi_ == 0) {
        dpi_ = 96;
    }
    body_font_ = segoe_font(dpi_, 10, FW_NORMAL);
    code_font_ = segoe_font(dpi_, 26, FW_SEMIBOLD);
    entry_font_ = segoe_font(dpi_, 16, FW_SEMIBOLD);

    for (size_t i = 0; i < MAIN_WINDOW_CONTROLS.size(); ++i) {
        const ControlSpec& spec = MAIN_WINDOW_CONTROLS[i];
        const wchar_t* class_name = L"STATIC";
        DWORD style = WS_CHILD;
        DWORD extended = 0;
        switch (spec.kind) {
            case ControlKind::Button:
                class_name = L"BUTTON";
                style |= WS_TABSTOP;
                break;
            case ControlKind::DefaultButton:
                class_name = L"BUTTON";
                style |= BS_DEFPUSHBUTTON | WS_TABSTOP;
                break;
            case ControlKind::CheckBox:
                class_name = L"BUTTON";
                style |= BS_AUTOCHECKBOX | WS_TABSTOP;
                break;
            case ControlKind::Edit:
                class_name = L"EDIT";
                style |= ES_UPPERCASE | ES_AUTOHSCROLL | WS_TABSTOP;
                extended = WS_EX_CLIENTEDGE;
                break;
            case ControlKind::Combo:
                class_name = L"COMBOBOX";
                style |= CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
                break;
            case ControlKind::Label:
                break;
        }
        std::string text(spec.text);
        if (i == VERSION) {
            text = version_text(server_);
        } else if (i == PROMPT_TEXT) {
            text = software_prompt_text(SOFTWARE_ENCODER);
        }
        controls_[i] = ::CreateWindowExW(
            extended, class_name, wide_from_utf8(text).c_str(), style, scale(spec.x), scale(spec.y),
            scale(spec.width), scale(spec.height), window_,
            reinterpret_cast<HMENU>(static_cast<UINT_PTR>(spec.id)), instance, nullptr);
        if (!controls_[i]) {
            return fail(last_error_display_text());
        }
        ::SendMessageW(controls_[i], WM_SETFONT, reinterpret_cast<WPARAM>(body_font_), FALSE);
    }
    ::SendMessageW(control(JOIN_CODE), WM_SETFONT, reinterpret_cast<WPARAM>(entry_font_), TRUE);
    ::SendMessageW(control(CODE), WM_SETFONT, reinterpret_cast<WPARAM>(code_font_), TRUE);
    ::SendMessageW(control(JOIN_CODE), EM_LIMITTEXT, JOIN_CODE_MAX_CHARACTERS, 0);
    for (size_t box : {SHARE_SOURCES, LIVE_SOURCES}) {
        ::SendMessageW(control(box), CB_SETDROPPEDWIDTH, scale(SOURCE_LIST_WIDTH), 0);
    }
    fill(QUALITY, quality_box(false));
    fill(FRAME_RATE, frame_rate_box(false));

    sources_ = options_.make_sources();
    // Each wake posts one drain; a drain may find the queue already empty.
    queue_.waker().set([window = window_] { ::PostMessageW(window, WM_APP, 0, 0); });
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return {};
}

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) {
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->window_ = nullptr;
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle_message(message, wparam, lparam);
}

LRESULT MainWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
        case WM_APP: {
            if (message == WM_COMMAND) {
                const uint16_t code = HIWORD(wparam);
                if (code != BN_CLICKED && code != CBN_SELCHANGE && code != CBN_DROPDOWN &&
                    code != CBN_CLOSEUP) {
                    break;
                }
            }
            // A message sent while another is handled (by a control, a modal loop or a Viewer
            // window finishing) waits its turn.
            if (busy_) {
                ::PostMessageW(window_, message, wparam, lparam);
                return 0;
            }
            busy_ = true;
            if (message == WM_APP) {
                drain();
            } else {
                command(LOWORD(wparam), HIWORD(wparam));
            }
            busy_ = false;
            return 0;
        }
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window_, message, wparam, lparam);
}

void MainWindow::command(uint16_t id, uint16_t code) {
    if (code == BN_CLICKED) {
        switch (id) {
            case ID_START_SESSION:
                start_session_pressed();
                return;
            case ID_USE_SOFTWARE:
                use_software_encoder_pressed();
                return;
            case ID_BACK:
                if (!slot_) {
                    show_screen(Screen::Start);
                }
                return;
            case ID_GO_LIVE:
                go_live();
                return;
            case ID_JOIN:
                enter_pressed();
                return;
            case ID_COPY:
                copy_code();
                return;
            case ID_STOP:
                if (slot_ && slot_->live && std::holds_alternative<HostPart>(slot_->part)) {
                    end_session();
                    show_screen(Screen::Start);
                }
                return;
            default:
                return;
        }
    }
    if (id == ID_SOURCES) {
        if (code == CBN_DROPDOWN) {
            refresh_sources(SHARE_SOURCES, id_of(selected_source(SHARE_SOURCES)));
        } else if (id_of(selected_source(SHARE_SOURCES)) != audio_built_for_) {
            // Re-picking the same Source keeps the user's audio choice.
            rebuild_audio_box();
        }
    } else if (id == ID_LIVE_SOURCES) {
        if (code == CBN_DROPDOWN) {
            refresh_sources(LIVE_SOURCES, id_of(selected_source(LIVE_SOURCES)));
        } else if (code == CBN_CLOSEUP ||
                   (code == CBN_SELCHANGE &&
                    ::SendMessageW(control(LIVE_SOURCES), CB_GETDROPPEDSTATE, 0, 0) == 0)) {
            live_box_chosen();
        }
    }
}

void MainWindow::set_text(size_t index, const std::string& text) {
    ::SetWindowTextW(control(index), wide_from_utf8(text).c_str());
}

void MainWindow::show_screen(Screen screen, const std::string& message) {
    const auto [first, last] = screen_controls(screen);
    for (size_t i = 0; i < controls_.size(); ++i) {
        ::ShowWindow(controls_[i], i >= first && i < last ? SW_SHOW : SW_HIDE);
    }
    screen_ = screen;
    switch (screen) {
        case Screen::Start: {
            set_text(START_MESSAGE, message);
            const bool idle = !slot_;
            for (size_t i : {START_SESSION, JOIN_CODE, JOIN_BUTTON}) {
                ::EnableWindow(control(i), idle);
            }
            ::ShowWindow(window_, SW_SHOW);
            ::SetForegroundWindow(window_);
            if (idle) {
                ::SetFocus(control(JOIN_CODE));
            }
            break;
        }
        case Screen::Prompt:
            set_text(START_MESSAGE, {});
            ::SetFocus(control(USE_SOFTWARE));
            break;
        case Screen::Share: {
            refresh_sources(SHARE_SOURCES, id_of(selected_source(SHARE_SOURCES)));
            HWND box = control(SHARE_SOURCES);
            if (::SendMessageW(box, CB_GETCURSEL, 0, 0) < 0 && !source_list_.empty()) {
                ::SendMessageW(box, CB_SETCURSEL, 0, 0);
            }
            rebuild_audio_box();
            for (size_t i : {MIC, DISCORD}) {
                ::SendMessageW(control(i), BM_SETCHECK, BST_UNCHECKED, 0);
            }
            set_text(START_MESSAGE, {});
            ::SetFocus(control(GO_LIVE));
            break;
        }
        case Screen::Live:
            ::SetFocus(control(COPY));
            break;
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
    fill(QUALITY, quality_box(true));
    fill(FRAME_RATE, frame_rate_box(true));
    show_screen(Screen::Share);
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
    const std::optional<Source> source = selected_source(SHARE_SOURCES);
    if (!source) {
        return;
    }
    HostStartRequest request;
    request.server = server_;
    request.source = source->id();
    const auto checked = [&](size_t box) {
        return ::SendMessageW(control(box), BM_GETCHECK, 0, 0) == BST_CHECKED;
    };
    request.sound = sound_choices(selected_value(AUDIO), checked(MIC), checked(DISCORD), {});
    request.picture =
        chosen_picture(selected_value(QUALITY), selected_value(FRAME_RATE), software_chosen_);
    request.statistics_folder = options_.statistics_folder;
    request.session.link = options_.link;
    request.capturer = options_.make_capturer();
    request.start_encoder = options_.start_encoder;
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
    HWND field = control(JOIN_CODE);
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(field)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(::GetWindowTextW(field, text.data(), static_cast<int>(text.size()))));
    std::string code_text = utf8_from_wide(text);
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
    const std::wstring text = wide_from_utf8(display(*host->code));
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    bool copied = false;
    if (::OpenClipboard(window_)) {
        if (::EmptyClipboard()) {
            if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
                bool filled = false;
                if (void* locked = ::GlobalLock(memory)) {
                    std::memcpy(locked, text.c_str(), bytes);
                    ::GlobalUnlock(memory);
                    filled = true;
                }
                if (filled && ::SetClipboardData(CF_UNICODETEXT, memory)) {
                    copied = true;
                } else {
                    ::GlobalFree(memory);
                }
            }
        }
        copied = ::CloseClipboard() && copied;
    }
    set_text(COPY, copied ? "Copied" : "Copy failed");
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

// --- boxes ---

void MainWindow::fill(size_t box, const BoxContents& contents) {
    HWND handle = control(box);
    ::SendMessageW(handle, CB_RESETCONTENT, 0, 0);
    for (const BoxItem& item : contents.items) {
        ::SendMessageW(handle, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(wide_from_utf8(item.text).c_str()));
    }
    box_values_[box] = contents.items;
    ::SendMessageW(
        handle, CB_SETCURSEL,
        contents.selected ? static_cast<WPARAM>(*contents.selected) : static_cast<WPARAM>(-1), 0);
}

std::optional<uint32_t> MainWindow::selected_value(size_t box) const {
    const LRESULT index = ::SendMessageW(control(box), CB_GETCURSEL, 0, 0);
    if (index < 0 || static_cast<size_t>(index) >= box_values_[box].size()) {
        return std::nullopt;
    }
    return box_values_[box][static_cast<size_t>(index)].value;
}

void MainWindow::refresh_sources(size_t box, std::optional<SourceId> keep) {
    const std::optional<size_t> index = lumivane::refresh_sources(*sources_, source_list_, keep);
    HWND handle = control(box);
    ::SendMessageW(handle, CB_RESETCONTENT, 0, 0);
    for (const Source& source : source_list_) {
        ::SendMessageW(handle, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(wide_from_utf8(source.name).c_str()));
    }
    ::SendMessageW(handle, CB_SETCURSEL, index ? static_cast<WPARAM>(*index) : WPARAM(-1), 0);
}

std::optional<Source> MainWindow::selected_source(size_t box) const {
    const LRESULT index = ::SendMessageW(control(box), CB_GETCURSEL, 0, 0);
    if (index < 0 || static_cast<size_t>(index) >= source_list_.size()) {
        return std::nullopt;
    }
    return source_list_[static_cast<size_t>(index)];
}

void MainWindow::rebuild_audio_box() {
    const std::optional<Source> source = selected_source(SHARE_SOURCES);
    fill(AUDIO, audio_box(source ? std::optional(source->kind) : std::nullopt));
    audio_built_for_ = id_of(source);
}

std::string MainWindow::minimised_hint(std::optional<SourceId> source) const {
    if (source && source->kind == SourceKind::Window && options_.is_minimised(*source)) {
        return std::string(MINIMISED_HINT);
    }
    return {};
}

void MainWindow::live_box_chosen() {
    const std::optional<Source> source = selected_source(LIVE_SOURCES);
    if (!source || !slot_) {
        return;
    }
    auto* host = std::get_if<HostPart>(&slot_->part);
    if (!host || host->source == source->id()) {
        return;
    }
    // The slot keeps the old Source until the Host reports the switch.
    host->inbox->switch_source(source->id());
    set_text(LIVE_STATUS, minimised_hint(source->id()));
}

// --- events ---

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
                refresh_sources(LIVE_SOURCES, host->source);
                set_text(CODE, display(n.code));
                set_text(COPY, "Copy");
                set_text(LIVE_STATUS, minimised_hint(host->source));
                set_text(VIEWERS, viewers_text(0));
                set_text(LIVE_QUALITY,
                         quality_text(n.width, n.height, n.frame_rate, software_chosen_));
                set_text(BITRATE, starting_bitrate_text(n.bitrate_bps));
                show_screen(Screen::Live);
            } else if constexpr (std::is_same_v<N, host_notice::Viewers>) {
                set_text(VIEWERS, viewers_text(n.count));
            } else if constexpr (std::is_same_v<N, host_notice::Bitrate>) {
                set_text(BITRATE, bitrate_text(n.current_bps, n.ceiling_bps));
            } else if constexpr (std::is_same_v<N, host_notice::Format>) {
                set_text(LIVE_QUALITY,
                         quality_text(n.width, n.height, n.frame_rate, software_chosen_));
            } else if constexpr (std::is_same_v<N, host_notice::SourceSwitched>) {
                host->source = n.source;
            } else if constexpr (std::is_same_v<N, host_notice::SourceClosed>) {
                // Without a known Source (already closed once) there is nothing new to say.
                const SourceKind lost = host->source ? host->source->kind : SourceKind::Window;
                host->source.reset();
                ::SendMessageW(control(LIVE_SOURCES), CB_SETCURSEL, WPARAM(-1), 0);
                set_text(LIVE_STATUS, source_closed_text(lost));
            } else if constexpr (std::is_same_v<N, host_notice::Warning>) {
                const std::optional<size_t> index = find_source(source_list_, host->source);
                ::SendMessageW(control(LIVE_SOURCES), CB_SETCURSEL,
                               index ? static_cast<WPARAM>(*index) : WPARAM(-1), 0);
                set_text(LIVE_STATUS, cannot_share_text(n.text));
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
    const UiSender sender = queue_.sender(slot_->generation);
    ViewerWindow::Callbacks callbacks{
        [sender] { sender.send(ui_event::Ended{}); },
        [sender](std::string text) { sender.send(ui_event::EndedWithText{std::move(text)}); }};
    auto window = ViewerWindow::open(std::move(joined), std::move(callbacks),
                                     options_.statistics_folder, options_.viewer_media);
    if (!window) {
        ended("Cannot open the Viewer window: " + window.error());
        return;
    }
    viewer->window = std::move(*window);
    slot_->live = true;
    ::ShowWindow(window_, SW_HIDE);
}

// --- the run ---

Status run_app(const ServerSetting& server, AppOptions options) {
    const std::chrono::milliseconds shutdown_limit = options.shutdown_limit;
    std::unique_ptr<AppRuntime> runtime;
    try {
        runtime = std::make_unique<AppRuntime>(options.workers);
    } catch (const std::system_error& error) {
        return fail(error.code().message() + " (os error " + std::to_string(error.code().value()) +
                    ")");
    }
    INITCOMMONCONTROLSEX common{};
    common.dwSize = sizeof common;
    common.dwICC = ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&common);
    auto window = MainWindow::create(*runtime, server, std::move(options));
    if (!window) {
        return fail(std::move(window).error());
    }
    (*window)->show_start_screen();
    HWND main = (*window)->handle();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (main && ::IsWindow(main) && ::IsDialogMessageW(main, &message)) {
            continue;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // The window is gone; the session ends, its tasks get a short grace, then the runtime stops
    // before the window's state goes: a cancelled task may still report into the queue.
    (*window)->end_session();
    runtime->wait_for_tasks(shutdown_limit);
    runtime.reset();
    window->reset();
    return {};
}

}  // namespace lumivane
