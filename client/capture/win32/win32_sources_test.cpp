// The Windows Sources on a real desktop (Wine's, here): its monitors, and the windows of a child
// process, since this process's own windows are never listed. The program becomes that child when
// started with CHILD_ARGUMENT.
#include "client/capture/win32/win32_sources.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/watch/win32/test_support/test_window.h"

namespace lumivane {
namespace {

constexpr char CHILD_ARGUMENT[] = "--sources-child";
constexpr char READY[] = "ready";

struct WindowCase {
    const char* what;
    test::TestWindow window;
    bool owned_by_first = false;  // parent (or owner) is the first case's window
    std::optional<std::string> listed_as;
};

// What the child makes, in this order, and how each must be listed.
const std::vector<WindowCase>& window_cases() {
    constexpr DWORD VISIBLE = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    static const std::vector<WindowCase> cases = {
        {"a normal titled window",
         {.title = L"Lumivane plain", .style = VISIBLE},
         false,
         "Lumivane plain"},
        {"white space around the title",
         {.title = L"  Lumivane padded \t", .style = VISIBLE},
         false,
         "Lumivane padded"},
        {"a title of spaces only", {.title = L"   ", .style = VISIBLE}, false, std::nullopt},
        {"a title of other Unicode white space only",
         {.title = L"\u3000\u00A0\u2003\u0085", .style = VISIBLE},
         false,
         std::nullopt},
        {"no title", {.title = L"", .style = VISIBLE}, false, std::nullopt},
        {"an unpaired surrogate in the title",
         {.title = L" Lumivane \xD800 lone ", .style = VISIBLE},
         false,
         "Lumivane \uFFFD lone"},
        {"a tool window",
         {.title = L"Lumivane tool", .style = VISIBLE, .ex_style = WS_EX_TOOLWINDOW},
         false,
         std::nullopt},
        {"an invisible window",
         {.title = L"Lumivane invisible", .style = WS_OVERLAPPEDWINDOW},
         false,
         std::nullopt},
        {"a minimised window is still visible",
         {.title = L"Lumivane minimised", .style = VISIBLE | WS_MINIMIZE},
         false,
         "Lumivane minimised"},
        // GA_ROOT follows parents, not owners: an owned pop-up (a dialog, say) is a top-level
        // window and its own root, so it is listed.
        {"an owned pop-up",
         {.title = L"Lumivane owned", .style = WS_POPUP | WS_VISIBLE},
         true,
         "Lumivane owned"},
        // Not its own root; EnumWindows does not even reach it.
        {"a child window",
         {.title = L"Lumivane child", .style = WS_CHILD | WS_VISIBLE},
         true,
         std::nullopt},
        {"the class of a UWP app's inner window",
         {.title = L"Lumivane core window",
          .style = VISIBLE,
          .class_name = L"Windows.UI.Core.CoreWindow"},
         false,
         std::nullopt},
    };
    return cases;
}

// The child: makes the windows, prints their handles a line each and READY, then keeps them
// until told to quit.
int run_child() {
    std::vector<HWND> windows;
    for (const WindowCase& c : window_cases()) {
        test::TestWindow window = c.window;
        if (c.owned_by_first) {
            window.parent = windows.front();
        }
        const HWND made = test::create_test_window(window);
        if (made == nullptr) {
            std::printf("cannot make %s: error %lu\n", c.what, GetLastError());
            return 1;
        }
        windows.push_back(made);
        std::printf("%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(made)));
    }
    std::printf("%s\n", READY);
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}

// This program started as the child, its output read through a pipe; told to quit when done.
class ChildProcess {
  public:
    ChildProcess() {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end_, &write_end, &inherit, 0)) {
            return;
        }
        SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
        wchar_t program[MAX_PATH];
        GetModuleFileNameW(nullptr, program, MAX_PATH);
        std::wstring command_line = L"\"" + std::wstring(program) + L"\" ";
        command_line.append(std::begin(CHILD_ARGUMENT), std::end(CHILD_ARGUMENT) - 1);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write_end;
        startup.hStdError = write_end;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        started_ = CreateProcessW(program, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process_);
        CloseHandle(write_end);  // so that reading ends when the child does
    }

