// The desktop app's entry: no arguments; lumivane.ini beside the executable may name the relay.
// Every failure that stops the start, and any the run returns, is shown in a message box; the
// process always exits with code 0.
#include <windows.h>

#include <string>

#include "base/win32/hresult.h"
#include "client/app/settings_file.h"
#include "client/app/win32/main_window.h"

namespace {

void show_error(const std::string& text) {
    ::MessageBoxW(nullptr, lumivane::wide_from_utf8(text).c_str(), L"Lumivane", MB_OK);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Geometry is written at 96 DPI and scaled by each window's own DPI. The manifest says the
    // same; where the call fails, that stands.
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

    lumivane::start_app(
        [](const lumivane::ServerSetting& setting) { return lumivane::run_app(setting); },
        show_error);
    return 0;
}
