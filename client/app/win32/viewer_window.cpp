#include "client/app/win32/viewer_window.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/win32/hresult.h"
#include "client/app/viewer/viewer_controls.h"
#include "client/app/viewer/viewer_sound.h"
#include "client/app/win32/warm_up_keyframe.h"
#include "client/gpu/win32/gpu_device.h"
#include "client/watch/video_thread.h"
#include "client/watch/win32/d3d11_presenter.h"
#include "client/watch/win32/mf_decoder.h"

namespace lumivane {
namespace {

constexpr wchar_t CLASS_NAME[] = L"Lumivane Viewer";

constexpr UINT ID_LEAVE = 1;
constexpr UINT ID_FULL_SCREEN = 2;
constexpr UINT ID_MUTE = 3;
constexpr UINT ID_STATISTICS = 4;
constexpr UINT ID_FIRST_VOLUME = 10;  // 10..13 in VOLUME_STEPS order

// Whether the statistics overlay is shown: off at first, then as the last window left it. Main
// thread only.
bool& statistics_shown() {
    static bool shown = false;
    return shown;
}

std::string last_error_text() {
    return hresult_text(HRESULT_FROM_WIN32(::GetLastError()));
}

HFONT segoe_font(UINT dpi, int points, int weight) {
    return ::CreateFontW(static_cast<int>(dpi) * points / -72, 0, 0, 0, weight, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         DEFAULT_PITCH, L"Segoe UI");
}

bool append(HMENU menu, UINT id, std::string_view text) {
    return ::AppendMenuW(menu, MF_STRING, id, wide_from_utf8(text).c_str()) != 0;
}

// Tells the window when the first picture has been drawn, from the video thread: from then on the
// window no longer paints its waiting text or background over the picture.
class FirstPictureSignal final : public ForwardingPresenter {
  public:
    FirstPictureSignal(std::unique_ptr<Presenter> inner, std::shared_ptr<std::atomic<bool>> shown)
        : ForwardingPresenter(std::move(inner)), shown_(std::move(shown)) {}

    Status present(const DecodedPicture& picture) override {
        Status presented = ForwardingPresenter::present(picture);
        if (presented && !shown_->load()) {
            shown_->store(true);
        }
        return presented;
    }

  private:
    std::shared_ptr<std::atomic<bool>> shown_;
};

// The warm-up's device, kept for the first Viewer window: the drawing it set up on the device
// (shaders, the swap chain's path) is what the first present would otherwise wait for.
std::mutex warmed_mutex;
std::optional<GpuDevice> warmed_device;

// The video thread's Direct3D device, made on that thread by whichever of the decoder and the
// presenter opens first (or taken from the warm-up), and shared by both so that pictures stay on
// the GPU.
class VideoThreadGpu {
  public:
    Result<GpuDevice*> get() {
        if (!device_) {
            std::unique_lock lock(warmed_mutex);
            device_ = std::exchange(warmed_device, std::nullopt);
            lock.unlock();
            if (!device_) {
                auto made = create_gpu_device();
                if (!made) {
                    return fail(std::move(made).error());
                }
                device_ = std::move(*made);
            }
        }
        return &*device_;
    }

  private:
    std::optional<GpuDevice> device_;
};

LRESULT CALLBACK viewer_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace

struct ViewerWindow::State {
    ViewerWindow::Callbacks callbacks;
    Sender<VideoMessage> video_sender;
    ViewerSound sound;
    std::shared_ptr<AudioClock> clock = std::make_shared<AudioClock>();
    std::shared_ptr<AudioOutputStatus> audio_status = std::make_shared<AudioOutputStatus>();
    std::shared_ptr<std::atomic<bool>> picture_shown = std::make_shared<std::atomic<bool>>(false);

    HWND window = nullptr;
    HMENU menu_bar = nullptr;
    HMENU audio_menu = nullptr;
    HMENU view_menu = nullptr;
    HMENU context_menu = nullptr;
    HWND banner = nullptr;
    HFONT banner_font = nullptr;
    bool full_screen = false;
    WINDOWPLACEMENT saved_placement{};

    HANDLE video_done = nullptr;  // set by the video thread as it ends
    std::jthread video_thread;
    std::jthread audio_thread;

