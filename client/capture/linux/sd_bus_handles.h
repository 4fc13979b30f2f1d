// Owners of sd-bus's handles, for the D-Bus calls of the portal (and of the tests' compositor).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "base/os_error.h"

namespace lumivane::dbus {

// A call's error; its text is the bus's message, or the errno's when there is none.
struct Error {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&error); }
    std::string text(int r) const { return error.message ? error.message : os_error_text(-r); }
};

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

}  // namespace lumivane::dbus
