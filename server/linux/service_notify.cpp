/*
 * Tells systemd through sd_notify when the relay is ready, reloading or stopping, and pings its
 * watchdog at half the configured interval, so that each ping arrives before the timeout.
 */
#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

namespace lumivane::relay {

void notify_ready() {
    sd_notify(0, "READY=1");
}

void notify_reloading() {
    sd_notify(0, "RELOADING=1");
}

void notify_stopping() {
    sd_notify(0, "STOPPING=1");
}

std::optional<std::chrono::microseconds> watchdog_interval() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
        return std::nullopt;
    }
    return std::chrono::microseconds(usec / 2);
}

void notify_watchdog() {
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace lumivane::relay
