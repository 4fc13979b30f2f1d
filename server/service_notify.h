// Telling the service manager how the relay is doing (systemd's notify protocol). Every call does
// nothing when the relay was not started by a service manager that listens.
#pragma once

#include <chrono>
#include <optional>

namespace lumivane::relay {

void notify_ready();
void notify_reloading();
void notify_stopping();
// How often to send `notify_watchdog` (half the manager's limit); none when no watchdog is set.
std::optional<std::chrono::microseconds> watchdog_interval();
void notify_watchdog();

}  // namespace lumivane::relay
