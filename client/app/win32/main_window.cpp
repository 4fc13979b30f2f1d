/*
 * Builds the Win32 main window. It registers the class, sizes the frame for the system DPI, and
 * creates every control in MAIN_WINDOW_CONTROLS scaled to the window's own DPI. It then hands
 * itself to a MainController as its MainView. Button and combo notifications, and the WM_APP posts
 * from the controller's waker, pass through handle_message. handle_message runs one of them at a
 * time and reposts any that arrive meanwhile. The controller calls back through the view methods,
 * which name controls by their index in MAIN_WINDOW_CONTROLS. run_app owns the runtime and the
 * message loop, and tears down session, then runtime, then window.
 */
#include "client/app/win32/main_window.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/win32/hresult.h"
#include "client/app/screen_texts.h"

namespace lumivane {
namespace {

constexpr wchar_t CLASS_NAME[] = L"Lumivane";

// How the prompt names the encoder Windows ships.
constexpr std::string_view SOFTWARE_ENCODER = "Windows' software encoder";

// The Windows error display text of the last error: the message, then the HRESULT.
std::string last_error_display_text() {
    // HRESULT_FROM_WIN32 maps a Win32 code into the HRESULT space, e.g. 5 becomes 0x80070005,
    // which formats to ten characters and fits in the 16-byte buffer.
    const HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string message = hresult_text(hr);
    return message.empty() ? std::string(code) : message + " (" + code + ")";
}

HFONT segoe_font(UINT dpi, int points, int weight) {
    // A negative height asks for the character height rather than the cell height. For example, 10
    // points at 96 DPI gives 960/72, truncated to 13 pixels, and at 144 DPI gives 20.
    return ::CreateFontW(-(points * static_cast<int>(dpi) / 72), 0, 0, 0, weight, FALSE, FALSE,
                         FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                         DEFAULT_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

}  // namespace

MainWindow::MainWindow(ViewerWindow::Media viewer_media) : viewer_media_(std::move(viewer_media)) {}

Result<std::unique_ptr<MainWindow>> MainWindow::create(AppRuntime& runtime, ServerSetting server,
                                                       AppOptions options) {
    // The object is heap-allocated before build so that the `this` stored in GWLP_USERDATA and
    // handed to the controller stays valid when the unique_ptr is returned.
    std::unique_ptr<MainWindow> window(new MainWindow(std::move(options.viewer_media)));
    if (Status built = window->build(runtime, std::move(server), std::move(options)); !built) {
        return fail(std::move(built).error());
    }
    return window;
}

// The waker is cleared first so no more WM_APP posts are queued for the window. Zeroing
// GWLP_USERDATA before DestroyWindow sends the destroy messages to DefWindowProc rather than into
// this object.
MainWindow::~MainWindow() {
    if (controller_) {
        controller_->waker().clear();
        controller_->end_session();
    }
    if (window_) {
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        ::DestroyWindow(window_);
    }
    // Fonts are deleted only after the window and its child controls are destroyed, since the
    // controls were given these fonts by WM_SETFONT.
    for (HFONT font : {body_font_, code_font_, entry_font_}) {
        if (font) {
            ::DeleteObject(font);
        }
    }
}

int MainWindow::scale(int value) const {
    // Converts a 96-DPI layout value to the window's DPI with truncating integer math. For
    // example, 120 at 144 DPI gives 180.
    return value * static_cast<int>(dpi_) / 96;
}

Status MainWindow::build(AppRuntime& runtime, ServerSetting server, AppOptions options) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = CLASS_NAME;
    // An already registered class is accepted, so a later MainWindow in the same process reuses
    // it.
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail(last_error_display_text());
    }

    const int system_dpi = static_cast<int>(::GetDpiForSystem());
    constexpr DWORD STYLE = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // The window does not exist yet, so the system DPI sizes it. AdjustWindowRectEx grows the
    // client rectangle to the outer size including caption and borders.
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
    // The window may sit on a monitor whose DPI differs from the system's. A result of 0 means the
    // call failed, and 96 is used.
    dpi_ = ::GetDpiForWindow(window_);
    if (dpi_ == 0) {
        dpi_ = 96;
    }
    body_font_ = segoe_font(dpi_, 10, FW_NORMAL);
    code_font_ = segoe_font(dpi_, 26, FW_SEMIBOLD);
    entry_font_ = segoe_font(dpi_, 16, FW_SEMIBOLD);

