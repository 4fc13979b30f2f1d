// The desktop app as a test drives it under Wine: the real application run (main window, Viewer
// window, message loop, runtime) against the server named on the command line, with a pinned
// fingerprint of the test relay's own instead of the built-in one. A thread of the probe plays the
// user: it takes commands from numbered files in a folder (Wine reads the test's files on drive
// Z:), acts on the app's windows with window messages and prints one reply line per command.
// The Viewer's presenter is wrapped to print when the first picture is shown after a join, and
// once a second how many pictures were shown and the longest wait between two.
//
//   lumivane_app_probe.exe SERVER FINGERPRINT COMMAND_FOLDER
//
// Commands (file N.cmd holds one; the reply is "reply N ..."):
//   main                  the main window: visible or not, then the texts of its visible controls
//   click ID              a click on the main window's control with that command id
//   join CODE             types CODE into the Join Code field and presses "Join with code"
//   items ID              the items of the main window's combo box with that id
//   viewer                the Viewer window: its title, whether it is full screen, its client area
//                         on the screen, and the banner (shown or not, and its text)
//   key NAME              F11, ESCAPE, M, UP or DOWN to the Viewer window
//   menu ID               a menu command of the Viewer window (4: the statistics overlay)
//   leave                 closes the Viewer window (the close box)
//   close                 closes the main window: the run ends
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/win32/hresult.h"
#include "client/app/win32/main_window.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex print_mutex;

void print(const std::string& line) {
    std::lock_guard lock(print_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Set once the run has returned: the user has nothing more to do.
std::atomic<bool> run_over{false};

// When the last join was asked for; the first picture after it is timed from here.
std::atomic<int64_t> join_asked_ns{0};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Counts what the Viewer's video thread shows.
class WatchedPresenter final : public ForwardingPresenter {
  public:
    using ForwardingPresenter::ForwardingPresenter;

    Status present(const DecodedPicture& picture) override {
        Status presented = ForwardingPresenter::present(picture);
        if (!presented) {
            return presented;
        }
        const Clock::time_point now = Clock::now();
        if (!first_) {
            first_ = true;
            const int64_t asked = join_asked_ns.load();
            print("first-picture " + std::to_string((now_ns() - asked) / 1'000'000) + " ms");
            second_start_ = now;
        } else {
            longest_gap_ = std::max(longest_gap_, now - last_);
        }
        last_ = now;
        ++presents_;
        if (now - second_start_ >= 1s) {
            print("second presents " + std::to_string(presents_) + " longest-gap " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap_).count()) +
                  " ms");
            presents_ = 0;
            longest_gap_ = {};
            second_start_ = now;
        }
        return presented;
    }

  private:
    bool first_ = false;
    Clock::time_point last_{};
    Clock::time_point second_start_{};
    Clock::duration longest_gap_{};
    int presents_ = 0;
};

std::string text_of(HWND window) {
    wchar_t text[512] = {};
    // The windows belong to the app's thread, which answers while its message loop runs.
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                               SMTO_ABORTIFHUNG, 2000, &length)) {
        return "?";
    }
    return utf8_from_wide(std::wstring_view(text, length));
}

std::string class_of(HWND window) {
    wchar_t name[64] = {};
    const int length = ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return utf8_from_wide(std::wstring_view(name, length > 0 ? static_cast<size_t>(length) : 0));
}

HWND main_window() {
    return ::FindWindowW(L"Lumivane", nullptr);
}

HWND viewer_window() {
    return ::FindWindowW(L"Lumivane Viewer", nullptr);
}

std::string main_state() {
    HWND main = main_window();
    if (!main) {
        return "none";
    }
    std::string reply = ::IsWindowVisible(main) ? "visible" : "hidden";
    for (HWND child = ::GetWindow(main, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        if (!::IsWindowVisible(child)) {
            continue;
        }
        std::string text = text_of(child);
        for (char& c : text) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        reply +=
            " | " + class_of(child) + (::IsWindowEnabled(child) ? "" : "(disabled)") + ": " + text;
    }
    return reply;
}

std::string items(UINT id) {
    HWND box = ::GetDlgItem(main_window(), static_cast<int>(id));
    if (!box) {
        return "none";
    }
    DWORD_PTR count = 0;
    ::SendMessageTimeoutW(box, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 2000, &count);
    std::string reply = std::to_string(count);
    for (DWORD_PTR i = 0; i < count; ++i) {
        wchar_t text[512] = {};
        DWORD_PTR length = 0;
        ::SendMessageTimeoutW(box, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text),
                              SMTO_ABORTIFHUNG, 2000, &length);
        reply += " | " + utf8_from_wide(text);
    }
    return reply;
}

