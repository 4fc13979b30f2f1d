#include "client/capture/win32/win32_sources.h"

// windows.h first: dwmapi.h relies on its types.
#include <windows.h>

#include <dwmapi.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/win32/hresult.h"

namespace lumivane {
namespace {

// The request sizes DisplayConfigGetDeviceInfo checks.
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);

constexpr std::wstring_view CORE_WINDOW_CLASS = L"Windows.UI.Core.CoreWindow";

template <size_t N>
std::wstring_view until_nul(const wchar_t (&field)[N]) {
    return {field, wcsnlen(field, N)};
}

template <typename Handle>
uint64_t source_handle(Handle handle) {
    return reinterpret_cast<uintptr_t>(handle);
}

// The GDI device name of each active display ("\\.\DISPLAY1") mapped to its friendly name, for the
// displays that have one; empty when the display configuration cannot be read.
std::map<std::wstring, std::string, std::less<>> friendly_names() {
    std::map<std::wstring, std::string, std::less<>> names;
    UINT32 path_count = 0;
    UINT32 mode_count = 0;
    if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) !=
        ERROR_SUCCESS) {
        return names;
    }
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
    UINT32 returned_paths = path_count;
    UINT32 returned_modes = mode_count;
    if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &returned_paths, paths.data(), &returned_modes,
                           modes.data(), nullptr) != ERROR_SUCCESS) {
        return names;
    }
    paths.resize(std::min<size_t>(returned_paths, paths.size()));
    for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
        DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
        source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        source.header.size = sizeof source;
        source.header.adapterId = path.sourceInfo.adapterId;
        source.header.id = path.sourceInfo.id;
        if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) {
            continue;
        }
        DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
        target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
        target.header.size = sizeof target;
        target.header.adapterId = path.targetInfo.adapterId;
        target.header.id = path.targetInfo.id;
        if (DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) {
            continue;
        }
        const std::wstring_view friendly = until_nul(target.monitorFriendlyDeviceName);
        if (friendly.empty()) {
            continue;  // a display without an EDID name
        }
        // Two paths may show one source (a cloned display): the later one names it.
        names.insert_or_assign(std::wstring(until_nul(source.viewGdiDeviceName)),
                               utf8_from_wide(friendly));
    }
    return names;
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
    reinterpret_cast<std::vector<HMONITOR>*>(context)->push_back(monitor);
    return TRUE;
}

BOOL CALLBACK collect_window(HWND window, LPARAM context) {
    reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
    return TRUE;
}

// Every test of a shareable window but its title, cheap ones first. A window whose process or
// class cannot be read has closed meanwhile.
bool passes_window_tests(HWND window, HWND shell, DWORD own_process) {
    if (window == shell || !IsWindowVisible(window) || GetAncestor(window, GA_ROOT) != window) {
        return false;
    }
    if ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) {
        return false;
    }
    DWORD process = 0;
    if (GetWindowThreadProcessId(window, &process) == 0 || process == own_process) {
        return false;
    }
    wchar_t class_name[64];
    const int class_length =
        GetClassNameW(window, class_name, static_cast<int>(std::size(class_name)));
    if (class_length <= 0 ||
        std::wstring_view(class_name, static_cast<size_t>(class_length)) == CORE_WINDOW_CLASS) {
        return false;  // a UWP app's inner window; its frame is the window to share
    }
    // Cloaked: on another virtual desktop, or a suspended app's. A failing call cloaks nothing.
    DWORD cloaked = 0;
    return FAILED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) ||
           cloaked == 0;
}

std::wstring window_title(HWND window) {
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) {
        return {};
    }
    std::wstring title(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, title.data(), length + 1);
    title.resize(static_cast<size_t>(std::max(copied, 0)));
    return title;
}

}  // namespace

std::vector<Source> Win32SourceEnumerator::list_monitors() {
    const auto names = friendly_names();
    std::vector<HMONITOR> monitors;
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&monitors));

    std::vector<MonitorRecord> records;
    records.reserve(monitors.size());
    for (HMONITOR monitor : monitors) {
        MONITORINFOEXW info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor, &info)) {
            continue;
        }
        const RECT& area = info.rcMonitor;
        MonitorRecord record;
        record.handle = source_handle(monitor);
        record.left = area.left;
        record.top = area.top;
        record.width = static_cast<uint32_t>(area.right - area.left);
        record.height = static_cast<uint32_t>(area.bottom - area.top);
        record.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
        if (const auto name = names.find(until_nul(info.szDevice)); name != names.end()) {
            record.friendly_name = name->second;
        }
        records.push_back(std::move(record));
    }
    // Windows always marks a primary monitor, so the rule for desktops without one never applies.
    return monitor_sources(std::move(records));
}

std::vector<Source> Win32SourceEnumerator::list_windows() {
    // The handles first, so the callback stays trivial; a window that closes before its tests
    // fails them. A failing EnumWindows leaves those collected so far.
    std::vector<HWND> windows;
    EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));

    const HWND shell = GetShellWindow();
    const DWORD own_process = GetCurrentProcessId();
    std::vector<Source> sources;
    for (HWND window : windows) {
        if (!passes_window_tests(window, shell, own_process)) {
            continue;
        }
        // Unpaired surrogates become U+FFFD in the conversion.
        if (std::optional<Source> source =
                titled_window_source(source_handle(window), utf8_from_wide(window_title(window)))) {
            sources.push_back(std::move(*source));
        }
    }
    return sources;
}

}  // namespace lumivane