    // controls_ shares its indexes with MAIN_WINDOW_CONTROLS. Each spec.id becomes the control ID
    // through the HMENU cast, which command matches when WM_COMMAND names no control window.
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
        // Only the prompt is built at run time, to name the software encoder. Every other control
        // takes its spec text verbatim.
        const std::string text =
            i == PROMPT_TEXT ? software_prompt_text(SOFTWARE_ENCODER) : std::string(spec.text);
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
    // Lets the dropped list be wider than the closed box.
    for (size_t box : {SHARE_SOURCES, LIVE_SOURCES}) {
        ::SendMessageW(control(box), CB_SETDROPPEDWIDTH, scale(SOURCE_LIST_WIDTH), 0);
    }
    // The controller is made after every control exists, and GWLP_USERDATA is set after that.
    // Until then procedure finds no self and every message goes to DefWindowProc, so
    // handle_message never runs with a null controller_.
    controller_ = std::make_unique<MainController>(static_cast<MainView&>(*this), runtime,
                                                   std::move(server), std::move(options));
    // Each wake posts one drain; a drain may find the queue already empty.
    controller_->waker().set([window = window_] { ::PostMessageW(window, WM_APP, 0, 0); });
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return {};
}

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // self is null before build finishes and after the destructor or WM_NCDESTROY clears it.
    auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) {
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        // WM_NCDESTROY is the window's last message. Clearing window_ here keeps the destructor
        // from calling DestroyWindow on a dead handle.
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
                // Other notifications, such as edit changes, fall through to DefWindowProc.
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
            // busy_ stops reentry: a control, a modal loop or a closing Viewer window can pump
            // messages inside command or drain, and a nested drain or command would otherwise
            // start. The repost above keeps such messages for later.
            busy_ = true;
            if (message == WM_APP) {
                controller_->drain();
            } else {
                command(reinterpret_cast<HWND>(lparam), LOWORD(wparam), HIWORD(wparam));
            }
            busy_ = false;
            return 0;
        }
        // Posting WM_QUIT ends the GetMessageW loop in run_app.
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window_, message, wparam, lparam);
}

void MainWindow::command(HWND from, uint16_t id, uint16_t code) {
    // By the control's window where the message names one; Enter from the dialog manager names
    // only the default command.
    size_t index = MAIN_WINDOW_CONTROLS.size();
    for (size_t i = 0; i < MAIN_WINDOW_CONTROLS.size(); ++i) {
        if (from ? controls_[i] == from : MAIN_WINDOW_CONTROLS[i].id == id) {
            index = i;
            break;
        }
    }
    // A notification from a control not in the table is ignored.
    if (index == MAIN_WINDOW_CONTROLS.size()) {
        return;
    }
    switch (code) {
        case BN_CLICKED:
            controller_->pressed(index);
            break;
        case CBN_DROPDOWN:
            controller_->box_opening(index);
            break;
        case CBN_CLOSEUP:
            controller_->box_chosen(index);
            break;
        case CBN_SELCHANGE:
            // Moving through the open list is not a choice yet; it counts as the list closes.
            if (::SendMessageW(control(index), CB_GETDROPPEDSTATE, 0, 0) == 0) {
                controller_->box_chosen(index);
            }
            break;
        default:
            break;
    }
}

// --- the controller's view ---

void MainWindow::show_controls(Screen screen) {
    // screen_controls gives a half-open range, and every control outside it is hidden.
    const auto [first, last] = screen_controls(screen);
    for (size_t i = 0; i < controls_.size(); ++i) {
        ::ShowWindow(controls_[i], i >= first && i < last ? SW_SHOW : SW_HIDE);
    }
}

void MainWindow::set_text(size_t index, const std::string& text) {
    ::SetWindowTextW(control(index), wide_from_utf8(text).c_str());
}

