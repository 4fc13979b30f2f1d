// A plain visible top-level window for the Windows layer's drawing tests.
#pragma once

#include <windows.h>

namespace lumivane::test {

inline HWND create_test_window(int width = 400, int height = 400) {
    static constexpr wchar_t CLASS_NAME[] = L"LumivaneTestWindow";
    static const bool registered = [] {
        WNDCLASSW description{};
        description.lpfnWndProc = DefWindowProcW;
        description.hInstance = GetModuleHandleW(nullptr);
        description.lpszClassName = CLASS_NAME;
        return RegisterClassW(&description) != 0;
    }();
    if (!registered) {
        return nullptr;
    }
    return CreateWindowExW(0, CLASS_NAME, L"Lumivane test", WS_POPUP | WS_VISIBLE, 0, 0, width,
                           height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace lumivane::test