    ~ChildProcess() {
        if (started_) {
            PostThreadMessageW(process_.dwThreadId, WM_QUIT, 0, 0);
            if (WaitForSingleObject(process_.hProcess, 10'000) != WAIT_OBJECT_0) {
                TerminateProcess(process_.hProcess, 1);
            }
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        if (read_end_ != nullptr) {
            CloseHandle(read_end_);
        }
    }

    bool started() const { return started_; }

    // The lines the child printed before READY; all it printed when READY never came.
    std::vector<std::string> lines_until_ready(bool& ready) {
        std::vector<std::string> lines;
        std::string line;
        char byte;
        DWORD read = 0;
        ready = false;
        while (ReadFile(read_end_, &byte, 1, &read, nullptr) && read == 1) {
            if (byte == '\r') {
                continue;  // the C runtime's text mode ends lines with CR LF
            }
            if (byte != '\n') {
                line += byte;
            } else if (line == READY) {
                ready = true;
                break;
            } else {
                lines.push_back(std::move(line));
                line.clear();
            }
        }
        return lines;
    }

  private:
    HANDLE read_end_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

const Source* find_handle(const std::vector<Source>& sources, uint64_t handle) {
    const auto it = std::find_if(sources.begin(), sources.end(),
                                 [&](const Source& s) { return s.handle == handle; });
    return it == sources.end() ? nullptr : &*it;
}

TEST(Win32Sources, ListsTheDesktopsMonitorsPrimaryFirst) {
    const std::vector<Source> monitors = Win32SourceEnumerator().list_monitors();
    ASSERT_EQ(monitors.size(), static_cast<size_t>(GetSystemMetrics(SM_CMONITORS)));
    ASSERT_FALSE(monitors.empty());
    const HMONITOR primary = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    EXPECT_EQ(monitors[0].handle, reinterpret_cast<uintptr_t>(primary));
    EXPECT_EQ(monitors[0].kind, SourceKind::Monitor);
    const std::string size = std::to_string(GetSystemMetrics(SM_CXSCREEN)) + " \u00D7 " +
                             std::to_string(GetSystemMetrics(SM_CYSCREEN));
    if (running_under_wine()) {
        // Wine's display configuration gives its display the friendly name "Display1".
        EXPECT_EQ(monitors[0].name, "Monitor 1 \u00B7 Display1 \u00B7 " + size + " (main)");
    } else {
        EXPECT_TRUE(monitors[0].name.starts_with("Monitor 1 \u00B7 ")) << monitors[0].name;
        EXPECT_TRUE(monitors[0].name.ends_with(" \u00B7 " + size + " (main)")) << monitors[0].name;
    }
}

TEST(Win32Sources, ListsOtherProcessesShareableWindowsByTheirTrimmedTitles) {
    ChildProcess child;
    ASSERT_TRUE(child.started()) << "error " << GetLastError();
    bool ready = false;
    const std::vector<std::string> lines = child.lines_until_ready(ready);
    ASSERT_TRUE(ready) << "the child said: " << testing::PrintToString(lines);
    ASSERT_EQ(lines.size(), window_cases().size());

    // This process's own visible, titled window: never listed. Made only now, as the child's
    // windows would otherwise wait on it for their activation messages while we wait on them.
    const HWND own = test::create_test_window(
        {.title = L"Lumivane own", .style = WS_OVERLAPPEDWINDOW | WS_VISIBLE});
    ASSERT_NE(own, nullptr);

    const std::vector<Source> windows = Win32SourceEnumerator().list_windows();
    for (size_t i = 0; i < lines.size(); ++i) {
        const WindowCase& c = window_cases()[i];
        SCOPED_TRACE(c.what);
        const Source* listed = find_handle(windows, std::stoull(lines[i], nullptr, 16));
        if (!c.listed_as) {
            EXPECT_EQ(listed, nullptr) << "listed as \"" << listed->name << "\"";
            continue;
        }
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->kind, SourceKind::Window);
        EXPECT_EQ(listed->name, *c.listed_as);
    }
    EXPECT_EQ(find_handle(windows, reinterpret_cast<uintptr_t>(own)), nullptr);
    DestroyWindow(own);
}

}  // namespace
}  // namespace lumivane

// Our own entry point, which the linker takes over GoogleTest's: the program is also the child.
int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == lumivane::CHILD_ARGUMENT) {
        return lumivane::run_child();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