    ~State() {
        // The video thread draws into the window: it ends first. While it finishes, the window's
        // messages are handled, since its last present may wait for them.
        video_sender.send({VideoMessage::Stop{}});
        sound.stop();
        if (video_done && video_thread.joinable()) {
            while (::MsgWaitForMultipleObjects(1, &video_done, FALSE, INFINITE, QS_ALLINPUT) ==
                   WAIT_OBJECT_0 + 1) {
                MSG message;
                // Only this window's posted messages: the main window's wait for its turn.
                while (::PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
                    ::TranslateMessage(&message);
                    ::DispatchMessageW(&message);
                }
            }
        }
        if (video_thread.joinable()) {
            video_thread.join();
        }
        if (audio_thread.joinable()) {
            audio_thread.join();
        }
        if (window) {
            ::DestroyWindow(window);
        } else {
            // The window was never made: the menus are nobody's.
            if (menu_bar) {
                ::DestroyMenu(menu_bar);
            }
            if (context_menu) {
                ::DestroyMenu(context_menu);
            }
        }
        if (banner_font) {
            ::DeleteObject(banner_font);
        }
        if (video_done) {
            ::CloseHandle(video_done);
        }
    }

    UINT dpi() const {
        const UINT dpi = window ? ::GetDpiForWindow(window) : 0;
        return dpi == 0 ? 96 : dpi;
    }

