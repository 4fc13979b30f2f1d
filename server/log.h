// The relay's log: one line per event on standard error, as key=value pairs or as one JSON object,
// so that operators' tools can parse it. Never pass a Join Code, resume token, key or client
// address to it; strings a client chose go through `outside_text` first.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace lumivane::relay {

enum class LogLevel { Debug, Info, Warning, Error };
enum class LogFormat { Text, Json };

// One key and its value; numbers stay numbers in JSON.
struct LogField {
    LogField(std::string_view key, std::string_view value) : key(key), value(value) {}
    LogField(std::string_view key, const char* value) : key(key), value(value) {}
    LogField(std::string_view key, const std::string& value) : key(key), value(value) {}
    template <std::integral N>
    LogField(std::string_view key, N value)
        : key(key), value(std::to_string(value)), number(true) {}

    std::string key;
    std::string value;
    bool number = false;
};

// Lines below this level are dropped (Info by default).
void set_log_level(LogLevel level);
void set_log_format(LogFormat format);  // Text by default

// `event` is a fixed snake_case name; the fields follow it in the given order.
void log_event(LogLevel level, std::string_view event, std::span<const LogField> fields);
inline void log_event(LogLevel level, std::string_view event,
                      std::initializer_list<LogField> fields = {}) {
    log_event(level, event, std::span<const LogField>(fields.begin(), fields.size()));
}

// The line `log_event` writes, without the newline, at the given time stamp.
std::string format_log_line(LogFormat format, std::string_view time, LogLevel level,
                            std::string_view event, std::span<const LogField> fields);
inline std::string format_log_line(LogFormat format, std::string_view time, LogLevel level,
                                   std::string_view event, std::initializer_list<LogField> fields) {
    return format_log_line(format, time, level, event,
                           std::span<const LogField>(fields.begin(), fields.size()));
}

// A string from outside (a client's application version) made safe for a log line: at most
// `max_bytes` bytes of it, every byte outside printable ASCII written as \xNN, and "..." when it
// was cut.
std::string outside_text(std::string_view text, std::size_t max_bytes = 64);

}  // namespace lumivane::relay
