// Plain top-level windows for the Windows layer's tests: a visible one to draw into, or one with
// the title, styles, class and parent (or owner) a test needs.
#pragma once

#include <windows.h>

namespace lumivane::test {

struct TestWindow {
    const wchar_t* title = L"Lumivane test";
    DWORD style = WS_POPUP | WS_VISIBLE;
    DWORD ex_style = 0;
    HWND parent = nullptr;  // the owner of a pop-up, the parent of a child window
    const wchar_t* class_name = L"LumivaneTestWindow";
    int width = 400;
    int height = 400;
};

inline HWND create_test_window(const TestWindow& window) {
    WNDCLASSW description{};
    description.lpfnWndProc = DefWindowProcW;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = window.class_name;
    if (RegisterClassW(&description) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return nullptr;
    }
    return CreateWindowExW(window.ex_style, window.class_name, window.title, window.style, 0, 0,
                           window.width, window.height, window.parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

inline HWND create_test_window(int width = 400, int height = 400) {
    return create_test_window(TestWindow{.width = width, .height = height});
}

}  // namespace lumivane::test