    void update_marks() {
        for (HMENU menu : {audio_menu, context_menu}) {
            ::CheckMenuItem(menu, ID_MUTE,
                            MF_BYCOMMAND | (sound.muted() ? MF_CHECKED : MF_UNCHECKED));
            UINT checked = ID_FIRST_VOLUME;
            for (size_t i = 0; i < VOLUME_STEPS.size(); ++i) {
                if (VOLUME_STEPS[i] == sound.volume()) {
                    checked = ID_FIRST_VOLUME + static_cast<UINT>(i);
                }
            }
            ::CheckMenuRadioItem(menu, ID_FIRST_VOLUME,
                                 ID_FIRST_VOLUME + static_cast<UINT>(VOLUME_STEPS.size()) - 1,
                                 checked, MF_BYCOMMAND);
        }
        for (HMENU menu : {view_menu, context_menu}) {
            ::CheckMenuItem(menu, ID_STATISTICS,
                            MF_BYCOMMAND | (statistics_shown() ? MF_CHECKED : MF_UNCHECKED));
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

    void toggle_statistics() {
        statistics_shown() = !statistics_shown();
        update_marks();
        video_sender.send({VideoMessage::ShowStatistics{statistics_shown()}});
    }

    void place_banner() {
        if (!banner || !::IsWindowVisible(banner)) {
            return;
        }
        RECT client{};
        POINT origin{0, 0};
        if (!::GetClientRect(window, &client) || !::ClientToScreen(window, &origin)) {
            return;
        }
        const int width = BANNER_WIDTH * static_cast<int>(dpi()) / 96;
        const int height = BANNER_HEIGHT * static_cast<int>(dpi()) / 96;
        ::SetWindowPos(banner, nullptr, origin.x + (client.right - width) / 2,
                       origin.y + BANNER_TOP * static_cast<int>(dpi()) / 96, width, height,
                       SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    }

    void toggle_full_screen() {
        if (!full_screen) {
            WINDOWPLACEMENT placement{};
            placement.length = sizeof placement;
            MONITORINFO monitor{};
            monitor.cbSize = sizeof monitor;
            if (!::GetWindowPlacement(window, &placement) ||
                !::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST),
                                   &monitor)) {
                return;
            }
            full_screen = true;
            saved_placement = placement;
            ::SetWindowLongW(window, GWL_STYLE,
                             ::GetWindowLongW(window, GWL_STYLE) & ~WS_OVERLAPPEDWINDOW);
            ::SetMenu(window, nullptr);
            const RECT& r = monitor.rcMonitor;
            ::SetWindowPos(window, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                           SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
        } else {
            full_screen = false;
            ::SetWindowLongW(window, GWL_STYLE,
                             ::GetWindowLongW(window, GWL_STYLE) | WS_OVERLAPPEDWINDOW);
            ::SetMenu(window, menu_bar);
            ::SetWindowPlacement(window, &saved_placement);
            ::SetWindowPos(
                window, nullptr, 0, 0, 0, 0,
                SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
        }
    }

    void command(UINT id) {
        if (id == ID_LEAVE) {
            callbacks.leave();
        } else if (id == ID_FULL_SCREEN) {
            toggle_full_screen();
        } else if (id == ID_MUTE) {
            toggle_muted();
        } else if (id == ID_STATISTICS) {
            toggle_statistics();
        } else if (id >= ID_FIRST_VOLUME && id < ID_FIRST_VOLUME + VOLUME_STEPS.size()) {
            set_volume(VOLUME_STEPS[id - ID_FIRST_VOLUME]);
        }
    }

    // True when the key was one of the window's.
    bool key_down(WPARAM key) {
        const bool control = ::GetKeyState(VK_CONTROL) < 0;
        const bool shift = ::GetKeyState(VK_SHIFT) < 0;
        if (key == 'S' && control && shift) {
            toggle_statistics();
            return true;
        }
        switch (key) {
            case VK_F11:
                toggle_full_screen();
                return true;
            case 'M':
                toggle_muted();
                return true;
            case VK_UP:
                set_volume(step_volume(sound.volume(), -1));
                return true;
            case VK_DOWN:
                set_volume(step_volume(sound.volume(), +1));
                return true;
            case VK_ESCAPE:
                if (full_screen) {
                    toggle_full_screen();
                }
                return true;
            default:
                return false;
        }
    }

    void paint() {
        PAINTSTRUCT paint{};
        HDC dc = ::BeginPaint(window, &paint);
        if (dc && !picture_shown->load()) {
            RECT client{};
            ::GetClientRect(window, &client);
            HFONT font = segoe_font(dpi(), 14, FW_NORMAL);
            HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
            ::SetBkMode(dc, TRANSPARENT);
            const std::wstring text = wide_from_utf8(VIEWER_WAITING_TEXT);
            RECT measured = client;
            ::DrawTextW(dc, text.c_str(), -1, &measured, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
            RECT place = client;
            place.top += ((client.bottom - client.top) - (measured.bottom - measured.top)) / 2;
            ::DrawTextW(dc, text.c_str(), -1, &place, DT_WORDBREAK | DT_CENTER);
            if (old) {
                ::SelectObject(dc, old);
            }
            if (font) {
                ::DeleteObject(font);
            }
        }
        ::EndPaint(window, &paint);
    }
};

namespace {

LRESULT CALLBACK viewer_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* state = static_cast<ViewerWindow::State*>(
            reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        state->window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    auto* state =
        reinterpret_cast<ViewerWindow::State*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!state) {
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    switch (message) {
        case WM_SIZE:
            state->video_sender.send({VideoMessage::Resize{LOWORD(lparam), HIWORD(lparam)}});
            state->place_banner();
            return 0;
        case WM_MOVE:
            state->place_banner();
            return 0;
        case WM_ERASEBKGND:
            // Over a shown picture the background would only flicker.
            if (state->picture_shown->load()) {
                return 1;
            }
            break;
        case WM_PAINT:
            state->paint();
            return 0;
        case WM_CONTEXTMENU: {
            POINT at{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
            if (at.x == -1 && at.y == -1) {
                ::GetCursorPos(&at);
            }
            ::TrackPopupMenu(state->context_menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
            return 0;
        }
        case WM_KEYDOWN:
            if (state->key_down(wparam)) {
                return 0;
            }
            break;
        case WM_LBUTTONDBLCLK:
            state->toggle_full_screen();
            return 0;
        case WM_COMMAND:
            state->command(LOWORD(wparam));
            return 0;
        case WM_CLOSE:
            state->callbacks.leave();
            return 0;
        case WM_DESTROY:
            ::DestroyMenu(state->context_menu);
            state->context_menu = nullptr;
            if (state->full_screen) {
                ::DestroyMenu(state->menu_bar);  // detached: not destroyed with the window
            }
            return 0;
        case WM_NCDESTROY:
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            state->window = nullptr;
            break;
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

ViewerWindow::ViewerWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
ViewerWindow::~ViewerWindow() = default;

HWND ViewerWindow::handle() const {
    return state_->window;
}

void ViewerWindow::set_reconnecting(bool reconnecting) {
    State& state = *state_;
    if (reconnecting) {
        ::SetWindowTextW(state.window, wide_from_utf8(viewer_reconnecting_title()).c_str());
        ::SetWindowTextW(state.banner, wide_from_utf8(VIEWER_RECONNECTING_TEXT).c_str());
        ::ShowWindow(state.banner, SW_SHOWNOACTIVATE);
        state.place_banner();
    } else {
        ::SetWindowTextW(state.window, wide_from_utf8(VIEWER_TITLE).c_str());
        ::ShowWindow(state.banner, SW_HIDE);
    }
}

namespace {

// Shows `picture` once in a hidden window of this thread: the first present on a device sets up
// the drawing (shaders, the swap chain's path), and a Viewer window on the same device then skips
// that.
void present_once(const GpuDevice& device, const DecodedPicture& picture) {
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0,
                                    VIEWER_CLIENT_WIDTH, VIEWER_CLIENT_WIDTH * 9 / 16, nullptr,
                                    nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!window) {
        return;
    }
    {
        auto presenter =
            open_d3d11_presenter(device, window, VIEWER_CLIENT_WIDTH, VIEWER_CLIENT_WIDTH * 9 / 16);
        if (presenter) {
            (void)(*presenter)->present(picture);
        }
    }
    ::DestroyWindow(window);
}

}  // namespace

void ViewerWindow::warm_up() {
    auto device = create_gpu_device();
    if (!device) {
        return;  // the Viewer window says why when it opens
    }
    {
        // A decoder's first picture loads the system's decoding libraries, and showing it sets
        // up the drawing on the device. Copies of the keyframe until it comes out, a few seconds
        // at most.
        auto decoder =
            open_mf_h264_decoder(device->device.Get(), WARM_UP_WIDTH, WARM_UP_HEIGHT, 30);
        constexpr int ATTEMPTS = 150;
        for (int i = 0; decoder && i < ATTEMPTS; ++i) {
            auto picture =
                (*decoder)->decode(WARM_UP_KEYFRAME, std::chrono::milliseconds(33) * i, true);
            if (!picture) {
                break;
            }
            if (*picture) {
                present_once(*device, **picture);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::lock_guard lock(warmed_mutex);
    warmed_device = std::move(*device);
}

Result<std::unique_ptr<ViewerWindow>> ViewerWindow::open(
    ViewerJoined joined, Callbacks callbacks, std::optional<std::string> statistics_folder,
    Media media) {
    auto state = std::make_unique<State>();
    state->callbacks = std::move(callbacks);
    state->video_sender = std::move(joined.video_sender);
    if (joined.audio) {
        state->sound.attach(std::move(joined.audio->sender));
    }

    // The menus: the bar, its Audio and View pop-ups, and the context menu with the same commands.
    state->menu_bar = ::CreateMenu();
    state->audio_menu = ::CreatePopupMenu();
    state->view_menu = ::CreatePopupMenu();
    state->context_menu = ::CreatePopupMenu();
    if (!state->menu_bar || !state->audio_menu || !state->view_menu || !state->context_menu) {
        const std::string error = last_error_text();
        for (HMENU menu : {state->audio_menu, state->view_menu}) {
            if (menu) {
                ::DestroyMenu(menu);
            }
        }
        return fail(error);
    }
    bool appended = append(state->audio_menu, ID_MUTE, VIEWER_MUTE_ITEM) &&
                    ::AppendMenuW(state->audio_menu, MF_SEPARATOR, 0, nullptr) &&
                    append(state->view_menu, ID_STATISTICS, VIEWER_STATISTICS_ITEM) &&
                    append(state->menu_bar, ID_LEAVE, VIEWER_LEAVE_ITEM) &&
                    append(state->menu_bar, ID_FULL_SCREEN, VIEWER_FULL_SCREEN_ITEM) &&
                    append(state->context_menu, ID_LEAVE, VIEWER_LEAVE_ITEM) &&
                    append(state->context_menu, ID_FULL_SCREEN, VIEWER_FULL_SCREEN_ITEM) &&
                    append(state->context_menu, ID_STATISTICS, VIEWER_STATISTICS_ITEM) &&
                    ::AppendMenuW(state->context_menu, MF_SEPARATOR, 0, nullptr) &&
                    append(state->context_menu, ID_MUTE, VIEWER_MUTE_ITEM) &&
                    ::AppendMenuW(state->context_menu, MF_SEPARATOR, 0, nullptr);
    for (size_t i = 0; appended && i < VOLUME_STEPS.size(); ++i) {
        const UINT id = ID_FIRST_VOLUME + static_cast<UINT>(i);
        appended = append(state->audio_menu, id, volume_item_text(VOLUME_STEPS[i])) &&
                   append(state->context_menu, id, volume_item_text(VOLUME_STEPS[i]));
    }
    // The pop-ups belong to the bar once appended.
    appended =
        appended &&
        ::AppendMenuW(state->menu_bar, MF_POPUP, reinterpret_cast<UINT_PTR>(state->audio_menu),
                      wide_from_utf8(VIEWER_AUDIO_MENU).c_str()) &&
        ::AppendMenuW(state->menu_bar, MF_POPUP, reinterpret_cast<UINT_PTR>(state->view_menu),
                      wide_from_utf8(VIEWER_VIEW_MENU).c_str());
    if (!appended) {
        return fail(last_error_text());
    }
    state->update_marks();

    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    HCURSOR arrow = ::LoadCursorW(nullptr, IDC_ARROW);
    if (!instance || !arrow) {
        return fail(last_error_text());
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    window_class.lpfnWndProc = viewer_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = arrow;
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = CLASS_NAME;
    ::RegisterClassExW(&window_class);  // already registered by an earlier window: fine

    const int dpi = static_cast<int>(::GetDpiForSystem());
    RECT frame{0, 0, VIEWER_CLIENT_WIDTH * dpi / 96,
               viewer_client_height(joined.format.width, joined.format.height) * dpi / 96};
    if (!::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, TRUE, 0)) {
        return fail(last_error_text());
    }
    HWND window = ::CreateWindowExW(0, CLASS_NAME, wide_from_utf8(VIEWER_TITLE).c_str(),
                                    WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                    frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                    state->menu_bar, instance, state.get());
    if (!window) {
        return fail(last_error_text());
    }

    state->banner_font = segoe_font(state->dpi(), 14, FW_SEMIBOLD);
    state->banner = ::CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, L"STATIC", L"",
                                      WS_POPUP | WS_BORDER | SS_CENTER | SS_CENTERIMAGE, 0, 0,
                                      BANNER_WIDTH * static_cast<int>(state->dpi()) / 96,
                                      BANNER_HEIGHT * static_cast<int>(state->dpi()) / 96, window,
                                      nullptr, instance, nullptr);
    if (!state->banner) {
        return fail(last_error_text());
    }
    if (state->banner_font) {
        ::SendMessageW(state->banner, WM_SETFONT, reinterpret_cast<WPARAM>(state->banner_font),
                       FALSE);
    }

    ::ShowWindow(window, SW_SHOWNORMAL);
    ::SetForegroundWindow(window);

    state->video_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->video_done) {
        return fail(last_error_text());
    }
    try {
        if (joined.audio) {
            AudioOutputArguments audio;
            audio.receiver = std::move(joined.audio->receiver);
            audio.clock = state->clock;
            audio.status = state->audio_status;
            audio.open_device = std::move(media.open_output);
            state->audio_thread = start_audio_output(std::move(audio));
        }

        VideoThreadArguments arguments;
        arguments.receiver = std::move(joined.video_receiver);
        arguments.report_failure = state->callbacks.ended_with_text;
        arguments.clock = state->clock;
        arguments.statistics_shown = statistics_shown();
        if (joined.audio) {
            arguments.sound_status = [status = state->audio_status] {
                OverlaySound sound;
                if (status->device_open.load()) {
                    sound.buffer_level_ms = status->buffer_level_ms.load();
                }
                return sound;
            };
        }
        auto gpu = std::make_shared<VideoThreadGpu>();
        const uint16_t frame_rate = joined.format.frame_rate;
        arguments.open_decoder = [gpu](uint16_t width, uint16_t height,
                                       uint16_t rate) -> Result<std::unique_ptr<H264Decoder>> {
            auto device = gpu->get();
            if (!device) {
                return fail(std::move(device).error());
            }
            return open_mf_h264_decoder((*device)->device.Get(), width, height, rate);
        };
        arguments.open_presenter = [gpu, window, frame_rate, shown = state->picture_shown,
                                    wrap = std::move(media.wrap_presenter)](
                                       uint32_t width,
                                       uint32_t height) -> Result<std::unique_ptr<Presenter>> {
            auto device = gpu->get();
            if (!device) {
                return fail(std::move(device).error());
            }
            D3d11PresenterOptions options;
            options.frame_rate = frame_rate;
            auto opened = open_d3d11_presenter(**device, window, width, height, options);
            if (!opened) {
                return opened;
            }
            std::unique_ptr<Presenter> presenter =
                std::make_unique<FirstPictureSignal>(std::move(*opened), shown);
            if (wrap) {
                presenter = wrap(std::move(presenter));
            }
            return presenter;
        };
        RECT client{};
        ::GetClientRect(window, &client);
        arguments.client_width = static_cast<uint32_t>(client.right - client.left);
        arguments.client_height = static_cast<uint32_t>(client.bottom - client.top);
        arguments.video_width = joined.format.width;
        arguments.video_height = joined.format.height;
        arguments.frame_rate = joined.format.frame_rate;
        arguments.statistics_folder = std::move(statistics_folder);
        state->video_thread =
            std::jthread([arguments = std::move(arguments), done = state->video_done]() mutable {
                run_video_thread(std::move(arguments));
                ::SetEvent(done);
            });
    } catch (const std::exception& error) {
        // The system refused a thread: the window goes again, the audio thread is stopped.
        return fail(std::string(error.what()));
    }
    return std::unique_ptr<ViewerWindow>(new ViewerWindow(std::move(state)));
}

}  // namespace lumivane
