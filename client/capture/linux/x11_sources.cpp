#include "client/capture/linux/x11_sources.h"

#include "client/capture/linux/x11_desktop.h"
#include "client/capture/linux/xcb_handles.h"

namespace lumivane {

X11SourceEnumerator::X11SourceEnumerator(std::string display, uint32_t own_pid)
    : display_(std::move(display)), own_pid_(own_pid) {}

std::vector<Source> X11SourceEnumerator::list_monitors() {
    Result<x11::Display> d = x11::connect(display_);
    if (!d) {
        return {};
    }
    return monitor_sources(x11::read_monitors(d->get(), d->screen));
}

std::vector<Source> X11SourceEnumerator::list_windows() {
    Result<x11::Display> d = x11::connect(display_);
    if (!d) {
        return {};
    }
    return window_sources(x11::read_windows(d->get(), d->root()), own_pid_);
}

}  // namespace lumivane
