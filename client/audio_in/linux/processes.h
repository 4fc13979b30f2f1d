// Process snapshots from /proc.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "client/audio_in/audio_source.h"

namespace lumivane {

// Every process this user can see. The name is the executable's file name: /proc/PID/stat's
// command name, which the kernel cuts at 15 bytes, or, when it may have been cut, the base name
// of /proc/PID/exe where that can be read. The start time is in clock ticks since boot.
std::vector<ProcessRecord> list_processes();

// One /proc/PID/stat line; none when it is malformed. The command name may hold spaces and
// parentheses, so it runs from the first '(' to the last ')'.
std::optional<ProcessRecord> parse_proc_stat(std::string_view line);

}  // namespace lumivane
