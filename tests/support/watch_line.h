// The once-a-second line of `lumivane-cli watch`, as the end-to-end suites and benchmarks read it:
// "30 frames, 29 decoded (1.25 ms each), 100 sound packets, sound buffer 41 ms, 812 kbit/s", where
// a Session without sound says nothing of a buffer. A Windows console's CR before the LF is
// ignored.
#pragma once

#include <optional>
#include <regex>
#include <string>

namespace lumivane::test {

struct WatchSecond {
    int frames = 0;
    int decoded = 0;
    double decode_ms = 0;  // the mean of the second's decodes
    int sound_packets = 0;
    std::optional<int> sound_buffer_ms;
};

inline std::optional<WatchSecond> parse_watch_second(std::string line) {
    static const std::regex pattern(
        R"(^(\d+) frames, (\d+) decoded \((\d+\.\d\d) ms each\), (\d+) sound packets(, sound buffer (-?\d+) ms)?, \d+ kbit/s$)");
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) {
        return std::nullopt;
    }
    WatchSecond second{std::stoi(m[1]), std::stoi(m[2]), std::stod(m[3]), std::stoi(m[4]), {}};
    if (m[6].matched) {
        second.sound_buffer_ms = std::stoi(m[6]);
    }
    return second;
}

}  // namespace lumivane::test
