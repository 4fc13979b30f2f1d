// The relay's log: one line per event on standard error, with a level. Never pass a resume token,
// key or other secret to it.
#pragma once

#include <string_view>

namespace lumivane::relay {

enum class LogLevel { Debug, Info, Warning, Error };

// Lines below this level are dropped (Info by default).
void set_log_level(LogLevel level);
void log(LogLevel level, std::string_view message);

}  // namespace lumivane::relay
