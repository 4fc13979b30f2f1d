/*
 * Formats one event per line, as key=value text or as a JSON object, with a UTC timestamp to the
 * millisecond, and writes it to stderr. Level and format are process-wide atomics, so they can be
 * changed while other threads log. Values are escaped so that a control byte cannot split a line.
 * outside_text shortens and escapes text from outside before it is logged.
 */
#include "server/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumivane::relay {
namespace {

std::atomic<LogLevel> g_level{LogLevel::Info};
std::atomic<LogFormat> g_format{LogFormat::Text};

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
    }
    // Reached only by a value outside the four levels.
    return "?";
}

constexpr char HEX[] = "0123456789abcdef";

// Values are quoted only when they need it, so that the common line stays easy to read. A line
// break or other control byte never reaches the output as such: each line stays one event.
void append_text_value(std::string& line, std::string_view value) {
    const auto needs_quotes = [](unsigned char c) {
        // Space, control bytes, quote, equals sign and backslash would break key=value parsing.
        return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f;
    };
    // An empty value is written as "" so that the field still shows a value.
    bool plain = !value.empty();
    for (unsigned char c : value) {
        plain = plain && !needs_quotes(c);
    }
    if (plain) {
        line += value;
        return;
    }
    line += '"';
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            line += '\\';
            line += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // A newline, 0x0a, becomes \x0a.
            line += "\\x";
            line += HEX[c >> 4];
            line += HEX[c & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '"';
}

void append_json_string(std::string& line, std::string_view value) {
    line += '"';
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            line += '\\';
            line += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Our own texts are ASCII; anything else is kept visible and the line stays JSON.
            line += "\\u00";
            line += HEX[c >> 4];
            line += HEX[c & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '"';
}

std::string now_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so the fraction belongs to the same second: 7 ms
    // gives ".007Z".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    // gmtime_r writes into the caller's struct, so concurrent loggers do not share a result.
    gmtime_r(&seconds, &utc);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime returns the length it wrote, so the milliseconds are appended right after the
    // seconds.
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(millis));
    return stamp;
}

}  // namespace

void set_log_level(LogLevel level) {
    g_level = level;
}

void set_log_format(LogFormat format) {
    g_format = format;
}

std::string format_log_line(LogFormat format, std::string_view time, LogLevel level,
                            std::string_view event, std::span<const LogField> fields) {
    std::string line;
    line.reserve(128);
    if (format == LogFormat::Json) {
        line += "{\"ts\":";
        append_json_string(line, time);
        line += ",\"level\":";
        append_json_string(line, level_name(level));
        line += ",\"event\":";
        append_json_string(line, event);
        for (const auto& field : fields) {
            line += ',';
            append_json_string(line, field.key);
            line += ':';
            if (field.number) {
                // A number field is written as given, so its value must already be valid JSON
                // number text.
                line += field.value;
            } else {
                append_json_string(line, field.value);
            }
        }
        line += '}';
        return line;
    }
    line += "ts=";
    line += time;
    line += " level=";
    line += level_name(level);
    line += " event=";
    line += event;
    for (const auto& field : fields) {
        line += ' ';
        line += field.key;
        line += '=';
        append_text_value(line, field.value);
    }
    return line;
}

void log_event(LogLevel level, std::string_view event, std::span<const LogField> fields) {
    // Events below the set level, in the enum's order, are dropped before any formatting.
    if (level < g_level.load()) {
        return;
    }
    std::string line = format_log_line(g_format.load(), now_stamp(), level, event, fields);
    line += '\n';
    // One write per line keeps lines from different threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string outside_text(std::string_view text, std::size_t max_bytes) {
    // Cut before escaping, so the result can grow to four times max_bytes plus "...".
    const bool cut = text.size() > max_bytes;
    if (cut) {
        text = text.substr(0, max_bytes);
    }
    std::string out;
    out.reserve(text.size() + 3);
    for (unsigned char c : text) {
        // Only printable ASCII passes; every other byte, including UTF-8, becomes \xNN: with
        // max_bytes 4, "ab\ncd" gives ab\x0ac... .
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    if (cut) {
        out += "...";
    }
    return out;
}

}  // namespace lumivane::relay