std::string MainWindow::text(size_t index) const {
    HWND field = control(index);
    // One extra character leaves room for the terminating null. GetWindowTextW returns the count
    // copied without it, which the resize trims. An empty control yields an empty string.
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(field)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(::GetWindowTextW(field, text.data(), static_cast<int>(text.size()))));
    return utf8_from_wide(text);
}

void MainWindow::set_enabled(size_t index, bool enabled) {
    ::EnableWindow(control(index), enabled);
}

void MainWindow::focus(size_t index) {
    ::SetFocus(control(index));
}

bool MainWindow::checked(size_t index) const {
    return ::SendMessageW(control(index), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void MainWindow::set_checked(size_t index, bool checked) {
    ::SendMessageW(control(index), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void MainWindow::fill(size_t box, const std::vector<std::string>& texts,
                      std::optional<size_t> selected) {
    HWND handle = control(box);
    ::SendMessageW(handle, CB_RESETCONTENT, 0, 0);
    for (const std::string& text : texts) {
        ::SendMessageW(handle, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(wide_from_utf8(text).c_str()));
    }
    select(box, selected);
}

std::optional<size_t> MainWindow::selected(size_t box) const {
    const LRESULT index = ::SendMessageW(control(box), CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL returns CB_ERR (-1) when nothing is selected, which maps to nullopt.
    return index < 0 ? std::nullopt : std::optional(static_cast<size_t>(index));
}

void MainWindow::select(size_t box, std::optional<size_t> index) {
    ::SendMessageW(control(box), CB_SETCURSEL,
                   index ? static_cast<WPARAM>(*index) : static_cast<WPARAM>(-1), 0);
}

bool MainWindow::copy_to_clipboard(const std::string& text) {
    const std::wstring wide = wide_from_utf8(text);
    // The byte count includes the terminating null, which CF_UNICODETEXT text must carry.
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    bool copied = false;
    if (::OpenClipboard(window_)) {
        if (::EmptyClipboard()) {
            if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
                bool filled = false;
                if (void* locked = ::GlobalLock(memory)) {
                    std::memcpy(locked, wide.c_str(), bytes);
                    ::GlobalUnlock(memory);
                    filled = true;
                }
                // After SetClipboardData succeeds the system owns the memory. Otherwise the block
                // is freed here.
                if (filled && ::SetClipboardData(CF_UNICODETEXT, memory)) {
                    copied = true;
                } else {
                    ::GlobalFree(memory);
                }
            }
        }
        // The copy counts only if closing the clipboard also succeeds.
        copied = ::CloseClipboard() && copied;
    }
    return copied;
}

void MainWindow::show_window() {
    ::ShowWindow(window_, SW_SHOW);
    ::SetForegroundWindow(window_);
}

void MainWindow::hide_window() {
    ::ShowWindow(window_, SW_HIDE);
}

Result<std::unique_ptr<ViewerSurface>> MainWindow::open_viewer(
    ViewerJoined joined, ViewerCallbacks callbacks,
    const std::optional<std::string>& statistics_folder) {
    auto window = ViewerWindow::open(std::move(joined), std::move(callbacks), statistics_folder,
                                     viewer_media_);
    if (!window) {
        return fail(std::move(window).error());
    }
    return std::unique_ptr<ViewerSurface>(std::move(*window));
}

// --- the run ---

Status run_app(const ServerSetting& server, AppOptions options) {
    // Read before options is moved into MainWindow::create.
    const std::chrono::milliseconds shutdown_limit = options.shutdown_limit;
    std::unique_ptr<AppRuntime> runtime;
    try {
        runtime = std::make_unique<AppRuntime>(options.workers);
    } catch (const std::system_error& error) {
        // A std::system_error thrown while constructing AppRuntime becomes failure text with the
        // OS error number.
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
    (*window)->warm_up_viewer();
    HWND main = (*window)->handle();
    MSG message;
    // GetMessageW returns 0 on WM_QUIT and -1 on error, and the loop stops on both.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The window may be destroyed before WM_QUIT arrives, so IsWindow is checked each time.
        // IsDialogMessageW supplies Tab navigation and Enter for the default button.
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
    // The window goes last, after the runtime has stopped, so nothing reports into a freed
    // controller.
    window->reset();
    return {};
}

}  // namespace lumivane