HWND banner_of(HWND viewer) {
    struct Search {
        HWND owner;
        HWND found;
    } search{viewer, nullptr};
    ::EnumThreadWindows(
        ::GetWindowThreadProcessId(viewer, nullptr),
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            if (::GetWindow(window, GW_OWNER) == s->owner) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string viewer_state() {
    HWND viewer = viewer_window();
    if (!viewer) {
        return "none";
    }
    RECT client{};
    ::GetClientRect(viewer, &client);
    POINT origin{0, 0};
    ::ClientToScreen(viewer, &origin);
    const bool full = (::GetWindowLongW(viewer, GWL_STYLE) & WS_CAPTION) == 0;
    HWND banner = banner_of(viewer);
    std::ostringstream reply;
    reply << "title " << text_of(viewer) << " | full-screen " << (full ? 1 : 0) << " | client "
          << origin.x << ' ' << origin.y << ' ' << client.right << ' ' << client.bottom
          << " | banner " << (banner && ::IsWindowVisible(banner) ? 1 : 0) << ' '
          << (banner ? text_of(banner) : "");
    return reply.str();
}

std::string press(UINT id) {
    HWND main = main_window();
    if (!main) {
        return "no main window";
    }
    ::PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(main, static_cast<int>(id))));
    return "ok";
}

std::string run(const std::string& line) {
    std::istringstream words(line);
    std::string verb, argument;
    words >> verb >> argument;
    if (verb == "main") {
        return main_state();
    }
    if (verb == "click") {
        return press(static_cast<UINT>(std::stoul(argument)));
    }
    if (verb == "join") {
        HWND field = ::GetDlgItem(main_window(), 101);
        const std::wstring code = wide_from_utf8(argument);
        DWORD_PTR result = 0;
        ::SendMessageTimeoutW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(code.c_str()),
                              SMTO_ABORTIFHUNG, 2000, &result);
        join_asked_ns = now_ns();
        return press(1);
    }
    if (verb == "items") {
        return items(static_cast<UINT>(std::stoul(argument)));
    }
    if (verb == "viewer") {
        return viewer_state();
    }
    if (verb == "key" || verb == "menu" || verb == "leave") {
        HWND viewer = viewer_window();
        if (!viewer) {
            return "no Viewer window";
        }
        if (verb == "leave") {
            ::PostMessageW(viewer, WM_CLOSE, 0, 0);
        } else if (verb == "menu") {
            ::PostMessageW(viewer, WM_COMMAND, MAKEWPARAM(std::stoul(argument), 0), 0);
        } else {
            const WPARAM key = argument == "F11"      ? VK_F11
                               : argument == "ESCAPE" ? VK_ESCAPE
                               : argument == "UP"     ? VK_UP
                               : argument == "DOWN"   ? VK_DOWN
                                                      : 'M';
            ::PostMessageW(viewer, WM_KEYDOWN, key, 1);
        }
        return "ok";
    }
    if (verb == "close") {
        ::PostMessageW(main_window(), WM_CLOSE, 0, 0);
        return "ok";
    }
    return "unknown command";
}

// Plays the user until the main window is gone.
void play_user(std::filesystem::path folder) {
    while (!main_window() || !::IsWindowVisible(main_window())) {
        if (run_over) {
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    print("ready");
    for (int n = 1;; ++n) {
        const std::filesystem::path file = folder / (std::to_string(n) + ".cmd");
        std::error_code error;
        while (!std::filesystem::exists(file, error)) {
            if (run_over || !main_window()) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        print("reply " + std::to_string(n) + " " + run(line));
    }
}

}  // namespace
}  // namespace lumivane

int main(int argc, char** argv) {
    using namespace lumivane;
    if (argc != 4) {
        std::fprintf(stderr, "usage: lumivane_app_probe SERVER FINGERPRINT COMMAND_FOLDER\n");
        return 2;
    }
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    auto setting = parse_server_setting(argv[1], argv[2]);
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 2;
    }
    AppOptions options;
    options.viewer_media.wrap_presenter = [](std::unique_ptr<Presenter> presenter) {
        return std::unique_ptr<Presenter>(new WatchedPresenter(std::move(presenter)));
    };
    std::thread user(play_user, std::filesystem::path(argv[3]));
    const Status run = run_app(*setting, std::move(options));
    run_over = true;
    user.join();
    print(run ? "ended" : "failed " + run.error());
    return run ? 0 : 1;
}
